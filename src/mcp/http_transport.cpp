#include "mcp/http_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/text.h"

namespace qmt::mcp {

using json = nlohmann::json;
using std::chrono::milliseconds;

// ---- SseReader ----

Result<bool> SseReader::Feed(std::string_view chunk, const std::function<bool(SseEvent event)>& onEvent) {
  size_t start = 0;
  if (skipLeadingLf_ && !chunk.empty()) {
    skipLeadingLf_ = false;
    if (chunk.front() == '\n') start = 1;
  }
  for (size_t i = start; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    std::string_view piece = chunk.substr(start, i - start);
    bool more;
    if (partial_.empty()) {
      auto r = line(piece, onEvent);
      if (!r) return r;
      more = *r;
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      auto r = line(whole, onEvent);
      if (!r) return r;
      more = *r;
    }
    if (c == '\r') {
      if (i + 1 < chunk.size()) {
        if (chunk[i + 1] == '\n') ++i;
      } else {
        skipLeadingLf_ = true;
      }
    }
    start = i + 1;
    if (!more) {
      // What follows belongs to events nobody reads any more.
      return false;
    }
  }
  partial_.append(chunk.substr(start));
  // A line may carry a field name and the event's whole data.
  if (partial_.size() > maxEventBytes_ + 64) {
    return Fail(Error::Invalid(fmt::format("server sent an event larger than {} bytes", maxEventBytes_)));
  }
  return true;
}

Result<bool> SseReader::line(std::string_view text, const std::function<bool(SseEvent event)>& onEvent) {
  if (text.empty()) {
    // The end of an event: its id becomes the last one seen even when it carries no
    // data (a server's first, empty event names the point to resume from).
    lastEventId_ = idBuffer_;
    if (!hasData_) {
      type_.clear();
      return true;
    }
    SseEvent event{std::exchange(type_, {}), std::exchange(data_, {}), lastEventId_};
    hasData_ = false;
    return onEvent(std::move(event));
  }
  if (text.front() == ':') return true;  // a comment (keep-alive)
  size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
    if (data_.size() > maxEventBytes_) {
      return Fail(Error::Invalid(fmt::format("server sent an event larger than {} bytes", maxEventBytes_)));
    }
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) idBuffer_ = value;
  } else if (field == "retry") {
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        value.size() <= 9) {
      retry_ = milliseconds(std::stoll(std::string(value)));
    }
  }
  return true;
}

void SseReader::Restart() {
  partial_.clear();
  skipLeadingLf_ = false;
  type_.clear();
  data_.clear();
  hasData_ = false;
  idBuffer_ = lastEventId_;
}

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kLastEventHeader = "Last-Event-ID";

// Messages waiting for onMessage; a reader that gets this far ahead of the client waits.
constexpr size_t kMaxQueuedMessages = 1024;
// The longest reconnection delay taken from a server.
constexpr milliseconds kLongestServerRetry{60000};
// A listening stream that stayed open this long counts as healthy even without events.
constexpr auto kHealthyStream = std::chrono::seconds(30);
// How far before its deadline an exchange that ended counts as timed out.
constexpr milliseconds kTimerSlack{50};
// The limit of the DELETE that ends a session on Close.
constexpr milliseconds kLongestDelete{5000};
// The limit of the listening stream's exchange: it is ended by Close, not by time.
constexpr auto kListeningLimit = std::chrono::hours(24);

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view contentType) {
  return ToLowerAscii(TrimSpaceView(contentType.substr(0, contentType.find(';'))));
}

// A session id may hold visible ASCII only (it is sent back as a header).
bool ValidSessionId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool IsRequest(const json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }

bool IsInitialize(const json& message) {
  auto one = [](const json& m) { return IsRequest(m) && m["method"] == "initialize"; };
  if (message.is_array()) return std::any_of(message.begin(), message.end(), one);
  return one(message);
}

// The ids of the requests in a message or batch: the answers a POST waits for.
std::vector<json> RequestIds(const json& message) {
  std::vector<json> ids;
  auto add = [&](const json& m) {
    if (IsRequest(m)) ids.push_back(m["id"]);
  };
  if (message.is_array()) {
    for (const auto& m : message) add(m);
  } else {
    add(message);
  }
  return ids;
}

// A token that fires when either of two tokens does (the caller's and the transport's
// own); null tokens never fire.
class LinkedToken {
 public:
  LinkedToken(CancelToken* a, CancelToken* b)
      : token_(CancelToken::Create()),
        a_(a, [t = token_.get(), a] { t->Cancel(a->Err().value_or(Error::Cancelled(kCancelledText))); }),
        b_(b, [t = token_.get(), b] { t->Cancel(b->Err().value_or(Error::Cancelled(kCancelledText))); }) {}
  CancelToken* get() const { return token_.get(); }
  Error error() const { return token_->Err().value_or(Error::Cancelled(kCancelledText)); }

 private:
  CancelTokenPtr token_;
  CancelCallbackGuard a_;
  CancelCallbackGuard b_;
};

// What one exchange brought: its status line and headers, a body or events.
struct Exchange {
  int status = 0;
  bool eventStream = false;
  std::string body;             // a body that is no event stream (bounded)
  std::optional<Error> failed;  // the exchange itself failed (refused, cut off, time-out)
  std::optional<Error> bad;     // what the server sent cannot be framed or is too large
  bool events = false;          // at least one event arrived
  bool satisfied = false;       // reading stopped: every awaited answer came
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(HttpTransportOptions options, ReconnectPolicy policy)
      : options_(std::move(options)), policy_(policy), closing_(CancelToken::Create()) {
    if (options_.requestTimeout <= milliseconds::zero()) options_.requestTimeout = milliseconds(60000);
    policy_.tries = std::max(policy_.tries, 1);
  }

  Status Start(Transport::Handlers handlers, CancelToken* token) {
    if (token && token->Cancelled()) return Fail(*token->Err());
    std::string scheme = ToLowerAscii(options_.url.substr(0, options_.url.find(':')));
    if (options_.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
      return Fail(Error::Invalid("MCP server URL must be an http or https URL"));
    }
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::Cancelled("MCP transport is closed"));
    if (started_) return {};
    started_ = true;
    handlers_ = std::move(handlers);
    dispatcher_ = std::thread([self = shared_from_this()] { self->dispatch(); });
    dispatcherId_ = dispatcher_.get_id();
    return {};
  }

  Status Send(const json& message, Clock::time_point deadline, CancelToken* token) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error::Cancelled("MCP transport is closed"));
      if (!started_) return Fail(Error::Invalid("MCP transport is not started"));
    }
    LinkedToken stop(token, closing_.get());
    const bool initialize = IsInitialize(message);
    if (initialize) {
      // A new handshake starts a new session.
      std::lock_guard lock(mu_);
      sessionId_.clear();
      protocolVersion_.clear();
    }
    std::vector<json> pending = RequestIds(message);
    // Text that is no valid UTF-8 is replaced, not thrown about.
    HttpRequest request{"POST", options_.url, headers(true, {}),
                        message.dump(-1, ' ', false, json::error_handler_t::replace)};
    const bool hadSession = !HeaderValue(request.headers, kSessionHeader).empty();

    SseReader sse(options_.maxMessageBytes);
    Exchange ex = perform(request, sse, &pending, deadline, stop.get(), initialize);
    if (stop.get()->Cancelled()) return Fail(stop.error());
    if (ex.bad) return Fail(*ex.bad);
    if (ex.status == 0) return Fail(failure(ex, deadline));
    if (ex.status == 404 && hadSession) return Fail(sessionEnded());
    if (ex.status == 202) return {};
    if (ex.status < 200 || ex.status > 299) return Fail(httpError("POST", ex));
    if (!ex.eventStream) {
      if (ex.failed) return Fail(failure(ex, deadline));
      return deliverBody(ex.body, pending, stop.get());
    }
    if (pending.empty() || ex.satisfied) return {};
    return resume(sse, pending, deadline, stop);
  }

  void Negotiated(const std::string& protocolVersion) {
    std::thread finished;
    {
      std::lock_guard lock(mu_);
      protocolVersion_ = protocolVersion;
      if (closed_ || !started_ || listening_) return;
      listening_ = true;
      finished = std::move(listener_);
    }
    // A stream of an earlier session that has ended already.
    joinUnlessSelf(finished);
    std::lock_guard lock(mu_);
    if (closed_) return;
    listener_ = std::thread([self = shared_from_this()] { self->listen(); });
  }

  void Close() {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      session = sessionId_;
    }
    closing_->Cancel(Error::Cancelled("MCP transport closed"));
    queueCv_.notify_all();
    joinUnlessSelf(listener_);
    if (!session.empty()) {
      // Tells the server the session is over; a server that does not allow it (405)
      // or cannot be reached changes nothing here.
      HttpRequest request{"DELETE", options_.url, headers(false, {}), {}};
      HttpClient(std::min(options_.requestTimeout, kLongestDelete), options_.proxy).Do(request);
    }
    joinUnlessSelf(dispatcher_);
  }

 private:
  // The request headers: the configured ones, then the transport's own (which replace
  // configured ones of the same name).
  HttpHeaders headers(bool post, std::string_view lastEventId) {
    HttpHeaders out;
    for (const auto& [name, value] : options_.headers) {
      bool own = EqualFoldAscii(name, "Accept") || EqualFoldAscii(name, "Content-Type") ||
                 EqualFoldAscii(name, kSessionHeader) || EqualFoldAscii(name, kVersionHeader) ||
                 EqualFoldAscii(name, kLastEventHeader);
      if (!own) out.emplace_back(name, value);
    }
    if (post) {
      out.emplace_back("Accept", "application/json, text/event-stream");
      out.emplace_back("Content-Type", "application/json");
    } else {
      out.emplace_back("Accept", "text/event-stream");
    }
    {
      std::lock_guard lock(mu_);
      if (!sessionId_.empty()) out.emplace_back(std::string(kSessionHeader), sessionId_);
      if (!protocolVersion_.empty()) out.emplace_back(std::string(kVersionHeader), protocolVersion_);
    }
    if (!lastEventId.empty()) out.emplace_back(std::string(kLastEventHeader), std::string(lastEventId));
    return out;
  }

  // One exchange, read as it arrives: an event stream goes through `sse` (its messages
  // delivered, awaited answers struck off `pending`, reading stopped once none is left);
  // any other body is kept, up to the message limit. With `takeSession` (the answer to
  // initialize) the session id is taken from the headers, before any message of the
  // answer reaches the client, whose next request must carry it.
  Exchange perform(const HttpRequest& request, SseReader& sse, std::vector<json>* pending,
                   Clock::time_point deadline, CancelToken* stop, bool takeSession = false) {
    Exchange ex;
    auto limit = std::chrono::ceil<milliseconds>(std::min<Clock::duration>(deadline - Clock::now(), kListeningLimit));
    if (limit <= milliseconds::zero()) {
      ex.failed = Error::Timeout("MCP request timed out");
      return ex;
    }
    HttpClient::StreamHandlers handlers;
    handlers.onHeaders = [&](int status, const HttpHeaders& headers) {
      ex.status = status;
      ex.eventStream = MediaType(HeaderValue(headers, "Content-Type")) == "text/event-stream";
      std::string session = HeaderValue(headers, kSessionHeader);
      if (takeSession && status >= 200 && status <= 299 && !session.empty()) {
        if (!ValidSessionId(session)) {
          ex.bad = Error::Invalid("MCP server sent an invalid session id");
          return;
        }
        std::lock_guard lock(mu_);
        sessionId_ = std::move(session);
      }
    };
    handlers.onData = [&](std::string_view chunk) {
      if (ex.bad) return false;
      if (!ex.eventStream || ex.status < 200 || ex.status > 299) {
        if (ex.body.size() + chunk.size() > options_.maxMessageBytes) {
          ex.bad = Error::Invalid(fmt::format("MCP server sent an answer larger than {} bytes", options_.maxMessageBytes));
          return false;
        }
        ex.body.append(chunk);
        return true;
      }
      auto more = sse.Feed(chunk, [&](SseEvent event) {
        ex.events = true;
        // Other event types are no MCP messages; an event without data (a server's
        // first event, which only names the point to resume from) carries none.
        if (!event.type.empty() && event.type != "message") return true;
        if (TrimSpaceView(event.data).empty()) return true;
        auto parsed = json::parse(event.data, nullptr, false);
        if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
          ex.bad = Error::Invalid("MCP server sent an event that is not a JSON-RPC message");
          return false;
        }
        if (!deliver(std::move(parsed), pending, stop)) return false;
        if (pending && pending->empty()) {
          ex.satisfied = true;
          return false;
        }
        return true;
      });
      if (!more) {
        ex.bad = more.error();
        return false;
      }
      // A POST that carried no request awaits nothing: what its stream brought at once
      // is taken, and it is not waited on further.
      if (*more && pending && pending->empty()) ex.satisfied = true;
      return *more && !ex.satisfied;
    };
    auto result = HttpClient(limit, options_.proxy).Stream(request, handlers, stop);
    if (!result) {
      ex.failed = result.error();
    } else if (ex.status == 0) {
      ex.status = *result;
    }
    return ex;
  }

  // A JSON answer: one message or a batch, each delivered.
  Status deliverBody(const std::string& body, std::vector<json>& pending, CancelToken* stop) {
    if (TrimSpaceView(body).empty()) return {};
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
      return Fail(Error::Invalid("MCP server answered with a body that is not a JSON-RPC message"));
    }
    if (!deliver(std::move(parsed), &pending, stop)) return Fail(Error::Cancelled("MCP transport closed"));
    return {};
  }

  // Continues an answer stream that dropped before its answers came: GET with the last
  // event id, after the delay the server asked for, until the answers are in.
  Status resume(SseReader& sse, std::vector<json>& pending, Clock::time_point deadline, LinkedToken& stop) {
    int failures = 0;
    std::optional<Error> last;
    while (!pending.empty()) {
      if (sse.lastEventId().empty()) {
        return Fail(Error("MCP server's answer stream ended before the answer came"));
      }
      if (failures >= policy_.tries) {
        return Fail(Error::Wrap("MCP server's answer stream could not be resumed: ",
                                last.value_or(Error("no more tries"))));
      }
      if (!pause(delay(sse, failures), deadline, stop.get())) {
        if (stop.get()->Cancelled()) return Fail(stop.error());
        return Fail(Error::Timeout("MCP request timed out"));
      }
      sse.Restart();
      log(fmt::format("MCP answer stream dropped; resuming from event {}", sse.lastEventId().substr(0, 80)));
      HttpRequest request{"GET", options_.url, headers(false, sse.lastEventId()), {}};
      const bool hadSession = !HeaderValue(request.headers, kSessionHeader).empty();
      Exchange ex = perform(request, sse, &pending, deadline, stop.get());
      if (stop.get()->Cancelled()) return Fail(stop.error());
      if (ex.bad) return Fail(*ex.bad);
      if (ex.satisfied) return {};
      if (ex.status == 404 && hadSession) return Fail(sessionEnded());
      if (ex.status == 405) return Fail(Error("MCP server cannot resume a stream (HTTP 405)"));
      if (deadline - Clock::now() <= kTimerSlack) return Fail(Error::Timeout("MCP request timed out"));
      if (ex.status == 200 && ex.eventStream && ex.events) {
        failures = 0;
      } else {
        ++failures;
        last = ex.status == 0 || (ex.status == 200 && ex.eventStream) ? failure(ex, deadline)
                                                                      : httpError("GET", ex);
      }
    }
    return {};
  }

  // The listening stream: open, read, and reopen after the server's delay when it
  // drops, until Close. 405: the server offers none.
  void listen() {
    SseReader sse(options_.maxMessageBytes);
    int failures = 0;
    std::optional<Error> last;
    const auto forever = [] { return Clock::now() + kListeningLimit; };
    for (;;) {
      sse.Restart();
      HttpRequest request{"GET", options_.url, headers(false, sse.lastEventId()), {}};
      const bool hadSession = !HeaderValue(request.headers, kSessionHeader).empty();
      const auto opened = Clock::now();
      Exchange ex = perform(request, sse, nullptr, forever(), closing_.get());
      if (closing_->Cancelled()) return;
      if (ex.bad) return lost(*ex.bad);
      if (ex.status == 405) return endListening();
      if (ex.status == 404 && hadSession) return lost(sessionEnded());
      const bool opened200 = ex.status == 200 && ex.eventStream;
      if (opened200 && (ex.events || Clock::now() - opened >= kHealthyStream)) {
        failures = 0;
      } else {
        ++failures;
        last = ex.status == 0 || opened200 ? failure(ex, forever()) : httpError("GET", ex);
        if (failures >= policy_.tries) {
          return lost(Error::Wrap("MCP server's listening stream was lost: ", *last));
        }
      }
      log(fmt::format("MCP listening stream ended; reconnecting{}",
                      sse.lastEventId().empty() ? "" : " from event " + sse.lastEventId().substr(0, 80)));
      if (!pause(delay(sse, failures), forever(), closing_.get())) return;
    }
  }

  void endListening() {
    std::lock_guard lock(mu_);
    listening_ = false;
  }

  // The listening stream is lost for good: the client hears it once.
  void lost(Error why) {
    std::function<void(Error)> onClosed;
    {
      std::lock_guard lock(mu_);
      listening_ = false;
      if (closed_ || closedReported_) return;
      closedReported_ = true;
      onClosed = handlers_.onClosed;
    }
    if (onClosed) onClosed(scrub(std::move(why)));
  }

  void log(std::string line) {
    std::function<void(std::string)> onLog;
    {
      std::lock_guard lock(mu_);
      onLog = handlers_.onLog;
    }
    if (onLog) onLog(std::move(line));
  }

  // The wait before a reconnection: the server's "retry:", or the back-off for this try.
  milliseconds delay(const SseReader& sse, int failures) const {
    if (auto asked = sse.retry()) return std::min(*asked, kLongestServerRetry);
    milliseconds d = policy_.first;
    for (int i = 0; i < failures && d < policy_.longest; ++i) d *= 2;
    return std::min(d, policy_.longest);
  }

  // Waits `d`; false when the token fired or the deadline came first.
  static bool pause(milliseconds d, Clock::time_point deadline, CancelToken* stop) {
    if (deadline - Clock::now() <= d) return false;
    return !stop->WaitFor(d);
  }

  // Hands messages to the dispatcher, striking answers off `pending`; false when the
  // token fired while the queue was full.
  bool deliver(json message, std::vector<json>* pending, CancelToken* stop) {
    std::vector<json> messages;
    if (message.is_array()) {
      for (auto& m : message) messages.push_back(std::move(m));
    } else {
      messages.push_back(std::move(message));
    }
    for (auto& m : messages) {
      if (pending && m.is_object() && !m.contains("method") && m.contains("id")) {
        std::erase(*pending, m["id"]);
      }
      if (!enqueue(std::move(m), stop)) return false;
    }
    return true;
  }

  bool enqueue(json message, CancelToken* stop) {
    CancelCallbackGuard wake(stop, [this] {
      std::lock_guard lock(mu_);
      queueCv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The dispatcher itself (a client sending from onMessage) never waits for itself.
    if (std::this_thread::get_id() != dispatcherId_) {
      queueCv_.wait(lock, [&] { return queue_.size() < kMaxQueuedMessages || stop->Cancelled() || closed_; });
    }
    if (stop->Cancelled() || closed_) return false;
    queue_.push_back(std::move(message));
    queueCv_.notify_all();
    return true;
  }

  // The transport's own thread that calls onMessage, one message at a time, in order.
  void dispatch() {
    for (;;) {
      json message;
      std::function<void(json)> onMessage;
      {
        std::unique_lock lock(mu_);
        queueCv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (closed_) return;
        message = std::move(queue_.front());
        queue_.pop_front();
        onMessage = handlers_.onMessage;
        queueCv_.notify_all();
      }
      if (onMessage) onMessage(std::move(message));
    }
  }

  Error sessionEnded() {
    std::lock_guard lock(mu_);
    sessionId_.clear();
    return Error::Unavailable("MCP server ended the session (HTTP 404)");
  }

  // The exchange's own failure: the deadline when it passed (curl's timer may end a
  // hair before the clock says so), else what curl said.
  Error failure(const Exchange& ex, Clock::time_point deadline) const {
    if (deadline - Clock::now() <= kTimerSlack) return Error::Timeout("MCP request timed out");
    if (ex.failed) return scrub(*ex.failed);
    return Error("MCP server's stream ended early");
  }

  Error httpError(std::string_view method, const Exchange& ex) const {
    std::string text = fmt::format("MCP server answered {} with HTTP {}", method, ex.status);
    // A JSON-RPC error in the body says why.
    auto body = json::parse(ex.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_object() &&
        body["error"].contains("message") && body["error"]["message"].is_string()) {
      text += ": " + body["error"]["message"].get<std::string>().substr(0, 300);
    }
    return scrub(Error(std::move(text)));
  }

  // The error with every configured header value masked (a server may echo them).
  Error scrub(Error e) const {
    std::string text = e.message();
    bool changed = false;
    for (const auto& [name, value] : options_.headers) {
      if (value.size() < 4) continue;
      const std::string mask = MaskSecret(value);
      for (size_t at = 0; (at = text.find(value, at)) != std::string::npos; at += mask.size()) {
        text.replace(at, value.size(), mask);
        changed = true;
      }
    }
    if (!changed) return e;
    return Error(std::move(text), e.code());
  }

  static void joinUnlessSelf(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Close from inside a callback: the thread ends when it returns
    } else {
      t.join();
    }
  }

  HttpTransportOptions options_;
  ReconnectPolicy policy_;
  const CancelTokenPtr closing_;  // fired by Close: ends every exchange and wait

  std::mutex mu_;
  std::condition_variable queueCv_;  // queue_ changed, or closed_
  Transport::Handlers handlers_;     // guarded by mu_
  std::string sessionId_;            // guarded by mu_
  std::string protocolVersion_;      // guarded by mu_
  std::deque<json> queue_;           // guarded by mu_
  bool started_ = false;             // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool closedReported_ = false;      // guarded by mu_
  bool listening_ = false;           // guarded by mu_
  std::thread::id dispatcherId_;      // guarded by mu_
  std::thread dispatcher_;
  std::thread listener_;
};

// The Transport a client holds; the connection lives on while a thread of its own
// still runs (Close called from inside a callback).
class HttpTransport final : public Transport {
 public:
  HttpTransport(HttpTransportOptions options, ReconnectPolicy policy)
      : connection_(std::make_shared<HttpConnection>(std::move(options), policy)) {}
  ~HttpTransport() override { connection_->Close(); }

  Status Start(Handlers handlers, CancelToken* token) override {
    return connection_->Start(std::move(handlers), token);
  }
  Status Send(const json& message, Clock::time_point deadline, CancelToken* token) override {
    return connection_->Send(message, deadline, token);
  }
  void Negotiated(const std::string& protocolVersion) override { connection_->Negotiated(protocolVersion); }
  void Close() override { connection_->Close(); }

 private:
  std::shared_ptr<HttpConnection> connection_;
};

}  // namespace

std::unique_ptr<Transport> MakeHttpTransport(HttpTransportOptions options, ReconnectPolicy policy) {
  return std::make_unique<HttpTransport>(std::move(options), policy);
}

std::unique_ptr<Transport> MakeHttpTransport(HttpTransportOptions options) {
  return MakeHttpTransport(std::move(options), ReconnectPolicy{});
}

}  // namespace qmt::mcp
