#pragma once
// One user input, as the HTTP layer queues it on a task's bot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tts_input.h"
#include "core/records.h"

namespace qmt {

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
};

}  // namespace qmt
