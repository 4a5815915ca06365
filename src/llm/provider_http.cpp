/*
 * Sends provider requests through the HTTP client and ties them to a CancelToken, with helpers for
 * the key header and for quoting answer bodies in error texts. The plain and the streaming call
 * both ask the token first, then rework a transport error that arrives once the token has fired.
 * PostChatCompletionsStream builds on the streaming call: the status taken from the headers
 * decides whether body bytes go through a line splitter to the caller or into the error body.
 */
#include "llm/provider_http.h"

#include "core/http_trace.h"
#include "core/json_text.h"
#include "core/text.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

// A transport error seen while the token has fired is the cancellation itself.
Error transportError(Error err, CancelToken* token) {
  if (token) {
    // An error that is already a cancellation passes through as it is, so the reason isn't wrapped
    // a second time.
    if (auto reason = token->Err(); reason && !err.Is(ErrorCode::kCancelled)) {
      return Error::Wrap(err.message() + ": ", *reason);
    }
  }
  return err;
}

}  // namespace

Result<HttpResponse> DoCancellable(const HttpClient& client, const HttpRequest& request, CancelToken* token) {
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  auto r = client.Do(request, token);
  if (!r) return Fail(transportError(r.error(), token));
  return r;
}

Result<int> StreamCancellable(const HttpClient& client, const HttpRequest& request,
                              const HttpClient::StreamHandlers& handlers, CancelToken* token) {
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  auto r = client.Stream(request, handlers, token);
  if (!r) return Fail(transportError(r.error(), token));
  return r;
}

void setProviderAPIKeyHeader(HttpHeaders& headers, const LLMProviderConfig& provider) {
  const std::string key = TrimSpace(provider.apiKey);
  if (IsMiMoAPI(&provider)) {
    headers.emplace_back("api-key", key);
  } else {
    headers.emplace_back("Authorization", "Bearer " + key);
  }
}

std::string normalizeBaseURLForOpenAI(std::string_view baseUrl) { return GetOpenaiBaseUrl(baseUrl); }

std::string RedactKey(std::string_view text, std::string_view key) {
  const std::string k = TrimSpace(key);
  std::string out(text);
  if (k.size() < 8) return out;
  const std::string mask = MaskSecret(k);
  // The search resumes behind the inserted mask, so the mask itself isn't scanned again and the
  // loop ends even if a mask contained the key.
  for (std::size_t at = 0; (at = out.find(k, at)) != std::string::npos; at += mask.size()) out.replace(at, k.size(), mask);
  return out;
}

std::string CutBody(std::string_view body, std::size_t n) {
  if (body.size() <= n) return std::string(body);
  return std::string(body.substr(0, n)) + "...";
}

std::string QuotedBody(std::string_view body, std::size_t n, std::string_view key) {
  return CutBody(RedactKey(body, key), n);
}

Result<ChatStreamOutcome> PostChatCompletionsStream(CancelToken* token, const LLMProviderConfig& provider,
                                                    const nlohmann::json& body, std::string_view label,
                                                    const std::function<bool(std::string_view line)>& onLine) {
  HttpRequest req;
  req.method = "POST";
  req.url = normalizeBaseURLForOpenAI(provider.baseUrl) + "/chat/completions";
  req.body = ToJsonText(body);
  req.headers.emplace_back("Content-Type", "application/json");
  // Without this test a blank key would still produce a header, such as "Bearer " with nothing
  // after it.
  if (!TrimSpace(provider.apiKey).empty()) setProviderAPIKeyHeader(req.headers, provider);
  DebugHTTPRequest(label, "POST", req.url);

  ChatStreamOutcome out;
  LineSplitter lines(kMaxStreamLine);
  bool stopped = false;
  auto emitLine = [&](std::string_view line) {
    if (!onLine(line)) stopped = true;
    return !stopped;
  };
  HttpClient::StreamHandlers handlers;
  // onData picks its branch by this status, so it has to be set before body bytes arrive; the
  // initial 0 counts as an error status.
  handlers.onHeaders = [&](int status, const HttpHeaders&) { out.status = status; };
  handlers.onData = [&](std::string_view chunk) -> bool {
    if (out.status < 200 || out.status > 299) {
      out.errorBody.append(chunk);
      return true;
    }
    return lines.Feed(chunk, emitLine);
  };
  auto status = StreamCancellable(HTTPClient(kModelCallTimeout, provider.useProxy), req, handlers, token);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  if (lines.tooLong()) return Fail(std::string(kStreamLineTooLong));
  // The transfer can end without an error although the token has fired, so the token is asked
  // again before an outcome is returned.
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  // Flushes what the splitter still holds at the end of the body; skipped once onLine has returned
  // false, because it wants no more lines.
  if (!stopped && out.status >= 200 && out.status <= 299) lines.Finish(emitLine);
  return out;
}

}  // namespace qmt
