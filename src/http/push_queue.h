#pragma once
// The bounded event queue of one push connection (internal to the push channel).
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd.h"

namespace qmt::http {

constexpr std::size_t kQueueCapacity = 128;
constexpr std::chrono::milliseconds kFullQueueWait = std::chrono::seconds(2);

// One connection's bounded queue of ready-to-write event blocks. The producer side
// (SendSseMessage) waits up to 2 s for room; the consumer (the connection's thread)
// wakes on the eventfd.
class EventQueue {
 public:
  explicit EventQueue(std::chrono::milliseconds fullWait = kFullQueueWait)
      : fullWait_(fullWait), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool ok() const { return wake_.valid(); }
  int wakeFd() const { return wake_.get(); }

  // False when there was no room within the wait (the event is lost for this client).
  bool Push(std::shared_ptr<const std::string> block) {
    bool wasEmpty;
    {
      std::unique_lock lock(mu_);
      if (!room_.wait_for(lock, fullWait_, [&] { return closed_ || events_.size() < kQueueCapacity; })) {
        return false;
      }
      if (closed_) return false;
      wasEmpty = events_.empty();
      events_.push_back(std::move(block));
    }
    // The consumer drains the queue until it finds it empty, so only the first event
    // after that needs to wake it.
    if (wasEmpty) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
    }
    return true;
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
    room_.notify_one();
    return e;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::chrono::milliseconds fullWait_;
  platform::UniqueFd wake_;  // eventfd: readable while events are waiting
  std::mutex mu_;
  std::condition_variable room_;                          // signalled when an event is taken
  std::deque<std::shared_ptr<const std::string>> events_;  // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace qmt::http
