#pragma once
// CancelToken: a one-shot cancellation signal shared between the owner of a piece of
// work (a bot's run) and the operations it starts (model calls, waits). Firing it is
// an event: waiters wake at once and registered callbacks run, so an outbound call in
// flight can be aborted without polling.
//
// Usage:
//   auto token = CancelToken::Create();
//   std::thread worker([&] { auto r = AskAgent(token.get(), ...); });
//   token->Cancel();                       // the call returns the token's error
//   if (r.error().Is(ErrorCode::kCancelled)) ...  // recognisable as a cancellation
//
// An absent token (nullptr) counts everywhere as one that never fires.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace qmt {

// The error of a token fired without a reason of its own.
inline constexpr const char* kCancelledText = "context canceled";

class CancelToken {
 public:
  using CallbackId = std::uint64_t;

  static std::shared_ptr<CancelToken> Create() { return std::make_shared<CancelToken>(); }

  // Fires the token with the given reason (first call wins; later calls do nothing).
  // The reason's text is kept; its code becomes kCancelled, so whatever a caller gave,
  // an error that carries it is recognised as a cancellation. Registered callbacks run
  // on the calling thread, outside the lock.
  void Cancel(Error reason = Error::Cancelled(kCancelledText)) {
    if (reason.code() != ErrorCode::kCancelled) reason = Error::Cancelled(reason.message());
    std::map<CallbackId, std::function<void()>> callbacks;
    std::unique_lock running(runMu_, std::defer_lock);
    {
      std::lock_guard lock(mu_);
      if (reason_) return;
      reason_ = std::move(reason);
      callbacks.swap(callbacks_);
      running.lock();  // taken before mu_ is released: see RemoveCallback
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return reason_.has_value();
  }

  // The reason the token fired, or none while it has not.
  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

  // Runs fn once when the token fires; at once (on this thread) when it already has.
  // The returned id removes the callback; removal after it ran is harmless. A callback
  // must not remove itself or any other callback of the same token.
  CallbackId OnCancel(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!reason_) {
        CallbackId id = ++nextId_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // After this returns the callback is not running and will not run, so the caller may
  // destroy what it refers to.
  void RemoveCallback(CallbackId id) {
    bool firing;
    {
      std::lock_guard lock(mu_);
      firing = callbacks_.erase(id) == 0 && reason_.has_value();
    }
    if (firing) std::lock_guard wait(runMu_);  // wait for Cancel's callbacks to finish
  }

  // Waits until the token fires or the time passes; true when it fired.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return reason_.has_value(); });
  }

 private:
  mutable std::mutex mu_;
  std::mutex runMu_;  // held by Cancel while it runs the callbacks; taken after mu_
  mutable std::condition_variable cv_;
  std::optional<Error> reason_;                               // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;     // guarded by mu_
  CallbackId nextId_ = 0;                                     // guarded by mu_
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

// Removes a callback from a token when the scope ends (tokens may be null).
class CancelCallbackGuard {
 public:
  CancelCallbackGuard(CancelToken* token, std::function<void()> fn) : token_(token) {
    if (token_) id_ = token_->OnCancel(std::move(fn));
  }
  ~CancelCallbackGuard() {
    if (token_ && id_) token_->RemoveCallback(id_);
  }
  CancelCallbackGuard(const CancelCallbackGuard&) = delete;
  CancelCallbackGuard& operator=(const CancelCallbackGuard&) = delete;

 private:
  CancelToken* token_;
  CancelToken::CallbackId id_ = 0;
};

}  // namespace qmt
