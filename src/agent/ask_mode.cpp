#include "agent/ask_mode.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/agent_loop.h"
#include "agent/history.h"
#include "agent/prompts.h"
#include "agent/text_util.h"
#include "attach/message_assembly.h"
#include "core/console.h"
#include "core/http_trace.h"
#include "core/model_capabilities.h"
#include "llm/openai_client.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

constexpr std::string_view kStreamLabel = "OpenAI ask/stream";

std::mutex& runnersMu() {
  static std::mutex mu;
  return mu;
}
AskMediaRunner& imageRunner() {  // guarded by runnersMu()
  static AskMediaRunner runner;
  return runner;
}
AskMediaRunner& speechRunner() {  // guarded by runnersMu()
  static AskMediaRunner runner;
  return runner;
}

void publishAskDone(const Emit& emit, std::string content) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kError);
  r.Content = std::move(content);
  emit(r);
}

bool isCancelled(AiBot& bot, const CancelTokenPtr& token, const Error* err) {
  if (bot.isTaskCancelled() || bot.IsClosed() || (token && token->Cancelled())) return true;
  return err && err->Is(std::string(kCancelledText));
}

// The first n code points of a UTF-8 text.
std::string firstCodePoints(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string codeText(const nlohmann::json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

}  // namespace

void SetAskMediaRunners(AskMediaRunner imageGeneration, AskMediaRunner speech) {
  std::lock_guard lock(runnersMu());
  imageRunner() = std::move(imageGeneration);
  speechRunner() = std::move(speech);
}

// ---- message conversion ------------------------------------------------------------

std::vector<LLMMessage> zImageMessagesOnly(const std::vector<LLMMessage>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (TrimSpace(it->Role) == "user") return {*it};
  }
  return conversation;
}

nlohmann::json openAIMultimodalContent(const std::string&, const std::string& content, const std::string&,
                                       const std::vector<std::string>& images, const std::vector<std::string>& mimes) {
  nlohmann::json parts = nlohmann::json::array();
  if (!IsBlank(content)) parts.push_back({{"type", "text"}, {"text", content}});
  for (size_t i = 0; i < images.size(); ++i) {
    std::string url = ImageDataURL(i < mimes.size() ? mimes[i] : std::string(), images[i]);
    if (!url.empty()) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  if (parts.empty()) parts.push_back({{"type", "text"}, {"text", " "}});
  return parts;
}

std::string openAITextOnlyContent(const std::string&, const std::string& content, const std::string&,
                                  const std::vector<std::string>& images, const std::vector<std::string>&) {
  std::string text = TrimSpace(content);
  if (images.empty()) return text;
  std::string note = fmt::format("[本条含 {} 张图片，当前 API 不支持视觉输入，图片未发送]", images.size());
  return text.empty() ? note : text + "\n\n" + note;
}

nlohmann::json defaultOpenAIMessages(const std::string& model, const std::vector<LLMMessage>& conversationIn,
                                     bool vision) {
  std::vector<LLMMessage> conversation = conversationIn;
  if (!model.empty() && ModelIsImageGen(model)) {
    conversation = zImageMessagesOnly(conversation);
    vision = false;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : conversation) {
    std::string role = TrimSpace(m.Role);
    if (role.empty()) continue;
    nlohmann::json msg{{"role", role}};
    bool thinking = role == "assistant" && !IsBlank(m.Thinking);
    if (thinking) msg["reasoning_content"] = m.Thinking;
    if (!m.Images.empty()) {
      msg["content"] = vision ? openAIMultimodalContent(role, m.Content, m.Thinking, m.Images, m.ImageMimes)
                              : nlohmann::json(openAITextOnlyContent(role, m.Content, m.Thinking, m.Images,
                                                                     m.ImageMimes));
    } else if (!m.Content.empty()) {
      msg["content"] = m.Content;
    } else if (thinking) {
      msg["content"] = nullptr;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

nlohmann::json dashscopeZImageMessages(const std::string& model, const std::vector<LLMMessage>& conversation) {
  auto only = zImageMessagesOnly(conversation);
  if (only.empty()) return nlohmann::json::array();
  const auto& first = only.front();
  std::string text = TrimSpace(first.Content);
  if (!first.Images.empty()) {
    std::string note =
        fmt::format("[已忽略 {} 张上传图片：{} 为文生图模型，仅使用文字描述]", first.Images.size(), model);
    text = text.empty() ? note : text + "\n\n" + note;
  }
  if (text.empty()) text = " ";
  text = firstCodePoints(text, 800);
  return nlohmann::json::array(
      {{{"role", "user"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}});
}

nlohmann::json dashscopeMessagesToOpenAI(const std::string& model, const std::vector<LLMMessage>& conversation) {
  switch (ClassifyDashScopeModel(model)) {
    case 1:
      return dashscopeZImageMessages(model, conversation);
    case 2:
      return defaultOpenAIMessages("", conversation, true);
    default:
      return defaultOpenAIMessages(model, conversation, true);
  }
}

nlohmann::json askMessagesToOpenAI(const LLMProviderConfig& provider, const std::string& model,
                                   const std::vector<LLMMessage>& conversation) {
  if (IsDashScopeAPI(provider.baseUrl)) return dashscopeMessagesToOpenAI(model, conversation);
  return defaultOpenAIMessages(model, conversation, SupportsChatVision(&provider, model));
}

// ---- the stream --------------------------------------------------------------------

Result<LLMToolResponse> streamAskOpenAI(CancelToken* token, const LLMProviderConfig& provider,
                                        const std::string& model, const std::vector<LLMMessage>& conversation,
                                        const AskStreamCallback& callback, bool webSearch) {
  nlohmann::json body{{"model", model},
                      {"messages", askMessagesToOpenAI(provider, model, conversation)},
                      {"stream", true},
                      {"stream_options", {{"include_usage", true}}}};
  applyLLMCallAdaptations(&provider, model, &body, webSearch);

  // The transfer runs on a token of its own: it follows the task's token, and also
  // fires a short while after the finish reason when the provider keeps the body open
  // without "[DONE]" (the trailing usage chunk is read in that time).
  auto streamToken = CancelToken::Create();
  CancelCallbackGuard follow(token, [token, streamToken] {
    streamToken->Cancel(token->Err().value_or(Error(kCancelledText)));
  });
  std::thread graceTimer;

  std::string answer, reasoning, currentModel = model;
  int64_t promptTokens = 0, completionTokens = 0;
  bool finished = false;
  std::optional<Error> streamError;

  auto onLine = [&](std::string_view rawLine) -> bool {
    if (token && token->Cancelled()) return false;
    DebugHTTPSSELine(kStreamLabel, rawLine);
    std::string line = TrimSpace(rawLine);
    if (line.empty()) return true;
    if (line.starts_with("data:")) line = TrimSpace(std::string_view(line).substr(5));
    if (line == "[DONE]") return false;

    nlohmann::json chunk = nlohmann::json::parse(line, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) {
      ColorPrintf(Color::kRed, "OpenAI 流 JSON 解析错误:{}\n", line);
      return true;
    }
    bool appended = false;
    try {
      if (auto it = chunk.find("error"); it != chunk.end() && it->is_object()) {
        std::string message = it->value("message", std::string());
        if (!IsBlank(message)) {
          OpenAIAPIError apiErr = DecodeOpenAIAPIError(*it);
          LogHTTPAPIError(kStreamLabel, 200, apiErr.Format());
          std::string code = codeText(it->value("code", nlohmann::json()));
          std::string text = "API 错误: " + TrimSpace(message);
          if (!code.empty()) text += " (" + code + ")";
          streamError = Error(text);
          return false;
        }
      }
      if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) {
        promptTokens = it->value("prompt_tokens", int64_t{0});
        completionTokens = it->value("completion_tokens", int64_t{0});
      }
      if (auto it = chunk.find("choices"); it != chunk.end() && it->is_array() && !finished) {
        for (const auto& choice : *it) {
          if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
            std::string r = d->value("reasoning_content", nlohmann::json()).is_string()
                                ? (*d)["reasoning_content"].get<std::string>()
                                : std::string();
            std::string c =
                d->value("content", nlohmann::json()).is_string() ? (*d)["content"].get<std::string>() : std::string();
            if (!r.empty()) {
              reasoning += r;
              appended = true;
            }
            if (!c.empty()) {
              answer += c;
              appended = true;
            }
          }
          if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string() && !f->get<std::string>().empty()) {
            finished = true;
          }
        }
      }
      if (auto it = chunk.find("model"); it != chunk.end() && it->is_string() && !it->get<std::string>().empty()) {
        currentModel = it->get<std::string>();
      }
    } catch (const std::exception&) {
      ColorPrintf(Color::kRed, "OpenAI 流 JSON 解析错误:{}\n", line);
      return true;
    }
    if (appended && callback) callback(answer, reasoning, currentModel);
    if (finished && !graceTimer.joinable()) {
      graceTimer = std::thread([streamToken] {
        if (!streamToken->WaitFor(kStreamGraceAfterFinish)) streamToken->Cancel(Error("stream grace time over"));
      });
    }
    return true;
  };

  auto outcome = PostChatCompletionsStream(streamToken.get(), provider, body, kStreamLabel, onLine);
  streamToken->Cancel(Error("stream ended"));  // ends the grace timer
  if (graceTimer.joinable()) graceTimer.join();

  if (token && token->Cancelled()) return Fail(token->Err().value_or(Error(kCancelledText)));
  if (streamError) return Fail(*streamError);
  if (!outcome) {
    // The grace time ending the transfer after the finish reason is a normal end.
    if (!finished) return Fail(outcome.error());
  } else if (outcome->status < 200 || outcome->status > 299) {
    auto j = nlohmann::json::parse(outcome->errorBody, nullptr, false);
    if (j.is_object() && j.contains("error")) {
      OpenAIAPIError apiErr = DecodeOpenAIAPIError(j["error"]);
      if (!apiErr.Empty()) LogHTTPAPIError(kStreamLabel, outcome->status, apiErr.Format());
    }
    return Fail(fmt::format("OpenAI 兼容 API HTTP {}: {}", outcome->status, CutBody(outcome->errorBody, 512)));
  }

  LLMToolResponse response;
  response.Message.Role = "assistant";
  response.Message.Content = std::move(answer);
  response.Message.Thinking = std::move(reasoning);
  response.Done = true;
  response.DoneReason = "stop";
  response.Model = currentModel;
  response.PromptEvalCount = promptTokens;
  response.EvalCount = completionTokens;
  return response;
}

Result<LLMToolResponse> StreamAskModeAgent(CancelToken* token, const std::string& providerId, const std::string& model,
                                           const std::vector<LLMMessage>& conversation,
                                           const AskStreamCallback& callback, bool webSearch) {
  if (token && token->Cancelled()) return Fail(token->Err().value_or(Error(kCancelledText)));
  auto resolved = ResolveForChat(providerId, model);
  if (!resolved) return Fail(resolved.error());
  return streamAskOpenAI(token, resolved->provider, resolved->model, conversation, callback, webSearch);
}

void runAskMode(AiBot& bot, const CancelTokenPtr& token, const std::string& providerId, const std::string& model,
                std::string systemText, const MiMoTTSInput* tts, bool webSearch, const Emit& emit) {
  int kind = ClassifyModelKind(model);
  if (kind == 1 || kind == 2) {
    AskMediaRunner runner;
    {
      std::lock_guard lock(runnersMu());
      runner = kind == 1 ? imageRunner() : speechRunner();
    }
    Status st = runner ? runner(token, bot, providerId, model, tts, emit)
                       : Status(Fail(kind == 1 ? "当前版本暂不支持文生图模型" : "当前版本暂不支持语音合成模型"));
    if (!st) {
      publishAskDone(emit, isCancelled(bot, token, &st.error()) ? std::string(kCancelledRunText)
                                                                : st.error().message());
    }
    return;
  }

  if (webSearch) systemText += kWebSearchNote;
  auto history = BuildLLMMessagesFromTaskHistory(loadTaskMessageRecords(bot.TaskID), model);
  if (!history) {
    publishAskDone(emit, history.error().message());
    return;
  }
  std::vector<LLMMessage> conversation;
  conversation.reserve(history->size() + 1);
  LLMMessage system;
  system.Role = "system";
  system.Content = systemText;
  conversation.push_back(std::move(system));
  for (auto& m : *history) conversation.push_back(std::move(m));

  if (isCancelled(bot, token, nullptr)) {
    publishAskDone(emit, std::string(kCancelledRunText));
    return;
  }
  auto publishPartial = [&](const std::string& answer, const std::string& reasoning, const std::string& current) {
    TaskMessageRecord r;
    r.MsgType = std::string(MsgType::kResult);
    r.SkipPersist = true;
    r.Content = answer;
    AiMeta meta;
    meta.Role = "assistant";
    meta.Model = current;
    meta.Intent = "ask";
    meta.Streaming = true;
    meta.Thinking = reasoning;
    r.AiMeta = std::move(meta);
    emit(r);
  };
  auto response = StreamAskModeAgent(token.get(), providerId, model, conversation, publishPartial, webSearch);
  if (!response) {
    publishAskDone(emit, isCancelled(bot, token, &response.error()) ? std::string(kCancelledRunText)
                                                                    : response.error().message());
    return;
  }
  TaskMessageRecord done;
  done.Done = true;
  done.MsgType = std::string(MsgType::kResult);
  done.Content = response->Message.Content;
  AiMeta meta;
  meta.Role = TrimSpace(response->Message.Role);
  meta.Model = response->Model;
  meta.Intent = "ask";
  meta.Thinking = response->Message.Thinking;
  meta.PromptEvalCount = response->PromptEvalCount;
  meta.EvalCount = response->EvalCount;
  done.AiMeta = std::move(meta);
  emit(done);
}

}  // namespace qmt
