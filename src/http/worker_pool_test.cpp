#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qmt::http {
namespace {

// Jobs that hold their thread until the test lets them go.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  std::vector<int> order;  // the jobs that ran, in the order they began
  WorkerPool::Job job(int id) {
    return [this, id] {
      std::unique_lock lock(mu);
      ++running;
      order.push_back(id);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
      --running;
      cv.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, GrowsForBlockedJobsUpToItsBoundThenQueuesInOrder) {
  WorkerPool pool(1, 3);
  Held held;
  for (int i = 0; i < 5; ++i) pool.Run(held.job(i));
  ASSERT_TRUE(held.WaitRunning(3));  // three threads, though only one is kept warm
  EXPECT_EQ(pool.ThreadCount(), 3u);
  {
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.order.size(), 3u);  // the other two wait for a thread
  }
  held.Open();
  ASSERT_TRUE(held.WaitRunning(0));
  std::unique_lock lock(held.mu);
  ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(30), [&] { return held.order.size() == 5u; }));
  // Two threads freed at once take the two waiting jobs in order but may begin them in
  // either order; with one thread the waiting jobs run one after another as they came.
  std::vector<int> waited(held.order.begin() + 3, held.order.end());
  std::sort(waited.begin(), waited.end());
  EXPECT_EQ(waited, (std::vector<int>{3, 4}));
  lock.unlock();

  WorkerPool single(1, 1);
  Held one;
  one.Open();
  for (int i = 0; i < 4; ++i) single.Run(one.job(i));
  std::unique_lock oneLock(one.mu);
  ASSERT_TRUE(one.cv.wait_for(oneLock, std::chrono::seconds(30), [&] { return one.order.size() == 4u && one.running == 0; }));
  EXPECT_EQ(one.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WorkerPool, StopLetsRunningJobsFinishAndDropsTheWaitingOnes) {
  WorkerPool pool(1, 1);
  Held held;
  std::atomic<bool> waitingRan{false}, waitingDestroyed{false};
  // Marks its job's destruction.
  struct Mark {
    std::atomic<bool>* flag;
    ~Mark() { *flag = true; }
  };
  pool.Run(held.job(0));
  ASSERT_TRUE(held.WaitRunning(1));
  pool.Run([&waitingRan, mark = std::make_shared<Mark>(&waitingDestroyed)] { waitingRan = true; });
  std::thread stopper([&] { pool.Stop(); });
  // The waiting job goes while the running one still holds its thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waitingDestroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waitingDestroyed);
  EXPECT_EQ(pool.ThreadCount(), 1u);  // Stop waits for the running job
  held.Open();
  stopper.join();
  EXPECT_FALSE(waitingRan);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  pool.Run([&waitingRan] { waitingRan = true; });  // after Stop: dropped at once
  EXPECT_FALSE(waitingRan);
}

}  // namespace
}  // namespace qmt::http
