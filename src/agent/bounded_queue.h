#pragma once
// A first-in-first-out queue with a fixed capacity, shared by producer and consumer
// threads: the bot's input queue (producers never wait: a full queue refuses) and its
// outgoing record queue (the producer waits for room). Closing wakes everyone; what is
// still queued is dropped, or handed to the closer (CloseAndTake). Finishing refuses
// new items but lets the consumer take what is queued before it sees the end.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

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
      if (closed_ || finished_) return Offer::kClosed;
      if (items_.size() >= capacity_) return Offer::kFull;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return Offer::kQueued;
  }

  // Waits for room; false (nothing queued) once closed or finished.
  bool Push(T value) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || finished_ || items_.size() < capacity_; });
      if (closed_ || finished_) return false;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return true;
  }

  // Waits for the next item; none once closed, or once finished and empty.
  std::optional<T> Pop() {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || finished_ || !items_.empty(); });
      if (closed_ || items_.empty()) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
    }
    changed_.notify_all();
    return out;
  }

  // A copy of what is queued now, oldest first.
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }

  // Takes the oldest queued item that `match` accepts out of the queue.
  template <class Pred>
  std::optional<T> TakeIf(Pred match) {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (!match(*it)) continue;
        out = std::move(*it);
        items_.erase(it);
        break;
      }
    }
    if (out) changed_.notify_all();
    return out;
  }

  void Close() { (void)CloseAndTake(); }

  // Closes the queue and returns what was still in it, oldest first.
  std::deque<T> CloseAndTake() {
    std::deque<T> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(items_);
    }
    changed_.notify_all();
    return left;
  }

  // No more items are taken; the consumer still gets those queued.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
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
  bool finished_ = false;            // guarded by mu_
};

}  // namespace qmt
