#pragma once
// The bytes of request bodies the server holds in memory at once, across all
// connections. Each body is capped on its own, but without a shared bound many
// parallel requests at the cap (and what their handlers make of them) would take the
// process's memory without limit. A request takes its share before its body is read
// and gives it back once its answer is written; while the budget is spent, it waits a
// bounded time and is then turned away.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qmt::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Takes n bytes, waiting up to `wait` for other requests to give theirs back. False
  // when they do not become free in time, when n is larger than the whole budget, or
  // once Stop() was called.
  bool Acquire(std::size_t n, std::chrono::milliseconds wait) {
    if (n > capacity_) return false;
    std::unique_lock lock(mu_);
    bool fits = freed_.wait_for(lock, wait, [&] { return stopped_ || used_ + n <= capacity_; });
    if (!fits || stopped_) return false;
    used_ += n;
    return true;
  }

  void Release(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      used_ -= n;
    }
    freed_.notify_all();
  }

  // Wakes every waiter; later Acquire calls fail (the server is stopping).
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    freed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable freed_;  // notified on Release and Stop
  std::size_t used_ = 0;           // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
};

// A share of the budget, given back when it goes out of scope.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(BodyBudget& budget, std::size_t n) : budget_(&budget), n_(n) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() {
    if (budget_) budget_->Release(n_);
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace qmt::http
