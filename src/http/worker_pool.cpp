#include "http/worker_pool.h"

#include <system_error>
#include <thread>

#include "core/thread_entry.h"

namespace qmt::http {

void WorkerPool::Run(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // An idle thread takes it; otherwise a new one, within the bound.
  if (idle_ >= jobs_.size() || threads_ >= max_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one of those that exist.
    --threads_;
    if (threads_ == 0) jobs_.pop_back();  // nothing would ever run it
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.wait_for(lock, idleFor_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke && threads_ > keep_) break;  // idle for a while, and enough are kept
      continue;
    }
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    GuardUnit("请求处理", [&] { job(); });
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
  // Stop may destroy the pool once it sees the count drop, so the lock is let go and
  // Stop woken only as this thread ends, after its last touch of the pool.
  --threads_;
  std::notify_all_at_thread_exit(ended_, std::move(lock));
}

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  dropped.clear();  // destroyed unrun, outside the lock (their captures may take locks)
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace qmt::http
