#pragma once
// Outbound HTTP on libcurl: the clients for calls to model providers and downloads.
//
// A client is a small value (time-out + proxy choice); every request uses its own curl
// handle, so clients and requests are safe from any thread. The time-out covers the
// whole exchange, body included.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"

namespace qmt {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // e.g. {"Authorization", "Bearer ..."}, {"Content-Type", ...}
  std::string body;     // sent when not empty, or always for POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // First header with this name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// The proxy a client sends through: URL without user information, and credentials.
struct ProxySettings {
  std::string url;
  std::string username;
  std::string password;
};

// The configured proxy: empty URL -> none; a URL that does not parse -> error; the
// URL's own user information wins over the configured user name, otherwise the trimmed
// user name and the stored (decrypted, untrimmed) password are used.
Result<std::optional<ProxySettings>> EffectiveProxy(const ProxyConfig& proxy);

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds timeout, std::optional<ProxySettings> proxy)
      : timeout_(timeout), proxy_(std::move(proxy)) {}

  // The whole response. Transport errors (refused, time-out, TLS) are errors; any
  // HTTP status is a response. A request ends at once when `token` fires (a null token
  // never fires); the error is then the token's reason (kCancelledText unless given).
  Result<HttpResponse> Do(const HttpRequest& request, CancelToken* token = nullptr) const;

  // Streams the body: `onHeaders` (optional) once with status and headers before the
  // first chunk, `onData` for every chunk as it arrives (return false to stop reading;
  // the call then returns the status without error). Returns the HTTP status.
  struct StreamHandlers {
    std::function<void(int status, const HttpHeaders& headers)> onHeaders;
    std::function<bool(std::string_view chunk)> onData;
  };
  Result<int> Stream(const HttpRequest& request, const StreamHandlers& handlers,
                     CancelToken* token = nullptr) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::optional<ProxySettings>& proxy() const { return proxy_; }

 private:
  std::chrono::milliseconds timeout_;
  Result<int> Run(const HttpRequest& request, const StreamHandlers& handlers, CancelToken* token) const;

  std::optional<ProxySettings> proxy_;  // none: curl's default (proxy environment variables)
};

// The factory: a time-out of 0 or less becomes 30 s; with useProxy and a configured
// proxy that parses, every request goes through it (a bad proxy URL is ignored).
// Model calls use 900 s, model listing 30 s.
HttpClient HTTPClient(std::chrono::milliseconds timeout, bool useProxy);

// Splits a byte stream into lines (for Server-Sent Events): Feed chunks as they arrive;
// each complete line (without "\n" and a trailing "\r") is passed to the callback.
class LineSplitter {
 public:
  // A line (or an unfinished rest) longer than maxLine bytes ends the splitting.
  explicit LineSplitter(size_t maxLine = std::string::npos) : maxLine_(maxLine) {}

  // Returns false when the callback asked to stop or a line was too long.
  bool Feed(std::string_view chunk, const std::function<bool(std::string_view line)>& onLine);
  // The last line when the stream did not end with a line break.
  bool Finish(const std::function<bool(std::string_view line)>& onLine);
  // True once Feed met a line longer than maxLine.
  bool tooLong() const { return tooLong_; }

 private:
  size_t maxLine_;
  bool tooLong_ = false;
  std::string pending_;
};

}  // namespace qmt
