/*
 * Speaks the Chrome DevTools protocol over a WebSocket or a pipe pair and matches replies to
 * callers by message id. Connect and ConnectPipe build a transport, and start() runs its
 * io_context on one thread that does the reading and writing; callers hand their text over by
 * posting to it. Call registers a waiting entry, sends, and sleeps on cv_ until onMessage stores
 * the reply, onClosed fails it, the token fires or the deadline passes. mu_ guards the waiting
 * calls, sessions, destroyed targets, event handler and close reason.
 */
#include "browser/cdp_client.h"

#include "browser/devtools_errors.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_parse.h"
#include "core/thread_entry.h"
#ifdef _WIN32
#include "platform/win32/win32_support.h"
#endif

namespace qmt::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// A full-page screenshot of a long page is the largest message Chrome sends.
constexpr std::size_t kMaxMessage = 512u << 20;
// Time for the closing handshake before the socket is simply closed.
constexpr std::chrono::seconds kCloseTimeout{3};

struct WsAddress {
  std::string host;
  std::string port;
  std::string path;
};

// Splits the address by hand: after the scheme, "host:9222/a/b" gives host "host", port "9222" and
// path "/a/b". Without a slash the path is "/". A port is required; no default is filled in.
Result<WsAddress> parseWsAddress(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return Fail("not a ws:// address");
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  WsAddress a;
  a.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // Searched from the right, because a bracketed IPv6 host contains colons of its own.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return Fail("address without a port");
  a.host = std::string(authority.substr(0, colon));
  a.port = std::string(authority.substr(colon + 1));
  // The resolver takes an IPv6 literal without its brackets.
  if (a.host.size() > 1 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

// Invalid UTF-8 in a string is replaced by U+FFFD; the default handling would throw from inside a
// call.
std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Message "Not allowed", code -32000 and data "x" become "Not allowed (-32000): x". The error code
// is derived from the bare message, before the additions.
Error protocolError(const json& error) {
  const std::string message = error.value("message", std::string("DevTools error"));
  std::string text = message;
  if (error.contains("code") && error["code"].is_number_integer()) {
    text += " (" + std::to_string(error["code"].get<int64_t>()) + ")";
  }
  if (error.contains("data") && error["data"].is_string()) text += ": " + error["data"].get<std::string>();
  return Error(text, ProtocolErrorCode(message));
}

// How messages travel, used only on the connection's thread once the client runs.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads messages until the connection ends, handing each to onMessage, then calls
  // onClosed once with the reason.
  virtual void read() = 0;
  virtual void write(std::string text) = 0;
  virtual void close() = 0;

  // Both must be set before read(), because the completion handlers call them without checking.
  std::function<void(std::string)> onMessage;
  std::function<void(const std::string&)> onClosed;
};

// A WebSocket to Chrome's browser endpoint: one text message per protocol message.
class WebSocketTransport : public Transport {
 public:
  explicit WebSocketTransport(asio::io_context& io) : ws(io) {}

  // Each completed read starts the next, so one read is pending at a time and messages arrive in
  // order. After an error no new read is started, which lets io.run() finish.
  void read() override {
    ws.async_read(readBuf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        onClosed(ec.message());
        return;
      }
      // The text is copied out and the buffer emptied before the next read, which would otherwise
      // append to the old message.
      std::string text = beast::buffers_to_string(readBuf.data());
      readBuf.consume(readBuf.size());
      onMessage(std::move(text));
      read();
    });
  }

  void write(std::string text) override {
    if (closing) return;
    writes.push_back(std::move(text));
    // A size of 1 means that no write was under way. Beast allows one async_write at a time, so
    // later texts wait until the completion handler reaches them.
    if (writes.size() == 1) writeFront();
  }

  void close() override {
    // A second async_close on the same stream is not allowed, and once closing has begun write()
    // drops its texts.
    if (closing) return;
    closing = true;
    ws.async_close(websocket::close_code::normal, [this](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
  }

  // Public because Connect performs the connection and the handshake on it directly.
  websocket::stream<beast::tcp_stream> ws;

 private:
  // The buffer refers to the front string without copying it, so that string stays queued until
  // its write has completed. Appending to a deque leaves references to its elements valid.
  void writeFront() {
    ws.async_write(asio::buffer(writes.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        // The read side notices the broken socket and fails every waiting call.
        writes.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        return;
      }
      writes.pop_front();
      if (!writes.empty()) writeFront();
    });
  }

  beast::flat_buffer readBuf;
  std::deque<std::string> writes;  // the front one is being written
  bool closing = false;
};

#ifdef _WIN32
// Overlapped pipe handles (the program's ends), through the io_context's completion port.
using PipeStream = asio::windows::stream_handle;
PipeStream::native_handle_type nativePipe(platform::UniqueFd fd) { return platform::win32::TakeHandle(std::move(fd)); }
#else
using PipeStream = asio::posix::stream_descriptor;
// Release gives up ownership, so the descriptor is closed once, by the stream.
PipeStream::native_handle_type nativePipe(platform::UniqueFd fd) { return fd.Release(); }
#endif

// The private pipe pair of a Chrome started with --remote-debugging-pipe: each
// protocol message is JSON text ended by a NUL byte, both ways.
class PipeTransport : public Transport {
 public:
  PipeTransport(asio::io_context& io, platform::UniqueFd toChrome, platform::UniqueFd fromChrome)
      : out(io, nativePipe(std::move(toChrome))), in(io, nativePipe(std::move(fromChrome))) {}

  void read() override {
    // The limit also bounds a message whose NUL never comes: once the buffer is full the read
    // fails and the connection ends.
    asio::async_read_until(in, asio::dynamic_buffer(readBuf, kMaxMessage), '\0',
                           [this](boost::system::error_code ec, std::size_t n) {
                             if (ec) {
                               shut();
                               onClosed(ec.message());
                               return;
                             }
                             // n counts the NUL, and the buffer may already hold the start of the
                             // next message. With "{}", NUL and "{" read, n is 3: the text is "{}"
                             // and "{" stays for the next read.
                             std::string text = readBuf.substr(0, n - 1);
                             readBuf.erase(0, n);
                             onMessage(std::move(text));
                             read();
                           });
  }

  void write(std::string text) override {
    if (closing) return;
    text.push_back('\0');
    writes.push_back(std::move(text));
    if (writes.size() == 1) writeFront();
  }

  // Closing our ends is the pipe's goodbye: Chrome ends the session (and itself).
  void close() override {
    closing = true;
    shut();
  }

 private:
  // Closing the read end cancels the pending read; its handler then reports the end through
  // onClosed. Repeated calls do no harm, as the errors are ignored.
  void shut() {
    boost::system::error_code ignored;
    out.close(ignored);
    in.close(ignored);
  }

  void writeFront() {
    asio::async_write(out, asio::buffer(writes.front()), [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        writes.clear();
        shut();  // the read side then fails every waiting call
        return;
      }
      writes.pop_front();
      if (!writes.empty()) writeFront();
    });
  }

  PipeStream out;
  PipeStream in;
  std::string readBuf;
  std::deque<std::string> writes;
  bool closing = false;
};

}  // namespace

// The order of the fields matters: the transport is destroyed first, while the io_context its
// streams belong to still exists.
struct CdpClient::Impl {
  asio::io_context io;
  std::unique_ptr<Transport> transport;
};

CdpClient::CdpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The callbacks are set before the first read, and that read is queued before the thread starts,
// since io.run() returns at once when it has no work. The raw pointer stays valid because the
// object does not move when its unique_ptr does, and the destructor joins the thread.
std::unique_ptr<CdpClient> CdpClient::start(std::unique_ptr<Impl> impl) {
  std::unique_ptr<CdpClient> client(new CdpClient(std::move(impl)));
  CdpClient* self = client.get();
  self->impl_->transport->onMessage = [self](std::string text) { self->onMessage(std::move(text)); };
  self->impl_->transport->onClosed = [self](const std::string& reason) { self->onClosed(reason); };
  self->impl_->transport->read();
  self->thread_ = std::thread([self] {
    // Chrome may end while a message is being written to its pipe.
    platform::BlockBrokenPipeSignalOnThisThread();
    RunGuardedLoop("DevTools 连接", [self] { self->impl_->io.run(); });
  });
  return client;
}

// Runs the asynchronous steps to their end on the caller's thread, so the lambdas may refer to
// local variables. The client's own thread starts later, in start().
Result<std::unique_ptr<CdpClient>> CdpClient::Connect(const std::string& wsUrl, std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& reason) {
    return Fail(Error::Unavailable("DevTools connect to " + wsUrl + " failed: " + reason));
  };
  auto address = parseWsAddress(wsUrl);
  if (!address) return fail(address.error().message());

  auto impl = std::make_unique<Impl>();
  auto owned = std::make_unique<WebSocketTransport>(impl->io);
  auto& ws = owned->ws;
  // Starts as an error, so success needs a completed handshake that overwrites it.
  beast::error_code result = asio::error::would_block;
  tcp::resolver resolver(impl->io);
  // One time limit spans the TCP connection and the upgrade together.
  ws.next_layer().expires_after(timeout);
  resolver.async_resolve(address->host, address->port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) {
      result = ec;
      return;
    }
    ws.next_layer().async_connect(found, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        result = ec2;
        return;
      }
      // No decorator: the upgrade request carries no Origin header.
      std::string host = address->host + ":" + address->port;
      ws.async_handshake(host, address->path, [&](beast::error_code ec3) { result = ec3; });
    });
  });
  impl->io.run();
  // Running out of work stopped the context; without the restart the client thread's run() would
  // return immediately.
  impl->io.restart();
  if (result) return fail(result.message());

  // The limit for connecting must go, or it would cut off the established connection when it
  // expired.
  ws.next_layer().expires_never();
  websocket::stream_base::timeout limits{};
  // Beast applies this limit to the closing handshake too, so a silent Chrome cannot hold up
  // Close(). Idle time is unlimited, as a browser may have nothing to say for long.
  limits.handshake_timeout = kCloseTimeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(kMaxMessage);
  ws.text(true);
  impl->transport = std::move(owned);
  return start(std::move(impl));
}

// Takes over both pipe ends. There is no handshake, so a dead pipe shows up later as a closed
// connection and not as an error here.
std::unique_ptr<CdpClient> CdpClient::ConnectPipe(platform::UniqueFd toChrome, platform::UniqueFd fromChrome) {
  auto impl = std::make_unique<Impl>();
  impl->transport = std::make_unique<PipeTransport>(impl->io, std::move(toChrome), std::move(fromChrome));
  return start(std::move(impl));
}

CdpClient::~CdpClient() { Close(); }

// Runs once, so the destructor may follow an explicit Close. It must not be called on the
// connection's thread, for instance from the event handler, because that thread would then join
// itself.
void CdpClient::Close() {
  std::call_once(closeOnce_, [this] {
    if (!thread_.joinable()) return;
    asio::post(impl_->io, [this] { impl_->transport->close(); });
    thread_.join();
    // Fails the calls still waiting; if the transport has already reported a reason, that one is
    // kept.
    onClosed("closed by the client");
  });
}

bool CdpClient::Closed() const {
  std::lock_guard lock(mu_);
  return closedReason_.has_value();
}

// Events use a copy taken under the lock, so the previous handler may still be running when this
// returns.
void CdpClient::SetEventHandler(CdpEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Both callers hold mu_, which keeps the ids unique across threads.
int64_t CdpClient::nextId() { return ++lastId_; }

void CdpClient::send(std::string text) {
  asio::post(impl_->io, [this, text = std::move(text)]() mutable { impl_->transport->write(std::move(text)); });
}

// Blocks until there is a reply, a close, a cancellation or the deadline. The entry is registered
// before the text is sent, so even an immediate reply finds it.
Result<json> CdpClient::Call(std::string_view method, json params, std::string_view sessionId,
                             Clock::time_point deadline, CancelToken* token) {
  auto waiting = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that adds the entry: a close in between would miss the entry and
    // leave the call waiting for its deadline.
    if (closedReason_) return Fail(Error::Unavailable("DevTools connection closed: " + *closedReason_));
    id = nextId();
    pending_[id] = waiting;
  }
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  send(dumpJson(message));

  // Notifying under mu_ keeps the wake-up from falling between the waiter's check of the token and
  // its going to sleep.
  CancelCallbackGuard wake(token, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_until(lock, deadline, [&] { return waiting->reply.has_value() || (token && token->Cancelled()); });
  // After this a late reply finds no entry and is ignored by onMessage.
  pending_.erase(id);
  // A reply that has arrived wins over a cancellation at the same moment. A closed connection also
  // comes as a reply, an error stored by onClosed.
  if (!waiting->reply && token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
  if (!answered) return Fail("DevTools call " + std::string(method) + " timed out");
  return std::move(*waiting->reply);
}

// Sends without registering an entry, so the reply is dropped by onMessage, an error included. On
// a closed connection the command is silently discarded.
void CdpClient::Post(std::string_view method, json params, std::string_view sessionId) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closedReason_) return;
    id = nextId();
  }
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  send(dumpJson(message));
}

// Reuses a known session of the target. The lock is released around Call, which takes mu_ itself.
// The "flatten" flag makes Chrome put the session id beside the message id, as Call does.
Result<std::string> CdpClient::AttachToTarget(const std::string& targetId, Clock::time_point deadline,
                                              CancelToken* token) {
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(targetId); it != sessions_.end()) return it->second;
  }
  auto reply = Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "", deadline, token);
  if (!reply) return std::unexpected(reply.error());
  std::string session = reply->value("sessionId", std::string());
  if (session.empty()) return Fail("Target.attachToTarget gave no session id");
  std::lock_guard lock(mu_);
  sessions_[targetId] = session;
  return session;
}

// Destroyed ids are remembered, so a target that went before this call returns true at once. A
// closed connection ends the wait early but gives false unless the event had been seen.
bool CdpClient::WaitTargetDestroyed(const std::string& targetId, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return destroyed_.contains(targetId) || closedReason_.has_value(); }) &&
         destroyed_.contains(targetId);
}

// Runs on the connection's thread. An integer id marks a reply, otherwise a method name marks an
// event; anything else is dropped and the connection goes on.
void CdpClient::onMessage(std::string text) {
  // Page content reaches these messages (evaluation results): parsed with the bound.
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return;
  json message = std::move(*parsed);
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;  // a posted command, or a call that timed out
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      it->second->reply = std::unexpected(protocolError(*error));
    } else {
      auto result = message.find("result");
      it->second->reply = result != message.end() ? std::move(*result) : json::object();
    }
    // All waiting calls share one condition variable, so each is woken and checks its own entry.
    cv_.notify_all();
    return;
  }

  std::string method = message.value("method", std::string());
  if (method.empty()) return;
  json params = message.contains("params") ? std::move(message["params"]) : json::object();
  std::string sessionId = message.value("sessionId", std::string());
  CdpEventHandler handler;
  {
    std::lock_guard lock(mu_);
    if (method == "Target.detachedFromTarget") {
      std::string gone = params.value("sessionId", std::string());
      // The event names the session, while the map is keyed by target, hence the search by value.
      // A later attach then asks Chrome for a new session.
      std::erase_if(sessions_, [&](const auto& entry) { return entry.second == gone; });
    } else if (method == "Target.targetDestroyed") {
      std::string target = params.value("targetId", std::string());
      sessions_.erase(target);
      destroyed_.insert(target);
      cv_.notify_all();
    }
    handler = handler_;
  }
  // Called without the lock, so the handler may use Post or SetEventHandler. A Call from here
  // would block the thread that has to read its reply and could not succeed.
  if (handler) handler(method, params, sessionId);
}

void CdpClient::onClosed(const std::string& reason) {
  std::lock_guard lock(mu_);
  // The first reason stays; Close() reports its own after the transport may already have done so.
  if (closedReason_) return;
  closedReason_ = reason;
  for (auto& [id, waiting] : pending_) {
    // A reply that came just before the end is kept for its caller. Entries stay in the map, as
    // each Call erases its own.
    if (!waiting->reply) waiting->reply = std::unexpected(Error::Unavailable("DevTools connection closed: " + reason));
  }
  sessions_.clear();
  cv_.notify_all();
}

}  // namespace qmt::browser
