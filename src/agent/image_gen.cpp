/*
 * Carries one image request from the stored conversation to a published answer. RunZImageForTask
 * resolves the provider, loads the conversation and picks one of two callers by base URL; both
 * send through postJSON and hand back the raw body of a 2xx answer. The parsers then try the known
 * answer shapes before searching the whole JSON for addresses. The answer record is emitted before
 * the images are saved, because saving needs the record's id.
 */
#include "agent/image_gen.h"

#include <set>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "agent/history.h"
#include "agent/text_util.h"
#include "attach/message_assembly.h"
#include "core/console.h"
#include "core/http_trace.h"
#include "llm/ask_messages.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kDashScopeLabel = "DashScope z-image";
constexpr std::string_view kOpenAILabel = "OpenAI z-image";
// The domain label under which DashScope serves generated files.
constexpr std::string_view kDashScopeFileDomainLabel = "aliyuncs";

// The parsed body, or a discarded value.
json parseBody(std::string_view body) { return json::parse(body, nullptr, false); }

// "500 Internal Server Error": the status line without the protocol.
std::string statusLine(int status) {
  // A number unknown to Beast yields the "<unknown-status>" text, so 599 comes out as plain "599"
  // while 404 becomes "404 Not Found".
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// The first choice's message content of {"choices": [{"message": {"content": ...}}]}
// under `root`; none when the shape is not that or there is no choice.
std::optional<json> firstChoiceContent(const json& root) {
  if (!root.is_object()) return std::nullopt;
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = choices->front();
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  // A choice without usable content gives a null value, not nullopt. Callers can so tell "the
  // shape matched but held nothing" from "no choice here", which decides whether
  // parseZImageImagesFromDashScopeOutput goes on to search the body.
  if (message == first.end() || !message->is_object()) return json();
  auto content = message->find("content");
  if (content == message->end()) return json();
  return *content;
}

// Walks the value depth-first, each member's key looked at before its value is
// walked, with a stack of its own rather than by recursion: an answer nested a
// million levels deep must not exhaust the thread's stack.
void collectImageURLs(const json& root, std::vector<std::string>& out, std::set<std::string>& taken) {
  // Steps point into `root` and copy nothing, so `root` must stay unchanged during the walk.
  struct Step {
    const std::string* key;  // the member name, or null for an array element / the root
    const json* value;
  };
  std::vector<Step> pending{{nullptr, &root}};
  while (!pending.empty()) {
    // Copied out before the pop, since a reference into the vector would dangle after it.
    auto [key, node] = pending.back();
    pending.pop_back();
    // A bare "url" key does not match, so {"image_url": {"url": "..."}} yields nothing here;
    // parseOpenAIContentParts handles that form.
    if (key && (*key == "image" || *key == "image_url" || key->ends_with("_url")) && node->is_string()) {
      const std::string& text = node->get_ref<const std::string&>();
      if (looksLikeImageURL(text) && taken.insert(text).second) out.push_back(text);
    }
    if (node->is_object()) {
      const auto& members = node->get_ref<const json::object_t&>();
      // Pushed in reverse so that the stack pops the members in their own order. That is key
      // order, not text order, because nlohmann::json keeps object members sorted: "a_url" is
      // found before "b_url" however the body lists them.
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back({&it->first, &it->second});
    } else if (node->is_array()) {
      // Elements carry no key, so a string directly inside an array is never collected, even when
      // the array itself sits under "image_url".
      for (auto it = node->rbegin(); it != node->rend(); ++it) pending.push_back({nullptr, &*it});
    }
  }
}

// A POST of a JSON body with the 900-second client; the answer or the transport error.
Result<HttpResponse> postJSON(CancelToken* token, std::string url, const ojson& body, std::string bearerKey,
                              bool useProxy, std::string_view label) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  // With `replace`, invalid UTF-8 in the conversation becomes U+FFFD; the default handler would
  // throw from dump.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + bearerKey);
  DebugHTTPRequest(label, "POST", req.url);
  return DoCancellable(HTTPClient(kModelCallTimeout, useProxy), req, token);
}

}  // namespace

// Trimming comes before the cut, so leading blanks do not use up the 800 code points. A last
// message without text gives "", which the DashScope call turns into kZImageNoPrompt.
std::string zImagePromptFromMessages(const std::vector<LLMMessage>& conversation) {
  auto only = zImageMessagesOnly(conversation);
  if (only.empty()) return "";
  return FirstCodePoints(TrimSpace(only.front().Content), kZImagePromptLimit);
}

// The one-element lists are spelled with ojson::array so that the braces cannot be taken for an
// object. The result is one user message whose content is a list with a single text part.
ojson BuildDashScopeZImageBody(const std::string& model, const std::string& prompt) {
  return ojson{
      {"model", model},
      {"input", {{"messages", ojson::array({{{"role", "user"}, {"content", ojson::array({{{"text", prompt}}})}}})}}},
      {"parameters", {{"size", "1024*1024"}, {"prompt_extend", false}}}};
}

// For example, {"code": "Busy", "message": "try later"} gives "Busy: try later". A body that is
// not a JSON object gives "", as does a code without a message.
std::string dashScopeAPIErrorMessage(std::string_view body) {
  json j = parseBody(body);
  if (!j.is_object()) return "";
  // Missing and non-string members both read as "", so a numeric code is ignored and the message
  // stands alone.
  auto text = [](const json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A blank nested message does not end the search; the top-level fields are still tried.
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    std::string message = text(*e, "message");
    if (!IsBlank(message)) return TrimSpace(message);
  }
  std::string message = text(j, "message");
  if (IsBlank(message)) return "";
  std::string code = text(j, "code");
  if (!IsBlank(code)) return code + ": " + message;
  return TrimSpace(message);
}

Result<std::string> callDashScopeZImageGeneration(CancelToken* token, const std::string& baseUrl,
                                                  const std::string& apiKey, const std::string& model,
                                                  bool useProxy, const std::vector<LLMMessage>& conversation) {
  std::string prompt = zImagePromptFromMessages(conversation);
  // Fails before any request is sent.
  if (prompt.empty()) return Fail(std::string(kZImageNoPrompt));
  auto resp = postJSON(token, DashScopeImageGenerationURL(baseUrl), BuildDashScopeZImageBody(model, prompt), apiKey,
                       useProxy, kDashScopeLabel);
  if (!resp) {
    ColorPrintf(Color::kRed, "DashScope Z-Image 请求失败:{}\n", resp.error().message());
    return Fail(resp.error());
  }
  DebugHTTPResponse(kDashScopeLabel, resp->status, resp->body);
  // The provider's message may quote the key, and this text ends up in the returned error, so it
  // passes through RedactKey first.
  std::string apiError = RedactKey(dashScopeAPIErrorMessage(resp->body), apiKey);
  if (resp->status < 200 || resp->status > 299) {
    // Without a provider message the status line fills in, as in "DashScope HTTP 500: 500 Internal
    // Server Error".
    return Fail(fmt::format("DashScope HTTP {}: {}", resp->status, apiError.empty() ? statusLine(resp->status) : apiError));
  }
  // An error message inside a 2xx answer is a failure too, so the body is returned only when it
  // carries none.
  if (!apiError.empty()) return Fail(apiError);
  return std::move(resp->body);
}

Result<std::string> callOpenAICompatibleZImage(CancelToken* token, const LLMProviderConfig& provider,
                                               const std::string& model, const std::vector<LLMMessage>& conversation) {
  ojson body{{"model", model},
             {"messages", ojson(askMessagesToOpenAI(provider, model, conversation))},
             {"stream", false}};
  // The key is trimmed here because the provider is passed in whole; the DashScope path gets its
  // key already trimmed by RunZImageForTask.
  auto resp = postJSON(token, normalizeBaseURLForOpenAI(provider.baseUrl) + "/chat/completions", body,
                       TrimSpace(provider.apiKey), provider.useProxy, kOpenAILabel);
  if (!resp) return Fail(resp.error());
  DebugHTTPResponse(kOpenAILabel, resp->status, resp->body);
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  // The body is quoted with a limit of 512 and the key is handed along, as the quote becomes part
  // of the error text.
  return Fail(fmt::format("OpenAI HTTP {}: {}", resp->status, QuotedBody(resp->body, 512, provider.apiKey)));
}

// Addresses from these known places are taken as they stand, without looksLikeImageURL and without
// removing duplicates.
std::vector<std::string> parseOpenAIContentParts(const json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  // Returns a pointer into `content`, valid only while that value lives; missing, non-string and
  // blank members all give null.
  auto nonBlankText = [](const json& obj, const char* key) -> const std::string* {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || IsBlank(it->get_ref<const std::string&>())) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    // Each part adds at most one address, and "image" wins over "image_url".
    if (const std::string* image = nonBlankText(part, "image")) {
      out.push_back(*image);
    } else if (const std::string* imageUrl = nonBlankText(part, "image_url")) {
      out.push_back(*imageUrl);
    } else if (auto obj = part.find("image_url"); obj != part.end() && obj->is_object()) {
      if (const std::string* url = nonBlankText(*obj, "url")) out.push_back(*url);
    }
  }
  return out;
}

bool looksLikeImageURL(std::string_view textIn) {
  std::string text = TrimSpace(textIn);
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  std::string lower = ToLowerAscii(text);
  for (std::string_view mark : std::initializer_list<std::string_view>{".png", ".jpg", ".jpeg", ".webp", "dashscope",
                                                                      kDashScopeFileDomainLabel}) {
    if (ContainsText(lower, mark)) return true;
  }
  return false;
}

std::vector<std::string> findImageURLsInJSON(std::string_view body) {
  std::vector<std::string> out;
  json j = parseBody(body);
  // Only an unparsable body stops here; a top-level array is searched as well.
  if (j.is_discarded()) return out;
  std::set<std::string> taken;
  collectImageURLs(j, out, taken);
  return out;
}

std::vector<std::string> parseZImageImagesFromDashScopeOutput(std::string_view body) {
  json j = parseBody(body);
  if (!j.is_object()) return {};
  auto output = j.find("output");
  if (output == j.end()) return {};
  auto content = firstChoiceContent(*output);
  // Nothing found yet, but no search either: the caller still has the top-level "choices" shape to
  // try first.
  if (!content) return {};
  auto images = parseOpenAIContentParts(*content);
  if (!images.empty()) return images;
  // The choice was there but named no image, so the whole body is searched, including what lies
  // outside "output".
  return findImageURLsInJSON(body);
}

std::vector<std::string> parseZImageImagesFromBody(std::string_view body) {
  auto images = parseZImageImagesFromDashScopeOutput(body);
  if (!images.empty()) return images;
  // The parsed body is a temporary; this works because firstChoiceContent returns a copy of the
  // content and not a reference into it.
  if (auto content = firstChoiceContent(parseBody(body))) {
    images = parseOpenAIContentParts(*content);
    if (!images.empty()) return images;
  }
  return findImageURLsInJSON(body);
}

Result<std::vector<std::string>> parseZImageImageURLs(std::string_view body) {
  auto images = parseZImageImagesFromBody(body);
  if (!images.empty()) return images;
  // The raw answer goes only to the debug trace, cut to 2048; the caller gets the short
  // kZImageNoURL text.
  DebugHTTPNote("z-image", "no image in response, raw: {}", CutBody(body, 2048));
  return Fail(std::string(kZImageNoURL));
}

std::string formatZImageDisplay(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) out += "![生成图片](" + url + ")\n\n";
  // Removes the blank line after the last image, so the separators remain only between images.
  return TrimSpace(out);
}

Status RunZImageForTask(const AskMediaRequest& request) {
  CancelToken* token = request.token;
  auto resolved = ResolveForChat(request.providerId, request.model);
  if (!resolved) return Fail(resolved.error());
  // A reference into `resolved`, which therefore has to live until the download at the end.
  const LLMProviderConfig& provider = resolved->provider;
  // A history set in the request takes precedence over the database.
  HistorySource& history = request.history ? *request.history : DatabaseHistory();
  auto conversation = BuildLLMMessagesFromTaskHistory(history.ContextWindow(request.taskId), resolved->model);
  if (!conversation) return Fail(conversation.error());

  // From here on the resolved model is used, not the one named in the request.
  auto body = IsDashScopeAPI(provider.baseUrl)
                  ? callDashScopeZImageGeneration(token, provider.baseUrl, TrimSpace(provider.apiKey), resolved->model,
                                                  provider.useProxy, *conversation)
                  : callOpenAICompatibleZImage(token, provider, resolved->model, *conversation);
  if (!body) return Fail(body.error());
  auto urls = parseZImageImageURLs(*body);
  if (!urls) return Fail(urls.error());

  TaskMessageRecord answer;
  answer.Done = true;
  answer.MsgType = std::string(MsgType::kResult);
  answer.Content = formatZImageDisplay(*urls);
  AiMeta meta;
  meta.Role = "assistant";
  meta.Model = resolved->model;
  meta.Intent = "ask";
  answer.AiMeta = std::move(meta);
  // Must come before the save below, which reads the record's id from `answer` after this call.
  request.emit(answer);

  // An id of 0 means there is no stored record to attach files to, so the download is skipped and
  // the answer keeps only the remote addresses.
  if (answer.ID != 0) {
    // The images come from the provider's answer: downloaded through its proxy
    // setting and bound to the task's token, but never with its key.
    auto saved = PersistGeneratedImagesToMessage(request.taskId, answer.ID, *urls,
                                                 MediaDownloadOptions{token, provider.useProxy});
    // The answer is already published at this point, so a failed save leaves the run successful.
    if (!saved) ColorPrintf(Color::kYellow, "本地保存生成图片:{}\n", saved.error().message());
  }
  return {};
}

}  // namespace qmt
