#pragma once
// The speech request of an input ("mimo_tts") and its validation, shared by the HTTP
// layer and the input loop. The synthesis itself lives with the speech models.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmt {

struct MiMoTTSInput {
  std::string StylePrompt;     // "style_prompt"
  std::string Script;          // "script"
  std::string ReferenceVoice;  // "reference_voice": "data:audio/..." URL or empty
  std::string Voice;           // "voice": preset name, empty for the default
};

nlohmann::json ToJson(const MiMoTTSInput& in);
// Lenient reader: missing or null keys stay empty; a non-object or a key of another
// type is an error with the decoder's message.
Result<MiMoTTSInput> MiMoTTSInputFromJson(const nlohmann::json& j);

// The checks, in order: no input; voice design without style; voice clone without
// reference; no script (except voice design); a reference that is not "data:audio/".
Status ValidateMiMoTTSInput(const std::string& model, const MiMoTTSInput* input);

// "【音色】…", "【风格】…", "【文本】…" sections of the non-blank parts, trimmed.
std::string FormatTTSUserDisplay(const MiMoTTSInput* input);

}  // namespace qmt
