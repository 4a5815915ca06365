#pragma once
// The bounded event queue of one push connection (internal to the push channel).
//
// The producer side (SendSseMessage, under the registry lock) never waits: a queue
// that cannot take an event marks its client as stuck, and the channel disconnects
// it (the page reconnects and reloads the task's messages, so the user loses
// nothing). The consumer (the connection's stream on the server's loop) is woken by
// the wake callback when an event arrives at an empty queue, and then takes events
// until Pop finds none.
//
// Full means: beyond the soft bound while the client has taken nothing for
// kStuckAfter, or beyond the hard bound. A client that keeps reading may fall behind a
// burst (a fast agent loop, a large transcript) by up to the hard bound without losing
// anything; one that stopped reading is let go within kStuckAfter of its next event.
// The event blocks are shared between all clients, so a queue costs a pointer per
// event and keeps alive only blocks the others are done with.
//
// A streamed answer sends the whole answer so far with every piece, so its events
// grow with the answer. An event may carry a replace key (the streaming message it
// belongs to): a newer event with the same key takes the place of one still waiting,
// which is dropped, and the newer one goes to the back. A slow client thus gets fewer,
// newer states of the answer instead of every one of them, and what waits for it stays
// at one event per streaming message; the order of what it does get is the order of
// the sends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

  // `wake` is called (never under the queue's lock, from the producer's thread) when
  // an event arrives at an empty queue and when the queue is closed; it must not wait.
  explicit EventQueue(QueueBounds bounds = {}, std::function<void()> wake = {})
      : bounds_(bounds), wake_(std::move(wake)), lastTaken_(Clock::now()) {}

  // Queues without waiting. kFull: the event does not fit (the queue is left as it
  // is; the caller disconnects the client). A non-empty `replaceKey` drops the waiting
  // event of the same key, if any, first.
  Offer Push(std::shared_ptr<const std::string> block, const std::string& replaceKey = {}) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::kClosed;
      Slot* replaced = nullptr;
      if (!replaceKey.empty()) {
        if (auto it = waitingByKey_.find(replaceKey); it != waitingByKey_.end()) replaced = &slotAt(it->second);
      }
      const std::size_t freed = replaced ? replaced->block->size() : 0;
      const std::size_t count = live_ + (replaced ? 0 : 1), bytes = bytes_ - freed + block->size();
      if (count > bounds_.hardEvents || bytes > bounds_.hardBytes) return Offer::kFull;
      if ((count > bounds_.events || bytes > bounds_.bytes) && Clock::now() - lastTaken_ >= bounds_.stuckAfter) {
        return Offer::kFull;
      }
      wasEmpty = live_ == 0;
      bytes_ = bytes;
      if (replaced && replaced == &events_.back()) {
        // Nothing was queued after it: the newer event simply takes its slot.
        replaced->block = std::move(block);
        return Offer::kQueued;
      }
      if (replaced) {
        replaced->block.reset();  // left as a gap that Pop skips
        replaced->key.clear();
        --live_;
      }
      ++live_;
      if (!replaceKey.empty()) waitingByKey_[replaceKey] = popped_ + events_.size();
      events_.push_back(Slot{std::move(block), replaceKey});
    }
    // The consumer drains the queue until it finds it empty, so only the first event
    // after that needs to wake it.
    if (wasEmpty) signal();
    return Offer::kQueued;
  }

  // Takes the next event, if any.
  std::shared_ptr<const std::string> Pop() {
    std::lock_guard lock(mu_);
    for (;;) {
      if (events_.empty()) return nullptr;
      Slot slot = std::move(events_.front());
      events_.pop_front();
      ++popped_;
      if (!slot.block) continue;  // replaced by a newer event of its key
      if (!slot.key.empty()) waitingByKey_.erase(slot.key);
      --live_;
      bytes_ -= slot.block->size();
      lastTaken_ = Clock::now();
      return std::move(slot.block);
    }
  }

  // Refuses every later event and wakes the consumer, which ends the connection.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      popped_ += events_.size();
      events_.clear();
      waitingByKey_.clear();
      live_ = 0;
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
    if (wake_) wake_();
  }

  using Clock = std::chrono::steady_clock;

  // One queued event; a replaced one stays as a gap (no block) until Pop passes it.
  struct Slot {
    std::shared_ptr<const std::string> block;
    std::string key;
  };
  // REQUIRES: mu_ held; `seq` names a slot still in events_.
  Slot& slotAt(std::uint64_t seq) { return events_[static_cast<std::size_t>(seq - popped_)]; }

  const QueueBounds bounds_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<Slot> events_;  // guarded by mu_
  // The slot of each key's waiting event, by its sequence number (popped_ + index).
  std::unordered_map<std::string, std::uint64_t> waitingByKey_;  // guarded by mu_
  std::uint64_t popped_ = 0;  // guarded by mu_: slots taken off the front so far
  std::size_t live_ = 0;      // guarded by mu_: slots that still hold an event
  std::size_t bytes_ = 0;     // guarded by mu_
  Clock::time_point lastTaken_;                            // guarded by mu_: the consumer's last event
  bool closed_ = false;                                    // guarded by mu_
};

}  // namespace qmt::http
