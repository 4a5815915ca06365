#pragma once
// Speech synthesis: a speech input (agent/tts_input.h) read aloud by a speech model in
// the MiMo style of chat completions (the style instruction as user message, the text
// as assistant message, an "audio" section with format and voice), the audio of the
// answer (Base64, or a URL that is downloaded) stored as an attachment of the answer
// record, and a refresh record so the front end reloads that message.
//
// Runs on the bot's input thread within one ask-mode run; no state of its own.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/ask_mode.h"
#include "agent/tts_input.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "core/http_client.h"

namespace qmt {

inline constexpr std::string_view kTTSLabel = "TTS chat/completions";
inline constexpr std::string_view kTTSDashScopeNative =
    "该 TTS 模型使用百炼原生语音接口（WebSocket），当前暂不支持，请换 MiMo TTS 或文本对话模型";

// Validates the request's speech input, resolves provider and model, sends the
// synthesis request and stores the audio; publishes the stored answer record and, once
// the audio is saved, the refresh record (same id, SkipPersist, carrying the audio).
// Errors are returned. A null token never fires.
Status RunTTSChatForTask(const AskMediaRequest& request);

// The request body of a synthesis: {"model", "messages", "audio": {"format", "voice"
// (, "optimize_text_preview" for voice-design models)}, "stream": false}.
nlohmann::ordered_json BuildTTSRequestBody(const std::string& model, const MiMoTTSInput& input);
// The style prompt as user message and the script as assistant message, each only
// when it is not blank.
nlohmann::ordered_json buildMiMoTTSMessages(const MiMoTTSInput& input);

struct TTSVoice {
  std::string format;  // always "wav"
  std::string voice;
};
// The reference voice when given; "" for a voice-design model; else the preset voice
// or "mimo_default".
TTSVoice resolveMiMoTTSVoice(const std::string& model, const MiMoTTSInput& input);

struct TTSAudio {
  std::string base64;
  std::string format;
};
// Downloads an audio URL of an answer; the bytes or an error.
using AudioFetcher = std::function<Result<std::string>(const std::string& url)>;
// The audio of an answer body: "data" trimmed, or the bytes at "url" (through
// `fetch`) in standard Base64; with the "format" value.
Result<TTSAudio> parseTTSChatAudio(int status, const std::string& body, const AudioFetcher& fetch);

// GET of an audio URL with the given client (http/https only, at most 10 MiB, bound
// to the token): see attach/media_fetch.h for its errors.
Result<std::string> fetchURLBytes(const std::string& url, const HttpClient& client, CancelToken* token);

}  // namespace qmt
