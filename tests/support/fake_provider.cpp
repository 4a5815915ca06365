/*
 * Runs a scripted HTTP/1.1 server on blocking Boost.Asio sockets and builds the answers it plays
 * back. One thread accepts connections and gives each its own thread, which loops over read,
 * record, pick an answer and write. Scripts, recorded requests and the stop flag sit behind mu_,
 * with cv_ waking those who wait on them, while the connection table has its own lock, connMu. The
 * builders in the fake namespace only fill in a FakeResponse, and its fields decide how the
 * serving loop sends it. Destruction sets the stop flag first, then unblocks the sockets, then
 * joins the threads.
 */
#include "fake_provider.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qmt::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which header bytes above 127 could give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// 64u << 20 is 67,108,864 bytes (64 MiB). It replaces Beast's much smaller default limit for
// requests; a larger body makes the read fail, so that request is neither recorded nor answered.
constexpr std::size_t kMaxRequestBody = 64u << 20;

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return headers.count(lower(name)) > 0;
}

// Parsing with exceptions off means a bad body does not throw; callers can test the result with
// is_discarded().
json RecordedRequest::Json() const { return json::parse(body, nullptr, false); }

// Keeps the Boost types out of the header. The io_context is never run: the sockets only need it
// to exist, since accepts, reads and writes here are blocking calls. It is declared before the
// acceptor, which is built from it.
struct FakeProvider::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex connMu;
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
  };
  std::map<std::uint64_t, Connection> live;  // guarded by connMu
  std::vector<std::uint64_t> finished;       // guarded by connMu: ended, not yet joined
  std::uint64_t nextId = 0;                  // guarded by connMu

  // Joins the threads of connections that have ended. REQUIRES: connMu held.
  void reapFinished() {
    for (auto id : finished) {
      auto it = live.find(id);
      if (it == live.end()) continue;
      // Joining with connMu held cannot deadlock: a thread adds its id as its last step under that
      // lock, so by now it no longer needs it.
      if (it->second.thread.joinable()) it->second.thread.join();
      live.erase(it);
    }
    finished.clear();
  }
};

// FakeProvider names this struct as a friend, so its static functions can use the private lock,
// flag and script while the socket type stays out of the header.
struct FakeProviderAccess {
  static void serve(FakeProvider* self, std::shared_ptr<tcp::socket> sock);
  static bool waitOrStop(FakeProvider* self, std::chrono::milliseconds d);
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<FakeProvider>> FakeProvider::Start() {
  std::unique_ptr<FakeProvider> fp(new FakeProvider());
  boost::system::error_code ec;
  auto& acc = fp->impl_->acceptor;
  // Port 0 lets the system choose a free port; the real number is read back from the acceptor once
  // it listens.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("fake provider: cannot listen on loopback: " + ec.message());
  fp->port_ = acc.local_endpoint().port();
  // The threads keep this raw pointer. It stays valid when the unique_ptr is returned, because the
  // object itself does not move, and the destructor joins the threads before the members go away.
  FakeProvider* self = fp.get();
  fp->impl_->acceptThread = std::thread([self] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(self->impl_->io);
      boost::system::error_code aec;
      self->impl_->acceptor.accept(*sock, aec);
      {
        std::lock_guard lock(self->mu_);
        // Checked before the accept error, because stopping shows up here as a failed accept. The
        // flag is set before the socket is shut down, so the loop is sure to see it.
        if (self->stopping_) return;
        if (!aec) ++self->connections_;
      }
      if (aec) {
        if (aec == net::error::operation_aborted || aec == net::error::bad_descriptor) return;
        continue;
      }
      Impl& impl = *self->impl_;
      // Held until the new thread is stored in its entry. A connection that ends at once has to
      // wait for this lock before it reports its id, so an id in finished has its thread in place.
      std::lock_guard lock(impl.connMu);
      // Ended threads are collected only when another connection arrives; those left over are
      // joined by the destructor.
      impl.reapFinished();
      const std::uint64_t id = ++impl.nextId;
      auto& conn = impl.live[id];
      conn.socket = sock;
      conn.thread = std::thread([self, sock, id] {
        FakeProviderAccess::serve(self, sock);
        // Closed under connMu so the destructor never shuts down a closed descriptor.
        std::lock_guard done(self->impl_->connMu);
        boost::system::error_code ec;
        sock->close(ec);
        self->impl_->finished.push_back(id);
      });
    }
  });
  return fp;
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a waiter cannot test the flag, miss the change and then sleep through
    // the notify.
    stopping_ = true;
  }
  cv_.notify_all();
  boost::system::error_code ec;
  // Wake the blocking accept: shutdown of the listening socket makes accept fail.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  // The accept thread must be gone before the table is walked, or it could add a connection that
  // is never shut down. It is not joinable when Start failed before creating it.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // The threads are moved out and joined after connMu is released, because each one takes connMu
  // to close its socket; joining under the lock would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->connMu);
    for (auto& [id, c] : impl_->live) {
      // Makes a read or write blocked on this socket return, so its thread can finish.
      c.socket->shutdown(tcp::socket::shutdown_both, ec);
      threads.push_back(std::move(c.thread));
    }
    impl_->live.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string FakeProvider::BaseURL() const { return URL("/v1"); }

std::string FakeProvider::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeProvider::Enqueue(const std::string& path, FakeResponse response) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(response));
}

void FakeProvider::SetDefault(const std::string& path, FakeResponse response) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(response);
}

std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller's list does not change while more requests arrive.
  return requests_;
}

std::size_t FakeProvider::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t FakeProvider::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeProvider::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts requests since the last Reset and returns at once when enough are already there.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The connection count and the port are kept, and an answer already taken by a connection is still
// sent.
void FakeProvider::Reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
  queued_.clear();
  defaults_.clear();
}

// With A and B queued and default D, four requests get A, B, D, D; without a default the last two
// get the 404. Queued answers are moved out under the lock, so two connections cannot receive the
// same one, while a default is copied and stays in place.
FakeResponse FakeProvider::nextResponse(const std::string& path) {
  std::lock_guard lock(mu_);
  auto q = queued_.find(path);
  if (q != queued_.end() && !q->second.empty()) {
    FakeResponse r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  auto d = defaults_.find(path);
  if (d != defaults_.end()) return d->second;
  return fake::ErrorAnswer(404, "fake provider: nothing scripted for " + path, "not_found");
}

void FakeProvider::record(RecordedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  // Wakes all waiters because cv_ also serves delays and held answers, whose conditions differ.
  cv_.notify_all();
}

// Waits for d or until the server stops; false when it stops.
bool FakeProviderAccess::waitOrStop(FakeProvider* self, std::chrono::milliseconds d) {
  std::unique_lock lock(self->mu_);
  // A zero delay does not sleep but still reports a stop.
  if (d.count() <= 0) return !self->stopping_;
  return !self->cv_.wait_for(lock, d, [&] { return self->stopping_; });
}

// Serves one connection until the client leaves, an error occurs, the server stops or an answer
// requires closing. Returning is enough to end it: the calling thread then closes the socket and
// reports the id.
void FakeProviderAccess::serve(FakeProvider* self, std::shared_ptr<tcp::socket> sock) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round must find here.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    http::read(*sock, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // Without a '?' find gives npos and substr keeps the whole target.
    rec.path = rec.target.substr(0, rec.target.find('?'));
    // A repeated header name keeps only its last value.
    for (const auto& f : req) rec.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    rec.body = req.body();
    std::string path = rec.path;
    // A proxy forwards the absolute form "http://host:port/path"; route by its path.
    if (path.rfind("http://", 0) == 0) {
      auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
      rec.path = path;
    }
    const bool http10 = req.version() == 10;
    const bool keepAlive = req.keep_alive() && !http10;
    // Recorded before the answer is chosen, so WaitForRequests sees a request whose answer is
    // delayed or held. rec is moved from here, which is why path is a separate copy.
    self->record(std::move(rec));

    FakeResponse r = self->nextResponse(path);
    if (r.hold) {
      // Nothing is sent until the server stops or the client goes away; the watcher's
      // read returns when the peer closes (or when the destructor shuts the socket).
      auto peerGone = std::make_shared<bool>(false);  // guarded by self->mu_
      // The wait on cv_ cannot notice a closing socket, so a second thread blocks in a read and
      // turns its return into a notification.
      std::thread watcher([self, sock, peerGone] {
        char c;
        boost::system::error_code rec;
        sock->read_some(net::buffer(&c, 1), rec);
        {
          std::lock_guard lock(self->mu_);
          *peerGone = true;
        }
        self->cv_.notify_all();
      });
      {
        std::unique_lock lock(self->mu_);
        self->cv_.wait(lock, [&] { return self->stopping_ || *peerGone; });
      }
      boost::system::error_code sec;
      // On a stop the watcher may still be blocked in its read; this shutdown ends that read so
      // the join can return.
      sock->shutdown(tcp::socket::shutdown_both, sec);
      watcher.join();
      return;
    }
    if (!waitOrStop(self, r.delay)) return;

    // When there are chunks, the body field is not sent.
    const bool streamed = !r.chunks.empty();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
    head += "Content-Type: " + r.contentType + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    // HTTP/1.0 has no chunked coding, so there the pieces go out bare and closing the connection
    // marks the end.
    const bool chunked = streamed && !http10;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!streamed) {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (!keepAlive || streamed) head += "Connection: close\r\n";
    head += "\r\n";
    net::write(*sock, net::buffer(head), ec);
    if (ec) return;
    if (!streamed) {
      net::write(*sock, net::buffer(r.body), ec);
      if (ec || !keepAlive) {
        sock->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      continue;
    }
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      // The pause falls between elements, not before the first; an empty element sends nothing but
      // still costs its pause.
      if (i > 0 && !waitOrStop(self, r.chunkDelay)) return;
      const std::string& c = r.chunks[i];
      // A chunk of size zero would end the body early.
      if (c.empty()) continue;
      if (chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        net::write(*sock, net::buffer(std::string(size) + c + "\r\n"), ec);
      } else {
        net::write(*sock, net::buffer(c), ec);
      }
      if (ec) return;
    }
    // Only reached for streamed answers; cutOff has no effect when chunks is empty.
    if (r.cutOff) {
      // Drop the connection without the closing chunk (a reset on close): the body is
      // incomplete. The close itself happens when serve returns.
      sock->set_option(net::socket_base::linger(true, 0), ec);
      return;
    }
    if (chunked) net::write(*sock, net::buffer(std::string("0\r\n\r\n")), ec);
    sock->shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
}

namespace fake {

namespace {

json usageJson(Usage u) {
  return {{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion},
          {"total_tokens", u.prompt + u.completion}};
}

// The id and creation time are fixed so that answers are the same on every run.
json envelope(const std::string& model, json message, const std::string& finish, Usage usage) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", model},
          {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
          {"usage", usageJson(usage)}};
}

}  // namespace

FakeResponse JsonAnswer(const json& body, int status) {
  FakeResponse r;
  r.status = status;
  // dump throws on strings that are not valid UTF-8; such bytes have to go through RawAnswer or
  // FileAnswer.
  r.body = body.dump();
  return r;
}

FakeResponse ChatAnswer(const std::string& content, const std::string& reasoning, Usage usage,
                        const std::string& model, const std::string& finishReason) {
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  return JsonAnswer(envelope(model, std::move(msg), finishReason, usage));
}

FakeResponse ToolCallAnswer(const std::vector<ToolCall>& calls, const std::string& content, Usage usage,
                            const std::string& model) {
  json tc = json::array();
  for (const auto& c : calls) {
    // arguments stays a string, so its quotes are escaped in the body: {"command":"ls"} is sent as
    // "{\"command\":\"ls\"}".
    tc.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  json msg = {{"role", "assistant"}, {"content", content}, {"tool_calls", std::move(tc)}};
  return JsonAnswer(envelope(model, std::move(msg), "tool_calls", usage));
}

FakeResponse StreamAnswer(const std::vector<json>& events, bool done, const std::string& model) {
  FakeResponse r;
  r.contentType = "text/event-stream";
  // Iterates by copy because the model name is added to events that lack one. Error events are
  // left as they are.
  for (json e : events) {
    if (e.is_object() && !e.contains("model") && !e.contains("error")) e["model"] = model;
    r.chunks.push_back("data: " + e.dump() + "\n\n");
  }
  if (done) r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Empty texts are left out, so Delta("") yields an empty delta object rather than empty strings.
json Delta(const std::string& content, const std::string& reasoning) {
  json delta = json::object();
  if (!content.empty()) delta["content"] = content;
  if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
}

json Finish(const std::string& reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}};
}

// The choices array is empty, so a reader must not assume that choices[0] exists in every event.
json UsageEvent(std::int64_t prompt, std::int64_t completion) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices", json::array()},
          {"usage", usageJson({prompt, completion})}};
}

json StreamError(const std::string& message, const std::string& code, const std::string& type) {
  json err = {{"message", message}};
  if (!code.empty()) err["code"] = code;
  if (!type.empty()) err["type"] = type;
  return {{"error", err}};
}

// With no chunks at all, the answer goes out as an empty body with Content-Length: 0.
FakeResponse RawStream(std::vector<std::string> chunks, bool cutOff) {
  FakeResponse r;
  r.contentType = "text/event-stream";
  r.chunks = std::move(chunks);
  r.cutOff = cutOff;
  return r;
}

FakeResponse SpeechAnswer(const std::string& base64Audio, const std::string& format) {
  json msg = {{"role", "assistant"}, {"content", ""}, {"audio", {{"id", "audio-fake"}, {"data", base64Audio}, {"format", format}}}};
  return JsonAnswer(envelope("fake-tts", std::move(msg), "stop", {5, 0}));
}

FakeResponse SpeechURLAnswer(const std::string& url, const std::string& format) {
  json msg = {{"role", "assistant"}, {"content", ""}, {"audio", {{"url", url}, {"format", format}}}};
  return JsonAnswer(envelope("fake-tts", std::move(msg), "stop", {5, 0}));
}

FakeResponse SpeechWithoutAudio() {
  return JsonAnswer(envelope("fake-tts", {{"role", "assistant"}, {"content", "no audio"}}, "stop", {5, 0}));
}

FakeResponse ImageAnswer(const std::vector<std::string>& urls, ImageForm form) {
  json parts = json::array();
  for (const auto& u : urls) {
    switch (form) {
      case ImageForm::kImageURLObject: parts.push_back({{"type", "image_url"}, {"image_url", {{"url", u}}}}); break;
      case ImageForm::kImageURLString: parts.push_back({{"type", "image_url"}, {"image_url", u}}); break;
      case ImageForm::kImageKey:
      case ImageForm::kDashScope: parts.push_back({{"type", "image"}, {"image", u}}); break;
      // Adds no parts, because this form is built separately below from the urls.
      case ImageForm::kDeepInJSON: break;
    }
  }
  if (form == ImageForm::kDashScope) {
    return JsonAnswer({{"request_id", "fake"},
                       {"output", {{"choices", json::array({{{"finish_reason", "stop"},
                                                             {"message", {{"role", "assistant"}, {"content", parts}}}}})}}},
                       {"usage", {{"image_count", urls.size()}}}});
  }
  if (form == ImageForm::kDeepInJSON) {
    // data is an array with one entry per url, each holding its url under result.file_url.
    json files = json::array();
    for (const auto& u : urls) files.push_back({{"result", {{"file_url", u}}}});
    return JsonAnswer({{"id", "fake"}, {"data", files}});
  }
  return JsonAnswer(envelope("fake-image", {{"role", "assistant"}, {"content", parts}}, "stop", {5, 0}));
}

FakeResponse DashScopeError(const std::string& code, const std::string& message, int status) {
  return JsonAnswer({{"request_id", "fake"}, {"code", code}, {"message", message}}, status);
}

FakeResponse ModelList(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
  return JsonAnswer({{"object", "list"}, {"data", data}});
}

FakeResponse ErrorAnswer(int status, const std::string& message, const std::string& type, const json& code) {
  return JsonAnswer({{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}, status);
}

FakeResponse RawAnswer(int status, const std::string& body, const std::string& contentType) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  r.contentType = contentType;
  return r;
}

FakeResponse FileAnswer(const std::string& bytes, const std::string& contentType) {
  return RawAnswer(200, bytes, contentType);
}

FakeResponse StreamedFile(std::vector<std::string> chunks, const std::string& contentType,
                          std::chrono::milliseconds chunkDelay, bool cutOff) {
  FakeResponse r;
  r.contentType = contentType;
  r.chunks = std::move(chunks);
  r.chunkDelay = chunkDelay;
  r.cutOff = cutOff;
  return r;
}

FakeResponse Redirect(const std::string& location, int status) {
  FakeResponse r = RawAnswer(status, "", "text/plain");
  r.headers.emplace_back("Location", location);
  return r;
}

// Replaces any delay already set on inner; the pause between chunks is unchanged.
FakeResponse Slow(FakeResponse inner, std::chrono::milliseconds delay) {
  inner.delay = delay;
  return inner;
}

FakeResponse Hold() {
  FakeResponse r;
  r.hold = true;
  return r;
}

}  // namespace fake

}  // namespace qmt::testing
