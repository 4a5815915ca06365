#pragma once
// A first-in-first-out queue with a fixed capacity, shared by producer and consumer
// threads: the bot's input queue (producers never wait: a full queue refuses) and its
// outgoing record queue (the producer waits for room). Closing wakes everyone; what is
// still queued is dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qmt {

template <class T>
class BoundedQueue {
 public:
  enum class Offer { kQueued, kFull, kClosed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues without waiting.
  Offer TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::kClosed;
      if (items_.size() >= capacity_) return Offer::kFull;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return Offer::kQueued;
  }

  // Waits for room; false (nothing queued) once closed.
  bool Push(T value) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return true;
  }

  // Waits for the next item; none once closed.
  std::optional<T> Pop() {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (closed_) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
    }
    changed_.notify_all();
    return out;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
    }
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // with mu_: an item, room, or closing
  std::deque<T> items_;              // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace qmt
