#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/http_trace.h"
#include "core/text.h"
#include "core/url.h"

namespace qmt {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

// State shared with curl's callbacks during one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::StreamHandlers* handlers = nullptr;
  HttpHeaders headers;
  bool headersDelivered = false;
  bool stoppedByCaller = false;

  int Status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }
  void DeliverHeaders() {
    if (headersDelivered) return;
    headersDelivered = true;
    if (handlers->onHeaders) handlers->onHeaders(Status(), headers);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (redirect, "100 Continue", a proxy's CONNECT answer) starts a
  // fresh header set.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->DeliverHeaders();
  if (t->handlers->onData && !t->handlers->onData(std::string_view(data, size * n))) {
    t->stoppedByCaller = true;
    return 0;  // aborts the transfer
  }
  return size * n;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

Result<std::optional<ProxySettings>> EffectiveProxy(const ProxyConfig& proxy) {
  std::string url = TrimSpace(proxy.url);
  if (url.empty()) return std::optional<ProxySettings>();
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(Error::Wrap("parse proxy url: ", parsed.error()));
  ProxySettings out;
  out.url = parsed->canonicalNoUserInfo;
  std::string user = TrimSpace(proxy.username);
  if (parsed->hasUserInfo) {
    out.username = parsed->user;
    out.password = parsed->password;
  } else if (!user.empty()) {
    out.username = user;
    out.password = proxy.password;
  }
  return std::optional<ProxySettings>(std::move(out));
}

HttpClient HTTPClient(std::chrono::milliseconds timeout, bool useProxy) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::seconds(30);
  std::optional<ProxySettings> proxy;
  if (useProxy) {
    if (auto p = EffectiveProxy(GetProxyConfig()); p && *p) proxy = std::move(*p);
  }
  return HttpClient(timeout, std::move(proxy));
}

Result<int> HttpClient::Stream(const HttpRequest& request, const StreamHandlers& handlers,
                               CancelToken* token) const {
  return Run(request, handlers, token);
}

Result<int> HttpClient::Run(const HttpRequest& request, const StreamHandlers& handlers,
                            CancelToken* token) const {
  GlobalInit();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return Fail("out of memory");
  Transfer t;
  t.easy = easy.get();
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A request that carries a credential header does not follow redirects: curl drops
  // only Authorization and Cookie on a redirect to another host, so a key sent as
  // "api-key" would otherwise reach whatever host the answer names.
  const bool carriesCredential = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return EqualsIgnoreCase(h.first, "Authorization") || EqualsIgnoreCase(h.first, "api-key") ||
           EqualsIgnoreCase(h.first, "x-api-key") || EqualsIgnoreCase(h.first, "Cookie");
  });
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, carriesCredential ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (proxy_) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_->url.c_str());
    // The configured proxy carries every request, whatever no_proxy says.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (!proxy_->username.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_->username.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_->password.c_str());
    }
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  const bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || sendsBody) {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistFree> headerList;
  bool hasExpect = false;
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "Expect")) hasExpect = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (!next) return Fail("out of memory");
    headerList.release();
    headerList.reset(next);
  }
  // No "Expect: 100-continue" round trip for large bodies: providers answer at once.
  if (!hasExpect && sendsBody) {
    curl_slist* next = curl_slist_append(headerList.get(), "Expect:");
    if (!next) return Fail("out of memory");
    headerList.release();
    headerList.reset(next);
  }
  if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());

  curl_multi_add_handle(multi.get(), c);
  struct Cleanup {
    CURLM* m;
    CURL* e;
    ~Cleanup() { curl_multi_remove_handle(m, e); }
  } cleanup{multi.get(), c};

  CancelCallbackGuard wakeOnCancel(token, [m = multi.get()] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    if (token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    // Wakes on socket activity, curl's own timers, or the token firing.
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
  }
  if (t.stoppedByCaller) return t.Status();
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Fail(fmt::format("{} \"{}\": {}", method, RedactURLUserInfo(request.url), detail));
  }
  t.DeliverHeaders();
  return t.Status();
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, CancelToken* token) const {
  HttpResponse response;
  HttpClient::StreamHandlers handlers;
  handlers.onHeaders = [&](int status, const HttpHeaders& headers) {
    response.status = status;
    response.headers = headers;
  };
  handlers.onData = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto status = Stream(request, handlers, token);
  if (!status) return Fail(status.error());
  response.status = *status;
  return response;
}

bool LineSplitter::Feed(std::string_view chunk, const std::function<bool(std::string_view line)>& onLine) {
  pending_.append(chunk);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl - start > maxLine_) {
      tooLong_ = true;
      return false;
    }
    std::string_view line(pending_.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!onLine(line)) {
      pending_.erase(0, nl + 1);
      return false;
    }
  }
  pending_.erase(0, start);
  if (pending_.size() > maxLine_) {
    tooLong_ = true;
    return false;
  }
  return true;
}

bool LineSplitter::Finish(const std::function<bool(std::string_view line)>& onLine) {
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  std::string_view line(last);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return onLine(line);
}

}  // namespace qmt
