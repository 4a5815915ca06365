#pragma once
// Requests to model providers on the outbound client of core/http_client.h, bound to
// a CancelToken: firing the token aborts the transfer in flight at once (the client's
// multi-handle wait is woken), not after the provider answers.
//
// Errors: a transport failure while the token has fired is returned as an error that
// wraps the token's reason, so `err.Is(kCancelledText)` (or the reason's own text)
// recognises a cancellation; any other transport failure is the client's error
// unchanged. Any HTTP status is an answer, not an error.
//
// Secrets: the key travels only in the request headers; nothing here prints it.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "core/http_client.h"

namespace qmt {

inline constexpr std::chrono::seconds kModelCallTimeout{900};
inline constexpr std::chrono::seconds kModelListTimeout{30};
// Longest event-stream line accepted; a longer one ends the stream with an error.
inline constexpr std::size_t kMaxStreamLine = 1u << 20;
inline constexpr std::string_view kStreamLineTooLong = "bufio.Scanner: token too long";

// The whole answer of one request. An absent token never fires; a token that has
// already fired gives its error without sending anything.
Result<HttpResponse> DoCancellable(const HttpClient& client, const HttpRequest& request, CancelToken* token);

// Streams the answer's body to handlers (see HttpClient::Stream), bound to the token.
Result<int> StreamCancellable(const HttpClient& client, const HttpRequest& request,
                              const HttpClient::StreamHandlers& handlers, CancelToken* token);

// The key header of a provider call: "api-key" with the bare trimmed key for a MiMo
// base URL, "Authorization: Bearer <key>" otherwise. Sets it whatever the key.
void setProviderAPIKeyHeader(HttpHeaders& headers, const LLMProviderConfig& provider);

// The base URL trimmed, trailing "/" removed, the default endpoint when empty.
std::string normalizeBaseURLForOpenAI(std::string_view baseUrl);

// The text with every occurrence of the trimmed key replaced by its mask, for texts
// that echo what a provider answered (error texts, console traces): some services
// quote the key back in their error messages. Keys shorter than 8 bytes are left
// alone (too likely to match ordinary text).
std::string RedactKey(std::string_view text, std::string_view key);

// The first n bytes followed by "..." when the text is longer (cut at a byte count).
std::string CutBody(std::string_view body, std::size_t n);

// The part of a provider's answer body an error text quotes: the key masked first,
// then cut to n bytes, so a cut can never leave part of the key behind.
std::string QuotedBody(std::string_view body, std::size_t n, std::string_view key);

// One streamed chat-completions call (POST base + "/chat/completions"), as ask mode
// makes it: "Content-Type: application/json", the key header when the trimmed key is
// not empty, the 900-second client with the provider's proxy flag, the debug request
// line with `label`. With status 200-299 every line of the body (without "\n" or a
// trailing "\r"; blank lines included) goes to onLine as it arrives, which returns
// false to stop reading; a line longer than kMaxStreamLine is the error
// kStreamLineTooLong. With any other status the body is collected into `errorBody`
// instead and onLine is not called.
struct ChatStreamOutcome {
  int status = 0;
  std::string errorBody;  // only for a status outside 200-299
};
Result<ChatStreamOutcome> PostChatCompletionsStream(CancelToken* token, const LLMProviderConfig& provider,
                                                    const nlohmann::json& body, std::string_view label,
                                                    const std::function<bool(std::string_view line)>& onLine);

}  // namespace qmt
