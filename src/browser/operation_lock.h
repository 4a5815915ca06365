#pragma once
// The controlled browser's operation lock: one tab-level operation at a time, across
// every task and the HTTP API. Unlike a plain mutex, waiting for it ends when the
// waiter's run is stopped (its token fires) or its deadline passes, so a task never
// hangs behind another task's long wait in the browser.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt::browser {

inline constexpr std::string_view kBrowserBusyText = "浏览器正忙（其他任务正在操作浏览器），请稍后再试";

class OperationLock {
 public:
  class Held {
   public:
    explicit Held(OperationLock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    OperationLock* lock_;
  };

  // Waits until the lock is free. Errors: the token's error when it fires first,
  // kBrowserBusyText (ErrorCode::kBusy) when the deadline passes first.
  Result<Held> Acquire(CancelToken* token, std::chrono::steady_clock::time_point deadline) {
    CancelCallbackGuard wake(token, [this] {
      std::lock_guard lock(mu_);
      freed_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto stop = [&] { return token && token->Cancelled(); };
    if (!freed_.wait_until(lock, deadline, [&] { return !held_ || stop(); })) {
      return Fail(Error::Busy(std::string(kBrowserBusyText)));
    }
    if (stop()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
    held_ = true;
    return Held(this);
  }

  // The lock when it is free at once, else nothing.
  std::optional<Held> TryAcquire() {
    std::lock_guard lock(mu_);
    if (held_) return std::nullopt;
    held_ = true;
    return Held(this);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    freed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable freed_;  // with mu_: the lock was released or a waiter's token fired
  bool held_ = false;              // guarded by mu_
};

}  // namespace qmt::browser
