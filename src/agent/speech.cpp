/*
 * Turns a speech input into one chat completions call and stores the audio that comes back.
 * RunTTSChatForTask validates the input, resolves provider and model, posts the body from
 * BuildTTSRequestBody and hands the answer to parseTTSChatAudio, which takes inline Base64 or
 * downloads a URL through a callback. The answer record is emitted before the audio is saved,
 * because the attachment needs the record's ID. A second record with the same ID then carries the
 * attachment.
 */
#include "agent/speech.h"

#include <fmt/format.h>

#include "agent/text_util.h"
#include "attach/media_fetch.h"
#include "attach/message_assembly.h"
#include "core/base64.h"
#include "core/http_trace.h"
#include "core/json_parse.h"
#include "llm/chat_types.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

using ojson = nlohmann::ordered_json;

// Matches anywhere in the name and ignores ASCII case, so "MiMo-VoiceDesign-tts" counts as well as
// "mimo-voicedesign-tts".
bool isVoiceDesign(const std::string& model) { return ContainsText(ToLowerAscii(TrimSpace(model)), "voicedesign"); }

// A text member of a decoded object: "" when absent or null; a member of another type
// throws the decoder's type error (caught by the caller as a decoding failure).
std::string textMember(const nlohmann::json& obj, const char* key) {
  // An "audio" member that is a plain string, say, gives "" for each field and so ends as the
  // empty-audio error, not as a decoding failure.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// The answer record of a synthesis (and, with SkipPersist, its refresh record).
TaskMessageRecord ttsAnswerRecord(const std::string& model, const MiMoTTSInput& input) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kResult);
  r.Content = TrimSpace(input.Script);
  // A blank script would leave the message without text, so the formatted input stands in for it.
  if (r.Content.empty()) r.Content = FormatTTSUserDisplay(&input);
  AiMeta meta;
  meta.Role = "assistant";
  meta.Model = model;
  meta.Intent = "ask";
  r.AiMeta = std::move(meta);
  return r;
}

}  // namespace

ojson buildMiMoTTSMessages(const MiMoTTSInput& input) {
  ojson out = ojson::array();
  std::string style = TrimSpace(input.StylePrompt);
  // The nested braces become a JSON object because each inner pair starts with a string.
  if (!style.empty()) out.push_back({{"role", "user"}, {"content", style}});
  std::string script = TrimSpace(input.Script);
  if (!script.empty()) out.push_back({{"role", "assistant"}, {"content", script}});
  return out;
}

// The order of the checks decides the voice. A reference wins for any model; a voice-design model
// without one gets "" even if a preset such as "冰糖" was chosen; other models fall back to the
// preset and then to the default name.
TTSVoice resolveMiMoTTSVoice(const std::string& model, const MiMoTTSInput& input) {
  TTSVoice v{"wav", TrimSpace(input.ReferenceVoice)};
  if (!v.voice.empty()) return v;
  if (isVoiceDesign(model)) return v;
  v.voice = TrimSpace(input.Voice);
  if (v.voice.empty()) v.voice = "mimo_default";
  return v;
}

ojson BuildTTSRequestBody(const std::string& model, const MiMoTTSInput& input) {
  TTSVoice voice = resolveMiMoTTSVoice(model, input);
  ojson audio{{"format", voice.format}, {"voice", voice.voice}};
  // Sent for voice-design models alone: true when there is no script to read, false when there is
  // one.
  if (isVoiceDesign(model)) audio["optimize_text_preview"] = IsBlank(input.Script);
  return ojson{{"model", model}, {"messages", buildMiMoTTSMessages(input)}, {"audio", audio}, {"stream", false}};
}

Result<std::string> fetchURLBytes(const std::string& url, const HttpClient& client, CancelToken* token) {
  auto fetched = FetchMediaURL(url, MediaKind::kAudio, client, token, kMaxGeneratedMediaBytes);
  if (!fetched) return Fail(fetched.error());
  return std::move(fetched->bytes);
}

// Decoding and fetching are kept apart: the try block only copies strings out of the JSON, and the
// download starts after it. An "error" object is looked at even for a 2xx status, since a provider
// may report a failure there; one that decodes as empty is passed over. Inline data wins over a
// URL, so with both present nothing is downloaded.
Result<TTSAudio> parseTTSChatAudio(int status, const std::string& body, const AudioFetcher& fetch) {
  std::string data, format, url;
  bool hasChoice = false, hasAudio = false;
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(Error::Wrap("解析 TTS 响应失败: ", parsed.error()));
  try {
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return Fail(Error::Wrap("解析 TTS 响应失败: ", Error("the answer is not a JSON object")));
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      OpenAIAPIError apiErr = DecodeOpenAIAPIError(*e);
      if (!apiErr.Empty()) {
        LogHTTPAPIError(kTTSLabel, status, apiErr.Format());
        return Fail(apiErr.message);
      }
    }
    auto choices = j.find("choices");
    if (choices != j.end() && !choices->is_null()) {
      // get_ref throws when "choices" is not an array, for example {"a":1}, and the catch below
      // turns that into the parse error.
      const auto& list = choices->get_ref<const nlohmann::json::array_t&>();
      if (!list.empty()) {
        hasChoice = true;
        const nlohmann::json& message = list.front().is_object() ? list.front().value("message", nlohmann::json())
                                                                 : nlohmann::json();
        if (message.is_object()) {
          auto audio = message.find("audio");
          if (audio != message.end() && !audio->is_null()) {
            hasAudio = true;
            data = textMember(*audio, "data");
            format = textMember(*audio, "format");
            url = textMember(*audio, "url");
          }
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap("解析 TTS 响应失败: ", Error(e.what())));
  }
  if (!hasChoice) return Fail("TTS 响应无 choices");
  if (!hasAudio) return Fail("TTS 响应未包含 audio 字段");
  if (!IsBlank(data)) return TTSAudio{TrimSpace(data), format};
  if (!IsBlank(url)) {
    auto bytes = fetch(TrimSpace(url));
    if (!bytes) return Fail(bytes.error());
    return TTSAudio{Base64Encode(*bytes), format};
  }
  return Fail("TTS 响应音频为空");
}

Status RunTTSChatForTask(const AskMediaRequest& request) {
  CancelToken* token = request.token;
  const MiMoTTSInput* input = request.tts;
  if (auto st = ValidateMiMoTTSInput(request.model, input); !st) return st;
  auto resolved = ResolveForChat(request.providerId, request.model);
  if (!resolved) return Fail(resolved.error());
  const LLMProviderConfig& provider = resolved->provider;
  if (UsesDashScopeNativeTTS(&provider, resolved->model)) return Fail(std::string(kTTSDashScopeNative));
  if (!SupportsChatCompletionsTTS(&provider, resolved->model)) {
    return Fail(fmt::format("模型 {} 的 TTS 调用方式未支持", resolved->model));
  }

  HttpRequest req;
  req.method = "POST";
  req.url = normalizeBaseURLForOpenAI(provider.baseUrl) + "/chat/completions";
  // The replace handler swaps invalid UTF-8 in the typed text for U+FFFD; the default handler
  // would throw out of this function.
  req.body = BuildTTSRequestBody(resolved->model, *input).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  setProviderAPIKeyHeader(req.headers, provider);
  DebugHTTPRequest(kTTSLabel, "POST", req.url);

  HttpClient client = HTTPClient(kModelCallTimeout, provider.useProxy);
  auto resp = DoCancellable(client, req, token);
  if (!resp) return Fail(resp.error());
  DebugHTTPResponse(kTTSLabel, resp->status, resp->body);
  if (resp->status < 200 || resp->status > 299) {
    auto j = ParseJson(resp->body);
    if (j && j->is_object() && j->contains("error")) {
      OpenAIAPIError apiErr = DecodeOpenAIAPIError((*j)["error"]);
      if (!apiErr.Empty()) LogHTTPAPIError(kTTSLabel, resp->status, RedactKey(apiErr.Format(), provider.apiKey));
    }
    return Fail(fmt::format("TTS API HTTP {}: {}", resp->status, QuotedBody(resp->body, 512, provider.apiKey)));
  }

  // An audio URL is fetched with the synthesis' own client (time limit, proxy) and
  // token, and without the provider's key.
  bool tooLarge = false;
  auto audio = parseTTSChatAudio(resp->status, resp->body, [&](const std::string& url) {
    auto bytes = fetchURLBytes(url, client, token);
    // Remembers why the fetch failed, because parseTTSChatAudio passes on just the error. A
    // kInvalid failure still records the answer below; a 404 or a cancellation returns before
    // anything is emitted.
    tooLarge = !bytes && bytes.error().Is(ErrorCode::kInvalid);
    return bytes;
  });
  // Audio over the size limit is still the model's answer: it is recorded, and keeping
  // the audio fails the same way whether it came inline or from its address.
  if (!audio && !tooLarge) return Fail(audio.error());

  TaskMessageRecord answer = ttsAnswerRecord(resolved->model, *input);
  request.emit(answer);
  // The ID is read back from the record after emit; 0 means it was not stored, and there is no
  // message to attach the audio to.
  if (answer.ID == 0) return Fail("保存消息失败");
  if (!audio) return Fail(Error::Wrap("保存 TTS 音频: ", audio.error()));
  auto saved = SaveGeneratedAudioFromBase64(request.taskId, answer.ID, audio->base64, audio->format);
  if (!saved) return Fail(Error::Wrap("保存 TTS 音频: ", saved.error()));

  TaskMessageRecord refresh = ttsAnswerRecord(resolved->model, *input);
  // The refresh reuses the stored ID and skips persistence, so the message is updated with its
  // attachment and not saved a second time.
  refresh.SkipPersist = true;
  refresh.ID = answer.ID;
  refresh.TaskID = request.taskId;
  refresh.ProjectID = request.projectId;
  refresh.Attachments = {ChatAttachmentPublic::From(*saved)};
  request.emit(refresh);
  return {};
}

}  // namespace qmt
