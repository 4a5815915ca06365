#pragma once
// One user input, as the HTTP layer queues it on a task's bot.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tts_input.h"
#include "core/error.h"
#include "core/records.h"

namespace qmt {

// What the request that queued an input learns of it before it answers: whether its
// user record was stored (or why the input ended before that), or that it waits behind
// another input, which the page shows as queued. The input thread reports; the request
// waits without holding anything else.
class InputReceipt {
 public:
  // The input thread: the input's user record was stored (ok) or the input ended
  // before it could be (the error). True when the request still waits and answers the
  // outcome itself; false when it has answered already (queued, or given up).
  bool Settle(Status outcome) {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return false;
    state_ = State::kSettled;
    outcome_ = std::move(outcome);
    changed_.notify_all();
    return true;
  }
  // The input waits behind another: the request answers at once.
  void Queued() {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return;
    state_ = State::kQueued;
    changed_.notify_all();
  }
  // The input thread has taken this input.
  void Started() {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  bool HasStarted() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The request: the outcome once settled; none when the input is queued or the
  // deadline passed first (from then on the outcome goes to the page as a record).
  std::optional<Status> Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return state_ != State::kPending; });
    if (state_ == State::kSettled) return outcome_;
    state_ = State::kQueued;
    return std::nullopt;
  }

 private:
  enum class State { kPending, kSettled, kQueued };
  std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::kPending;  // guarded by mu_
  bool started_ = false;           // guarded by mu_
  Status outcome_;                 // guarded by mu_
};

// Ask mode chats without tools; task mode runs the agent loop with tools.
enum class InputMode { kAsk, kTask };

// "ask" exactly is ask mode; anything else is task mode.
inline InputMode ParseInputMode(std::string_view mode) { return mode == "ask" ? InputMode::kAsk : InputMode::kTask; }
inline std::string_view InputModeName(InputMode mode) { return mode == InputMode::kAsk ? "ask" : "task"; }

struct InputMessage {
  std::string ProviderID;                  // "provider_id"
  std::string Model;                       // "model"
  std::string Prompt;                      // "prompt"
  InputMode Mode = InputMode::kTask;       // "mode"
  bool CleanContext = false;               // "clean_context": this input starts a new context
  bool EnableWebSearch = false;            // "enable_web_search"
  std::vector<std::string> AttachmentIDs;  // "attachment_ids"
  std::vector<std::string> Images;         // "images": Base64
  std::vector<std::string> ImageMimes;     // "image_mimes"
  std::optional<MiMoTTSInput> MiMoTTS;     // "mimo_tts": a speech-synthesis request
  int64_t MaxSteps = 0;                    // "max_steps": step limit of the agent loop
  // Set by the bot when it queues the input: what the page shows (and may withdraw)
  // while the input waits behind a running one.
  std::string InputID;
  Timestamp QueuedAt = kZeroTime;
  // Set by the bot when it queues the input; shared with the request that sent it.
  std::shared_ptr<InputReceipt> Receipt;
};

}  // namespace qmt
