/*
 * Carries a speech request between JSON and MiMoTTSInput, checks it against the model's name and
 * renders it as labelled text. Reading checks only the JSON types; whether the needed fields are
 * filled is left to ValidateMiMoTTSInput. Blanks around a value stay in the struct, since the
 * check and the rendering trim copies.
 */
#include "agent/tts_input.h"

#include "core/text.h"

namespace qmt {

nlohmann::json ToJson(const MiMoTTSInput& in) {
  return {{"style_prompt", in.StylePrompt},
          {"script", in.Script},
          {"reference_voice", in.ReferenceVoice},
          {"voice", in.Voice}};
}

Result<MiMoTTSInput> MiMoTTSInputFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("mimo_tts: expected an object");
  MiMoTTSInput in;
  auto read = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(std::string("mimo_tts.") + key + ": expected a string");
    out = it->get<std::string>();
    return {};
  };
  // The order decides which error is reported when several keys have a wrong type: style_prompt
  // comes first, voice last.
  for (auto [key, field] : {std::pair{"style_prompt", &in.StylePrompt}, std::pair{"script", &in.Script},
                            std::pair{"reference_voice", &in.ReferenceVoice}, std::pair{"voice", &in.Voice}}) {
    if (auto st = read(key, *field); !st) return Fail(st.error());
  }
  return in;
}

Status ValidateMiMoTTSInput(const std::string& model, const MiMoTTSInput* input) {
  if (!input) return Fail("请使用语音合成对话框提交");
  std::string m = ToLowerAscii(TrimSpace(model));
  bool design = ContainsText(m, "voicedesign");
  if (design && TrimSpaceView(input->StylePrompt).empty()) return Fail("音色设计模型需要填写提示词");
  if (ContainsText(m, "voiceclone") && TrimSpaceView(input->ReferenceVoice).empty()) {
    return Fail("音色复刻需要上传参考语音");
  }
  if (!design && TrimSpaceView(input->Script).empty()) return Fail("请输入要朗读的文本");
  // Checked for every model, so a malformed reference is refused even where none is needed.
  std::string ref = TrimSpace(input->ReferenceVoice);
  if (!ref.empty() && !ref.starts_with("data:audio/")) return Fail("参考语音格式无效");
  return {};
}

std::string FormatTTSUserDisplay(const MiMoTTSInput* input) {
  if (!input) return "";
  std::string out;
  std::string voice = TrimSpace(input->Voice);
  // A voice that is itself audio data is left out, which keeps its payload out of the text; a
  // preset name is shown.
  if (!voice.empty() && !voice.starts_with("data:audio/")) out += "【音色】\n" + voice + "\n\n";
  std::string style = TrimSpace(input->StylePrompt);
  if (!style.empty()) out += "【风格】\n" + style + "\n\n";
  std::string script = TrimSpace(input->Script);
  if (!script.empty()) out += "【文本】\n" + script;
  // Removes the blank line that a voice or style section leaves when no script follows.
  return TrimSpace(out);
}

}  // namespace qmt
