/*
 * Checks how BoundedQueue ends: Finish refuses new items but lets queued ones drain, CloseAndTake
 * hands the remaining ones back at once, and after either an empty queue pops nullopt.
 */
#include "agent/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace qmt {
namespace {

TEST(BoundedQueueTest, FinishLetsTheConsumerTakeWhatIsQueued) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  q.Finish();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.TryPush(3), BoundedQueue<int>::Offer::kClosed);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseAndTakeHandsOverTheQueuedItems) {
  BoundedQueue<int> q(4);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.TryPush(i), BoundedQueue<int>::Offer::kQueued);
  auto left = q.CloseAndTake();
  EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPush(4), BoundedQueue<int>::Offer::kClosed);
}

TEST(BoundedQueueTest, FinishWakesAWaitingConsumer) {
  BoundedQueue<int> q(1);
  // Starts with a value, so the last check passes only if Pop itself returned nullopt.
  std::optional<int> got = 7;
  std::thread consumer([&] { got = q.Pop(); });
  // May run before or after the consumer blocks in Pop; both orders must end in nullopt.
  q.Finish();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace qmt
