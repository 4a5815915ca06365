#include "llm/openai_client.h"

#include <set>

#include <fmt/format.h>

#include "core/console.h"
#include "core/http_trace.h"
#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/text.h"
#include "llm/openai_internal.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"

namespace qmt {

using nlohmann::json;

namespace {

constexpr std::string_view kChatLabel = "OpenAI chat";


bool isValidJson(std::string_view s) { return json::accept(s); }

// Raw argument bytes as the text inside "arguments": unchanged when valid JSON (or
// empty), else the JSON string encoding of the bytes.
std::string argumentsText(const std::string& raw) {
  if (raw.empty() || isValidJson(raw)) return raw;
  return ToJsonText(json(raw));
}

}  // namespace

std::string textOnlyWithImageNote(std::string_view text, std::size_t imageCount) {
  std::string note = fmt::format("[本条含 {} 张图片，当前模型不支持视觉输入，图片未发送]", imageCount);
  std::string t = TrimSpace(text);
  if (t.empty()) return note;
  return t + "\n\n" + note;
}

std::optional<json> openAIToolResultContent(bool vision, const LLMMessage& entry) {
  if (!entry.Images.empty() && !vision) return json(textOnlyWithImageNote(entry.Content, entry.Images.size()));
  if (!entry.Images.empty()) {
    json parts = json::array();
    if (!entry.Content.empty()) parts.push_back({{"type", "text"}, {"text", entry.Content}});
    for (std::size_t i = 0; i < entry.Images.size(); ++i) {
      std::string mime = i < entry.ImageMimes.size() ? entry.ImageMimes[i] : "";
      if (mime.empty()) mime = "image/png";
      parts.push_back(
          {{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", mime, entry.Images[i])}}}});
    }
    return parts;
  }
  if (!entry.Content.empty()) return json(entry.Content);
  return std::nullopt;
}

json toOpenAIToolCallsPayload(const std::vector<LLMToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) {
    json o;
    o["type"] = c.Type.empty() ? "function" : c.Type;
    o["function"] = {{"name", c.Function.Name}, {"arguments", argumentsText(c.Function.Arguments)}};
    if (!c.ID.empty()) o["id"] = c.ID;
    out.push_back(std::move(o));
  }
  return out;
}

void applyOpenAIAssistantFields(json& message, const LLMMessage& entry) {
  const bool thinking = !IsBlank(entry.Thinking);
  if (thinking) message["reasoning_content"] = entry.Thinking;
  if (!entry.ToolCalls.empty()) message["tool_calls"] = toOpenAIToolCallsPayload(entry.ToolCalls);
  if (!entry.Content.empty()) {
    message["content"] = entry.Content;
  } else if (!entry.ToolCalls.empty() || thinking) {
    message["content"] = nullptr;
  }
}

json toOpenAIMessages(const std::vector<LLMMessage>& conversation, bool vision) {
  json out = json::array();
  for (const auto& entry : conversation) {
    std::string role = TrimSpace(entry.Role);
    if (role.empty()) continue;
    json m;
    m["role"] = role;
    if (role == "tool") {
      if (!entry.ToolCallID.empty()) m["tool_call_id"] = entry.ToolCallID;
      if (!entry.ToolName.empty()) m["name"] = entry.ToolName;
      auto c = openAIToolResultContent(vision, entry);
      m["content"] = c ? *c : json(nullptr);
    } else if (role == "assistant") {
      applyOpenAIAssistantFields(m, entry);
    } else if (auto c = openAIToolResultContent(vision, entry)) {
      m["content"] = *c;
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool supportsMiMoWebSearch(std::string_view model) {
  if (ClassifyModelKind(model) != ModelKind::kChat) return false;
  const std::string m = ToLowerAscii(TrimSpace(model));
  for (const char* name : {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-pro", "mimo-v2-omni", "mimo-v2-flash"}) {
    if (m == name) return true;
  }
  return false;
}

bool supportsDashScopeWebSearch(std::string_view model) {
  if (ClassifyModelKind(model) != ModelKind::kChat) return false;
  const std::string m = ToLowerAscii(TrimSpace(model));
  return !m.empty() && m.find("-vl") == std::string::npos && m.find("-tts") == std::string::npos &&
         m.rfind("qwen", 0) == 0;
}

void payloadAppendTools(json& body, const std::vector<json>& extraTools) {
  if (extraTools.empty()) return;
  json tools = json::array();
  if (auto it = body.find("tools"); it != body.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_object()) tools.push_back(t);
    }
  }
  for (const auto& t : extraTools) tools.push_back(t);
  body["tools"] = std::move(tools);
  body["tool_choice"] = "auto";
}

void adaptMiMoChatPayload(const LLMProviderConfig& provider, std::string_view model, json& body, bool webSearch) {
  if (!webSearch || !IsMiMoAPI(&provider) || !supportsMiMoWebSearch(model)) return;
  payloadAppendTools(body, {json{{"type", "web_search"}, {"max_keyword", 3}, {"force_search", true}, {"limit", 1}}});
  body["thinking"] = {{"type", "disabled"}};
}

void adaptDashScopeChatPayload(const LLMProviderConfig& provider, std::string_view model, json& body,
                               bool webSearch) {
  if (!webSearch || !IsDashScopeAPI(provider.baseUrl) || !supportsDashScopeWebSearch(model)) return;
  body["enable_search"] = true;
  body["search_strategy"] = "agent";
  body["forced_search"] = true;
}

void applyLLMCallAdaptations(const LLMProviderConfig* provider, std::string_view model, json* body,
                             bool webSearch) {
  if (!provider || !body) return;
  const std::string m = TrimSpace(model);
  adaptMiMoChatPayload(*provider, m, *body, webSearch);
  adaptDashScopeChatPayload(*provider, m, *body, webSearch);
}

json buildChatRequestBody(const LLMProviderConfig& provider, const std::string& model,
                          const std::vector<LLMMessage>& conversation, const std::vector<json>& tools) {
  const bool vision = SupportsChatVision(&provider, model);
  json body;
  body["model"] = model;
  body["messages"] = toOpenAIMessages(conversation, vision);
  body["stream"] = false;
  if (!tools.empty()) {
    body["tools"] = tools;
    body["tool_choice"] = "auto";
  }
  return body;
}

Result<OpenAIChatResponse> askOpenAICompatible(CancelToken* token, const LLMProviderConfig& provider,
                                               std::string_view modelIn,
                                               const std::vector<LLMMessage>& conversation, bool webSearch,
                                               const std::vector<json>& tools) {
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  std::string model(modelIn);
  if (model.empty()) model = FirstModelForProvider(provider);
  json body = buildChatRequestBody(provider, model, conversation, tools);
  applyLLMCallAdaptations(&provider, model, &body, webSearch);

  HttpRequest req;
  req.method = "POST";
  req.url = normalizeBaseURLForOpenAI(provider.baseUrl) + "/chat/completions";
  req.body = ToJsonText(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!TrimSpace(provider.apiKey).empty()) setProviderAPIKeyHeader(req.headers, provider);
  DebugHTTPRequest(kChatLabel, "POST", req.url);

  auto resp = DoCancellable(HTTPClient(kModelCallTimeout, provider.useProxy), req, token);
  if (!resp) {
    ColorPrintln(Color::kRed, "OpenAI 兼容 API 请求失败:", resp.error().message());
    return std::unexpected(resp.error());
  }
  // Texts that quote the answer never show the key, even when the service echoes it.
  auto redact = [&](std::string_view text) { return RedactKey(text, provider.apiKey); };
  DebugHTTPResponse(kChatLabel, resp->status, redact(resp->body));

  if (resp->status >= 200 && resp->status <= 299) {
    auto decoded = DecodeOpenAIChatResponse(resp->body);
    if (!decoded) {
      return Fail(fmt::format("解析响应失败: {}\n响应内容: {}", decoded.error().message(),
                              QuotedBody(resp->body, 256, provider.apiKey)));
    }
    if (decoded->error && !decoded->error->Empty()) {
      LogHTTPAPIError(kChatLabel, resp->status, redact(decoded->error->Format()));
      return Fail("API 错误: " + redact(decoded->error->message));
    }
    if (decoded->choices.empty()) return Fail("API 返回的 choices 为空");
    return decoded;
  }
  auto parsed = ParseJson(resp->body);
  if (parsed && parsed->is_object()) {
    const json& j = *parsed;
    if (auto it = j.find("error"); it != j.end()) {
      OpenAIAPIError e = DecodeOpenAIAPIError(*it);
      if (!e.Empty()) LogHTTPAPIError(kChatLabel, resp->status, redact(e.Format()));
    }
  }
  return Fail(fmt::format("OpenAI 兼容 API HTTP {}: {}", resp->status, QuotedBody(resp->body, 512, provider.apiKey)));
}

LLMAnswer openAIResponseToLLMFormat(std::string_view requestedModel, const OpenAIChatResponse& response) {
  LLMAnswer out;
  if (!response.choices.empty()) {
    const auto& choice = response.choices.front();
    std::int64_t index = 0;
    for (const auto& tc : choice.message.tool_calls) {
      LLMToolCall call;
      call.ID = tc.id;
      call.Type = tc.type.empty() ? "function" : tc.type;
      call.Function.Index = index++;
      call.Function.Name = tc.function.name;
      call.Function.Arguments = argumentsText(tc.function.arguments);
      out.Message.ToolCalls.push_back(std::move(call));
    }
    out.Message.Role = choice.message.role.empty() ? "assistant" : choice.message.role;
    out.Message.Content = choice.message.content;
    out.Message.Thinking = choice.message.reasoning_content;
    out.DoneReason = choice.finish_reason;
  }
  out.Done = true;
  out.Model = response.model.empty() ? std::string(requestedModel) : response.model;
  out.PromptEvalCount = response.usage.prompt_tokens;
  out.EvalCount = response.usage.completion_tokens;
  return out;
}

Result<LLMAnswer> askOpenAIAgentWithConfig(CancelToken* token, const LLMProviderConfig& provider,
                                                 std::string_view model,
                                                 const std::vector<LLMMessage>& conversation, bool webSearch,
                                                 const std::vector<json>& tools) {
  auto resp = askOpenAICompatible(token, provider, model, conversation, webSearch, tools);
  if (!resp) return std::unexpected(resp.error());
  return openAIResponseToLLMFormat(model, *resp);
}

Result<LLMAnswer> AskAgent(CancelToken* token, std::string_view providerId, std::string_view model,
                                 const std::vector<LLMMessage>& conversation, const std::vector<json>& tools,
                                 bool webSearch) {
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  auto resolved = ResolveForChat(providerId, model);
  if (!resolved) return std::unexpected(resolved.error());
  return askOpenAIAgentWithConfig(token, resolved->provider, resolved->model, conversation, webSearch, tools);
}

Result<std::vector<std::string>> OpenAIModelListAt(std::string_view baseUrl, std::string_view apiKey, bool useProxy,
                                                   CancelToken* token) {
  const std::string base = GetOpenaiBaseUrl(NormalizeBaseURL(baseUrl));
  const std::string key = TrimSpace(apiKey);
  if (key.empty()) return Fail("请填写 API Key");
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/models";
  req.headers.emplace_back("Authorization", "Bearer " + key);
  auto resp = DoCancellable(HTTPClient(kModelListTimeout, useProxy), req, token);
  if (!resp) return Fail(Error::Wrap(fmt::format("无法连接服务（{}）: ", req.url), resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("GET {} 返回 HTTP {}: {}", req.url, resp->status, QuotedBody(resp->body, 512, key)));
  }
  std::vector<std::string> raw;
  auto parsed = ParseJson(resp->body);
  if (!parsed) return Fail(Error::Wrap("解析模型列表失败: ", parsed.error()));
  try {
    const json& j = *parsed;
    auto notOf = [](const json& v, const char* what) {
      return Fail(Error::Wrap("解析模型列表失败: ",
                              Error(fmt::format("cannot decode {} into {}", v.type_name(), what))));
    };
    if (!j.is_object()) return notOf(j, "a model list object");
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
      if (!d->is_array()) return notOf(*d, "the \"data\" list");
      for (const auto& item : *d) {
        if (!item.is_object()) return notOf(item, "a model object");
        std::string id;
        if (auto it = item.find("id"); it != item.end() && !it->is_null()) it->get_to(id);
        raw.push_back(std::move(id));
      }
    }
  } catch (const json::exception& e) {
    return Fail(Error::Wrap("解析模型列表失败: ", Error(e.what())));
  }
  if (raw.empty()) return Fail("接口未返回任何模型（可能不支持 GET /models）");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto& r : raw) {
    std::string id = TrimSpace(r);
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return Fail("接口未返回有效的模型 ID");
  return ids;
}

}  // namespace qmt
