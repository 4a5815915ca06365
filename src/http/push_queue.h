#pragma once
// The bounded event queue of one push connection (internal to the push channel).
//
// The producer side (SendSseMessage, under the registry lock) never waits: a queue
// that cannot take an event marks its client as stuck, and the channel disconnects
// it (the page reconnects and reloads the task's messages, so the user loses
// nothing). The consumer (the connection's thread) wakes on the eventfd.
//
// Full means: beyond the soft bound while the client has taken nothing for
// kStuckAfter, or beyond the hard bound. A client that keeps reading may fall behind a
// burst (a fast agent loop, a large transcript) by up to the hard bound without losing
// anything; one that stopped reading is let go within kStuckAfter of its next event.
// The event blocks are shared between all clients, so a queue costs a pointer per
// event and keeps alive only blocks the others are done with.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd.h"

namespace qmt::http {

struct QueueBounds {
  std::size_t events = 4096;                      // soft bound, events
  std::size_t bytes = std::size_t{16} << 20;      // soft bound, bytes of pending blocks
  std::size_t hardEvents = 65536;                 // hard bound, events
  std::size_t hardBytes = std::size_t{256} << 20;  // hard bound, bytes
  std::chrono::milliseconds stuckAfter{1000};     // no event taken for this long: stuck
};

class EventQueue {
 public:
  enum class Offer { kQueued, kFull, kClosed };

  explicit EventQueue(QueueBounds bounds = {})
      : bounds_(bounds), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), lastTaken_(Clock::now()) {}

  bool ok() const { return wake_.valid(); }
  int wakeFd() const { return wake_.get(); }

  // Queues without waiting. kFull: the event does not fit (the queue is left as it
  // is; the caller disconnects the client).
  Offer Push(std::shared_ptr<const std::string> block) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::kClosed;
      const std::size_t count = events_.size() + 1, bytes = bytes_ + block->size();
      if (count > bounds_.hardEvents || bytes > bounds_.hardBytes) return Offer::kFull;
      if ((count > bounds_.events || bytes > bounds_.bytes) && Clock::now() - lastTaken_ >= bounds_.stuckAfter) {
        return Offer::kFull;
      }
      wasEmpty = events_.empty();
      bytes_ += block->size();
      events_.push_back(std::move(block));
    }
    // The consumer drains the queue until it finds it empty, so only the first event
    // after that needs to wake it.
    if (wasEmpty) signal();
    return Offer::kQueued;
  }

  // Takes the next event, if any; clears the wake-up once the queue is empty.
  std::shared_ptr<const std::string> Pop() {
    std::lock_guard lock(mu_);
    if (events_.empty()) {
      std::uint64_t n;
      [[maybe_unused]] auto r = ::read(wake_.get(), &n, sizeof n);
      return nullptr;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    bytes_ -= e->size();
    lastTaken_ = Clock::now();
    return e;
  }

  // Refuses every later event and wakes the consumer, which ends the connection.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      events_.clear();
      bytes_ = 0;
    }
    signal();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
  }

  using Clock = std::chrono::steady_clock;

  const QueueBounds bounds_;
  platform::UniqueFd wake_;  // eventfd: readable while events are waiting (or closed)
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> events_;  // guarded by mu_
  std::size_t bytes_ = 0;                                  // guarded by mu_
  Clock::time_point lastTaken_;                            // guarded by mu_: the consumer's last event
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace qmt::http
