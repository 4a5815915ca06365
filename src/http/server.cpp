#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/bot_registry.h"
#include "http/api_mcp.h"
#include "agent/runbook_replay.h"
#include "core/console.h"
#include "core/database.h"
#include "core/text.h"
#include "core/thread_entry.h"
#include "http/body_budget.h"
#include "http/routes.h"
#include "http/spa.h"
#include "http/static_files.h"
#include "http/worker_pool.h"

namespace qmt::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kStreamWriteTimeout = 60s;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFileChunk = 256 * 1024;
// The loop only parses, routes and moves bytes, so a few threads carry every
// connection; more would only contend for the same sockets' wake-ups.
constexpr unsigned kMaxLoopThreads = 4;
// Handler threads kept warm, and the most that run at once (handlers may wait for runs
// for minutes, so the bound only stops a flood from making a thread per request).
constexpr std::size_t kWarmWorkers = 4;
constexpr std::size_t kMaxWorkers = 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The client went away, stalled or the server is stopping: the connection just ends.
// Every other read error is a malformed request, which gets 400 first.
bool connectionEnded(const boost::system::error_code& ec) {
  return ec == beasthttp::error::end_of_stream || ec == beasthttp::error::partial_message ||
         ec == beast::error::timeout || ec == net::error::eof || ec == net::error::timed_out ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::bad_descriptor;
}

std::string reasonFor(unsigned status) {
  auto r = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r);
}

unsigned loopThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoopThreads); }

class LoopStream;

// One accepted connection, on one loop thread. Everything here is used on that
// thread only (the worker that runs a body handler reads through it by posting there).
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::shared_ptr<LoopStream> streamed;  // the answer being streamed, if any
  // Ends whatever the connection is waiting for (the server is stopping).
  void Abort();
};

class LoopStream;

// The streams of one loop woken since it last looked: an event pushed to a thousand
// clients costs each loop one posted job, not one per client.
class WakeList final : public net::execution_context::service {
 public:
  using key_type = WakeList;
  static net::execution_context::id id;
  explicit WakeList(net::execution_context& context) : service(context) {}
  // From any thread: `stream` is woken on `loop`, the loop of this list's context.
  void Add(std::shared_ptr<LoopStream> stream, const net::any_io_executor& loop);

 private:
  void run();
  void shutdown() override {
    std::vector<std::shared_ptr<LoopStream>> gone;  // let go after the lock
    std::lock_guard lock(mu_);
    gone.swap(woken_);
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<LoopStream>> woken_;  // guarded by mu_
  bool posted_ = false;                              // guarded by mu_
};
net::execution_context::id WakeList::id;

// A chunked answer written from the loop (router.h's Stream). The head and pieces
// queued go out together in one gathered write; then the source is asked for more.
// While the source has nothing, the stream waits on a timer that Wake cancels, and a
// read watches for the client going away.
class LoopStream final : public Stream, public std::enable_shared_from_this<LoopStream> {
 public:
  // `socket` is the connection's, kept alive by `owner` as long as this stream.
  LoopStream(std::shared_ptr<void> owner, tcp::socket& socket, const net::any_io_executor& loop)
      : owner_(std::move(owner)),
        socket_(socket),
        loop_(loop),
        wakeList_(net::use_service<WakeList>(net::query(loop, net::execution::context))),
        wait_(loop),
        writeTimer_(loop) {}

  void Begin(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonFor(status));
    bool chunked = false;
    for (const auto& [k, v] : headers) {
      if (ToLowerAscii(k) == "transfer-encoding") chunked = true;
      head += k + ": " + v + "\r\n";
    }
    if (!chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    head_ += head;
  }
  void Write(std::string data) override {
    if (!data.empty()) queued_.push_back(std::make_shared<const std::string>(std::move(data)));
  }
  void End() override { ending_ = true; }
  void Pull(Source source, std::function<void()> closed) override {
    source_ = std::move(source);
    closed_ = std::move(closed);
  }
  void Wake() override {
    if (wakePosted_.exchange(true)) return;
    wakeList_.Add(shared_from_this(), loop_);
  }
  // On the loop, from the wake list.
  void Woken() {
    wakePosted_ = false;
    woken_ = true;
    wait_.cancel();
  }

  // On its loop: ends the wait and any write (the server is stopping).
  void Abort() {
    aborted_ = true;
    wait_.cancel();
    writeTimer_.cancel();
  }

  // Writes the answer until it ends; the caller closes the connection afterwards.
  net::awaitable<void> Run() {
    auto self = shared_from_this();
    net::co_spawn(loop_, watchPeer(self), net::detached);
    std::vector<Piece> batch;
    std::vector<std::string> frames;
    std::vector<net::const_buffer> buffers;
    for (;;) {
      batch.swap(queued_);
      // A source that says no drops the client (it stopped reading): the connection
      // closes at once rather than waiting to write anything more to it.
      if (batch.empty() && !ending_ && source_ && !aborted_ && !peerGone_ && !source_(batch)) break;
      if (batch.empty() && head_.empty()) {
        if (ending_) {
          static constexpr std::string_view kLast = "0\r\n\r\n";
          co_await timedWrite(net::buffer(kLast));
          break;
        }
        if (aborted_ || peerGone_) break;
        if (woken_) {
          woken_ = false;
          continue;
        }
        wait_.expires_at(net::steady_timer::time_point::max());
        co_await wait_.async_wait(kTuple);
        continue;
      }
      // One gathered write: the head, then each piece framed as a chunk, uncopied.
      frames.clear();
      buffers.clear();
      frames.reserve(batch.size());
      if (!head_.empty()) buffers.push_back(net::buffer(head_));
      for (const auto& piece : batch) {
        frames.push_back(fmt::format("{:x}\r\n", piece->size()));
        buffers.push_back(net::buffer(frames.back()));
        buffers.push_back(net::buffer(*piece));
        buffers.push_back(net::buffer("\r\n", 2));
      }
      const bool ok = co_await timedWrite(buffers);
      head_.clear();
      batch.clear();
      if (!ok) break;
    }
    finish();
  }

 private:
  // The client sends nothing on a stream; a read that ends means it went away.
  static net::awaitable<void> watchPeer(std::shared_ptr<LoopStream> self) {
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
    }
    self->peerGone_ = true;
    self->wait_.cancel();
  }

  // A write that must be taken within kStreamWriteTimeout: a client that stopped
  // reading has its connection closed.
  template <class Buffers>
  net::awaitable<bool> timedWrite(const Buffers& buffers) {
    if (aborted_) co_return false;
    // An event nearly always fits the socket's buffer: it goes out in this one call,
    // with no deadline to set and take back (a pushed event reaches a thousand clients,
    // and each of them would cost the loop a timer and a wait of two operations).
    boost::system::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    size_t sent = ec ? 0 : socket_.write_some(buffers, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return false;
    if (sent == net::buffer_size(buffers)) co_return true;
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    using namespace net::experimental::awaitable_operators;
    writeTimer_.expires_after(kStreamWriteTimeout);
    auto done = co_await (net::async_write(socket_, rest, kTuple) || writeTimer_.async_wait(kTuple));
    if (done.index() != 0) co_return false;
    auto [writeError, n] = std::get<0>(done);
    co_return !writeError;
  }

  void finish() {
    if (auto closed = std::move(closed_)) closed();
    source_ = nullptr;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  std::shared_ptr<void> owner_;
  tcp::socket& socket_;
  net::any_io_executor loop_;
  WakeList& wakeList_;            // the loop's
  net::steady_timer wait_;        // pending while the source has nothing; Wake cancels it
  net::steady_timer writeTimer_;  // the deadline of the write in flight
  std::string head_;
  std::vector<Piece> queued_;
  Source source_;
  std::function<void()> closed_;
  bool ending_ = false;
  bool woken_ = false;
  bool peerGone_ = false;
  bool aborted_ = false;
  std::atomic<bool> wakePosted_{false};  // a Wake is on its way to the loop
};

void WakeList::Add(std::shared_ptr<LoopStream> stream, const net::any_io_executor& loop) {
  std::lock_guard lock(mu_);
  woken_.push_back(std::move(stream));
  if (posted_) return;
  posted_ = true;
  net::post(loop, [this] { run(); });
}

void WakeList::run() {
  std::vector<std::shared_ptr<LoopStream>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(woken_);
    posted_ = false;
  }
  for (const auto& stream : woken) stream->Woken();
}

void Connection::Abort() {
  if (streamed) streamed->Abort();
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// An upload's body, read by a handler on a worker thread: each read runs on the
// connection's loop (where the socket is used) while the worker waits for it. The
// read's time-out is the connection's (the upload limit), and a stopping server
// closes the socket, so the wait always ends.
class LoopBodyReader final : public BodyReader {
 public:
  LoopBodyReader(Connection& c, beast::flat_buffer& buffer, beasthttp::request_parser<beasthttp::buffer_body>& parser)
      : c_(c), buffer_(buffer), parser_(parser) {}

  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (size == 0) return 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      std::promise<boost::system::error_code> read;
      auto readDone = read.get_future();
      net::dispatch(c_.stream.get_executor(), [&] {
        beasthttp::async_read_some(c_.stream, buffer_, parser_,
                                   [&read](boost::system::error_code ec, std::size_t) { read.set_value(ec); });
      });
      boost::system::error_code ec = readDone.get();
      if (ec == beasthttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == beasthttp::error::body_limit) return Fail("文件过大");
        return Fail("读取请求体失败: " + ec.message());
      }
      std::size_t n = size - parser_.get().body().size;
      if (n > 0) return n;
    }
    return 0;
  }

  std::optional<std::uint64_t> ContentLength() const override {
    auto len = parser_.content_length();
    if (!len) return std::nullopt;
    return *len;
  }

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  beasthttp::request_parser<beasthttp::buffer_body>& parser_;
};

// How a request left its connection.
enum class Next { kKeepAlive, kClose, kLinger, kHandedOver };

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<std::string> ownHosts;    // "127.0.0.1:<port>", "localhost:<port>"
  std::vector<std::string> okOrigins;   // own origins + allowed + debug dev server
  Router* router = nullptr;
  std::unique_ptr<BodyBudget> bodyBudget;

  // Where the handlers run. Declared before the loop, so it is destroyed after the
  // loop's pending handlers (which may hold jobs' results) are.
  WorkerPool workers{kWarmWorkers, kMaxWorkers};
  // The event loop: one io_context per thread, each connection on one of them (taken
  // in turn), so the threads share no queue and no lock. The acceptor lives on the
  // first. Declared before the acceptor, so they outlive it.
  struct Loop {
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops = makeLoops();
  std::atomic<unsigned> nextLoop{0};
  tcp::acceptor acceptor{loops.front()->ioc};

  static std::vector<std::unique_ptr<Loop>> makeLoops() {
    std::vector<std::unique_ptr<Loop>> made;
    for (unsigned i = 0; i < loopThreads(); ++i) made.push_back(std::make_unique<Loop>());
    return made;
  }

  std::mutex mu;
  std::condition_variable idle;     // notified when active drops to 0
  std::condition_variable stopped;  // notified when Stop begins
  int active = 0;                   // guarded by mu: connections still being served
  bool stopping = false;            // guarded by mu
  std::uint64_t nextId = 0;         // guarded by mu
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;  // guarded by mu

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serve(std::shared_ptr<Connection> c, std::uint64_t id);
  net::awaitable<Next> handleOne(Connection& c, beast::flat_buffer& buffer);
  net::awaitable<bool> writeResponse(Connection& c, Response& r, bool keepAlive, bool head);
  bool originAllowed(const std::string& origin) const {
    return std::find(okOrigins.begin(), okOrigins.end(), origin) != okOrigins.end();
  }

  // Runs f() on a worker thread and resumes the calling coroutine on its own loop
  // with the result.
  template <class F>
  net::awaitable<std::invoke_result_t<F&>> offload(F f) {
    using R = std::invoke_result_t<F&>;
    return net::async_initiate<const net::use_awaitable_t<>&, void(R)>(
        [this](auto handler, F fn) {
          workers.Run([handler = std::move(handler), fn = std::move(fn)]() mutable {
            R result = fn();
            auto ex = net::get_associated_executor(handler);
            net::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        net::use_awaitable, std::move(f));
  }
};

net::awaitable<bool> Server::Impl::writeResponse(Connection& c, Response& r, bool keepAlive, bool head) {
  std::uint64_t length = r.file ? r.file->length : r.body.size();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reasonFor(r.status));
  for (const auto& [k, v] : r.headers) {
    // Header values never carry line breaks into the answer.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool bodyAllowed = r.status != 304 && r.status != 204 && !(r.status >= 100 && r.status < 200);
  if (bodyAllowed) out += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive || r.closeConnection) out += "Connection: close\r\n";
  out += "\r\n";
  const bool inlineBody = !head && bodyAllowed && !r.file && !r.body.empty();
  c.stream.expires_after(options.writeTimeout);
  // The head and a body in memory go out in one gathered write, the body uncopied.
  const std::array<net::const_buffer, 2> both{net::buffer(out), net::buffer(r.body)};
  auto [ec, n] = co_await net::async_write(c.stream, std::span(both.data(), inlineBody ? 2 : 1), kTuple);
  if (ec) co_return false;
  if (head || !bodyAllowed || !r.file) co_return true;

  // A file is read on a worker (a disk may be slow) and written from the loop.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunk)));
  std::uint64_t offset = r.file->offset;
  std::uint64_t left = length;
  const int fd = r.file->fd->get();
  while (left > 0) {
    std::span<char> want(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    Result<std::size_t> got = co_await offload([fd, offset, want] { return platform::ReadSomeAt(fd, offset, want); });
    if (!got || *got == 0) co_return false;  // the file shrank: the answer cannot be completed
    c.stream.expires_after(options.writeTimeout);
    auto [wec, wn] = co_await net::async_write(c.stream, net::buffer(chunk.data(), *got), kTuple);
    if (wec) co_return false;
    offset += *got;
    left -= *got;
  }
  co_return true;
}

// Serves one request on the connection.
//
// Where each part runs: the loop (this coroutine) reads and parses, checks Host and
// Origin, answers the server's own refusals and the API 404 of an unrouted path, runs
// stream handlers (they only queue) and writes every answer. Route handlers, the
// front-end fallback, body and upgrade handlers and waits for the body budget run on
// a worker: they may block on the database, a run, the client's upload or a full
// budget, and a blocked loop would stall every other connection.
net::awaitable<Next> Server::Impl::handleOne(Connection& c, beast::flat_buffer& buffer) {
  beasthttp::request_parser<beasthttp::empty_body> hp;
  hp.header_limit(kHeaderLimit);
  hp.body_limit(boost::none);
  c.stream.expires_after(options.headerTimeout);
  if (auto [ec, n] = co_await beasthttp::async_read_header(c.stream, buffer, hp, kTuple); ec) {
    if (connectionEnded(ec)) co_return Next::kClose;
    Response bad = Response::Text(400, "400 Bad Request");
    co_await writeResponse(c, bad, false, false);
    co_return Next::kClose;
  }
  auto& header = hp.get();
  const bool keepAlive = header.keep_alive();
  const bool head = header.method() == beasthttp::verb::head;
  const bool hasBody = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);

  auto finish = [&](Response r, bool bodyRead) -> net::awaitable<Next> {
    bool linger = false;
    if (!bodyRead && hasBody) {
      r.closeConnection = true;
      linger = true;
    }
    bool ok = co_await writeResponse(c, r, keepAlive, head);
    if (linger) co_return Next::kLinger;
    co_return ok && keepAlive && !r.closeConnection ? Next::kKeepAlive : Next::kClose;
  };

  // Only requests addressed to this server by its own names are served; a page of a
  // hostile site whose name resolves to 127.0.0.1 arrives with its own Host.
  {
    auto it = header.find(beasthttp::field::host);
    std::string host = it == header.end() ? std::string() : ToLowerAscii(std::string(it->value()));
    if (std::find(ownHosts.begin(), ownHosts.end(), host) == ownHosts.end()) {
      co_return co_await finish(Response::Text(403, "403 Forbidden"), false);
    }
  }

  // Cross-origin layer.
  std::string origin;
  if (auto it = header.find(beasthttp::field::origin); it != header.end()) origin = std::string(it->value());
  std::vector<std::pair<std::string, std::string>> corsHeaders;
  if (!origin.empty()) {
    if (!originAllowed(origin)) co_return co_await finish(Response::Empty(403), false);
    corsHeaders = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
    if (header.method() == beasthttp::verb::options) {
      Response pre = Response::Empty(204);
      pre.headers = corsHeaders;
      pre.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
      pre.headers.emplace_back("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
      pre.headers.emplace_back("Access-Control-Max-Age", "43200");
      co_return co_await finish(std::move(pre), false);
    }
  }

  // Route by method and exact path; the request object is built once the body is in.
  BeastRequest headerCopy{beasthttp::request_header<>(header)};
  Request probe(BeastRequest(headerCopy), "");
  const Router::Route* route = router->Match(probe);

  auto sendContinue = [&]() -> net::awaitable<void> {
    auto it = header.find(beasthttp::field::expect);
    if (it != header.end() && ToLowerAscii(std::string(it->value())) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
    }
  };

  auto recovered = [method = probe.method(), path = probe.path()](auto&& call) -> Response {
    try {
      return call();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n", method.c_str(), path.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s %s\n", method.c_str(), path.c_str());
    }
    return Response::Empty(500);
  };

  auto withCors = [&](Response r) {
    for (const auto& h : corsHeaders) r.headers.push_back(h);
    return r;
  };

  if (route && route->upgrade) {
    Request req(std::move(headerCopy), "");
    req.params = probe.params;
    boost::system::error_code ec;
    // The handler gets the socket on the loop's context, in blocking mode, and owns it.
    tcp::socket s = c.stream.release_socket();
    s.non_blocking(false, ec);
    if (ec) co_return Next::kClose;
    // A named job, moved into the call: made inside the co_await expression, a lambda
    // with owning captures had its strings freed wrongly under GCC 12.
    auto takeOver = [handler = route->upgrade, req = std::move(req), s = std::move(s)]() mutable {
      try {
        handler(req, std::move(s));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Recovery] panic recovered: %s: %s\n", req.path().c_str(), e.what());
      } catch (...) {
      }
      return true;
    };
    co_await offload(std::move(takeOver));
    co_return Next::kHandedOver;
  }

  if (route && route->bodyHandler) {
    if (hp.content_length() && *hp.content_length() > route->maxBody) {
      co_return co_await finish(withCors(Response::Error("文件过大", ErrorCode::kInvalid)), false);
    }
    co_await sendContinue();
    beasthttp::request_parser<beasthttp::buffer_body> bp(std::move(hp));
    bp.body_limit(route->maxBody);
    c.stream.expires_after(options.uploadTimeout);
    LoopBodyReader reader(c, buffer, bp);
    Request req(std::move(headerCopy), "");
    req.params = probe.params;
    Response r = co_await offload([&] { return recovered([&] { return route->bodyHandler(req, reader); }); });
    co_return co_await finish(withCors(std::move(r)), bp.is_done());
  }

  // Every other route reads the whole body first, within the JSON cap.
  if (hp.content_length() && *hp.content_length() > kMaxJsonBody) {
    co_return co_await finish(withCors(Response::Json(ErrorJson("请求体过大", ErrorCode::kInvalid), 413)), false);
  }
  // The body's share of the memory budget is held until the answer is written.
  std::optional<BodyShare> share;
  if (hasBody) {
    std::size_t want = hp.content_length() ? static_cast<std::size_t>(*hp.content_length())
                                           : std::min(kMaxJsonBody, bodyBudget->capacity());
    // Taken at once when it fits; a wait for others to give theirs back is a worker's.
    bool got = bodyBudget->Acquire(want, 0ms);
    if (!got && options.bodyBudgetWait > 0ms) {
      got = co_await offload([this, want] { return bodyBudget->Acquire(want, options.bodyBudgetWait); });
    }
    if (!got) {
      co_return co_await finish(withCors(Response::Json(ErrorJson("服务器繁忙，请稍后重试", ErrorCode::kBusy), 503)),
                                false);
    }
    share.emplace(*bodyBudget, want);
    co_await sendContinue();
  }
  beasthttp::request_parser<beasthttp::string_body> sp(std::move(hp));
  sp.body_limit(kMaxJsonBody);
  c.stream.expires_after(options.bodyTimeout);
  if (!sp.is_done()) {
    auto [ec, n] = co_await beasthttp::async_read(c.stream, buffer, sp, kTuple);
    if (ec == beasthttp::error::body_limit) {
      co_return co_await finish(withCors(Response::Json(ErrorJson("请求体过大", ErrorCode::kInvalid), 413)), false);
    }
    if (ec) {
      // A malformed body (a chunk size that overflows, a broken chunk) is answered;
      // the connection cannot be read further either way.
      if (connectionEnded(ec)) co_return Next::kClose;
      co_return co_await finish(withCors(Response::Text(400, "400 Bad Request")), false);
    }
  }
  Request req(sp.release(), "");
  req.params = probe.params;

  if (route && route->stream) {
    auto stream = std::make_shared<LoopStream>(c.shared_from_this(), c.stream.socket(), c.stream.get_executor());
    c.streamed = stream;
    try {
      route->stream(req, stream);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s: %s\n", req.path().c_str(), e.what());
    } catch (...) {
    }
    co_await stream->Run();
    c.streamed.reset();
    co_return Next::kClose;  // a stream ends its connection
  }

  Response r;
  if (route && route->handler) {
    r = co_await offload([&] { return recovered([&] { return route->handler(req); }); });
  } else if (req.path().size() >= 4 && req.path().compare(0, 4, "/api") == 0) {
    r = Response::ApiNotFound(req.path());
  } else if (router->fallback()) {
    r = co_await offload([&] { return recovered([&] { return router->fallback()(req); }); });
  } else {
    r = PlainNotFound();
  }
  co_return co_await finish(withCors(std::move(r)), true);
}

net::awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> c, std::uint64_t id) {
  // The count goes down however the coroutine ends (also when the loop is destroyed
  // with it suspended).
  struct Leave {
    Impl& im;
    std::uint64_t id;
    ~Leave() {
      std::lock_guard lock(im.mu);
      im.connections.erase(id);
      if (--im.active == 0) im.idle.notify_all();
    }
  } leave{*this, id};
  boost::system::error_code ec;
  c->stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  Next next = Next::kKeepAlive;
  while (next == Next::kKeepAlive) next = co_await handleOne(*c, buffer);
  if (next == Next::kHandedOver) co_return;
  if (next == Next::kLinger && c->stream.socket().is_open()) {
    // The client may still be sending the body we refused: closing now would reset
    // the connection and could destroy the answer before the client reads it. Stop
    // writing, then read and drop what still comes, for a short while.
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.expires_after(2s);
    std::size_t drained = 0;
    std::vector<char> sink(16384);
    while (drained < (64u << 20)) {
      auto [rec, n] = co_await c->stream.async_read_some(net::buffer(sink), kTuple);
      if (rec || n == 0) break;
      drained += n;
    }
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.close();
}

net::awaitable<void> Server::Impl::acceptLoop() {
  net::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    net::io_context& next = loops[nextLoop++ % loops.size()]->ioc;
    auto [ec, socket] = co_await acceptor.async_accept(next, kTuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or a connection reset before it was taken): wait a little
      // for a connection to end rather than spin.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      if (stopping) co_return;
      id = nextId++;
      connections.emplace(id, c);
      ++active;
    }
    auto ex = c->stream.get_executor();
    net::co_spawn(ex, serve(std::move(c), id), net::detached);
  }
}

void Server::AdmitOrigins(const ServerOptions& options) {
  Impl& im = *impl_;
  im.options.allowedOrigins = options.allowedOrigins;
  im.options.debug = options.debug;
  std::string port = std::to_string(port_);
  im.okOrigins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  for (const auto& o : options.allowedOrigins) im.okOrigins.push_back(o);
  if (options.debug) im.okOrigins.push_back("http://127.0.0.1:9001");
}

Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server());
  auto impl = std::make_unique<Impl>();
  impl->options = options;

  boost::system::error_code ec;
  auto address = net::ip::make_address_v4(options.address, ec);
  if (ec) return Fail("listen tcp " + options.address + ": invalid address");
  std::string where = fmt::format("listen tcp {}:{}: ", options.address, options.port);
  tcp::endpoint endpoint(address, options.port);
  tcp::acceptor& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Fail(where + "socket: " + ec.message());
  // Not on Windows: there the option lets a second program take a port in use.
#ifndef _WIN32
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) {
    Error cause(where + "bind: " + ec.message());
    if (ec != net::error::address_in_use) return Fail(std::move(cause));
    // The usual cause is this program already running; say so, and how to run beside it.
    return Fail(Error::Busy(fmt::format("port {} is in use: is Quillmate already running? Close it, or start this "
                                        "one with --port and another port ({})",
                                        options.port, cause.message())));
  }
  if (acceptor.listen(1024, ec); ec) return Fail(where + "listen: " + ec.message());
  server->port_ = acceptor.local_endpoint(ec).port();

  std::string port = std::to_string(server->port_);
  impl->ownHosts = {"127.0.0.1:" + port, "localhost:" + port};
  impl->router = &server->router_;
  impl->bodyBudget = std::make_unique<BodyBudget>(options.bodyMemoryBudget);

  // The loop runs from here, so connections handed over (WebSockets) have it before
  // Serve; Serve starts accepting.
  for (auto& loop : impl->loops) {
    loop->thread = std::thread([io = &loop->ioc] { RunGuardedLoop("HTTP 事件循环", [io] { io->run(); }); });
  }
  server->impl_ = std::move(impl);
  server->AdmitOrigins(options);
  return server;
}

Server::~Server() { Stop(); }

void Server::Serve() {
  Impl& im = *impl_;
  net::co_spawn(im.acceptor.get_executor(), im.acceptLoop(), net::detached);
  std::unique_lock lock(im.mu);
  im.stopped.wait(lock, [&] { return im.stopping; });
}

void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(im.mu);
    if (!im.stopping) {
      im.stopping = true;
      for (auto& [id, weak] : im.connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
  }
  im.stopped.notify_all();
  net::post(im.acceptor.get_executor(), [&im] {
    boost::system::error_code ec;
    im.acceptor.close(ec);
  });
  for (auto& c : open) {
    auto ex = c->stream.get_executor();
    net::post(ex, [c = std::move(c)] { c->Abort(); });
  }
  open.clear();
  im.bodyBudget->Stop();
  {
    std::unique_lock lock(im.mu);
    im.idle.wait(lock, [&] { return im.active == 0; });
  }
  for (auto& loop : im.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  for (auto& loop : im.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  im.workers.Stop();
}

namespace {
std::mutex gStartedMu;
Server* gStarted = nullptr;  // guarded by gStartedMu: the server of Start, kept to the end
}  // namespace

void Start(const ServerOptions& options) {
  auto server = Server::Listen(options);
  if (!server) LogFatal(server.error().message());
  StartListening(std::move(*server), options);
}

void StartListening(std::unique_ptr<Server> server, const ServerOptions& options) {
  server->AdmitOrigins(options);
  if (options.frontEnd) mountSPA(server->router(), options.frontEndRoot);
  RegisterRouteTable(server->router());
  if (options.debug) {
    for (const auto& r : server->router().List()) std::printf("[ROUTE] %s\n", r.c_str());
    std::fflush(stdout);
  }
  // Lives until the process ends, so Shutdown may stop it from another thread.
  Server* serving = server.release();
  {
    std::lock_guard lock(gStartedMu);
    gStarted = serving;
  }
  serving->Serve();
}

void ShutdownInOrder(Server& server) {
  server.Stop();
  // A replay holds its task's shell; it ends before the bots close their shells.
  StopAllReplays();
  CloseAllBots();
  StopToolServers();
  CloseDatabase();
}

void Shutdown() {
  Server* serving;
  {
    std::lock_guard lock(gStartedMu);
    serving = gStarted;
  }
  if (serving) {
    ShutdownInOrder(*serving);
    return;
  }
  StopAllReplays();
  CloseAllBots();
  StopToolServers();
  CloseDatabase();
}


bool waitHTTPServer(const std::string& address) {
  constexpr auto kDeadline = 8s;
  constexpr auto kInterval = 50ms;
  // "http://host:port[/path]"
  std::string rest = address.starts_with("http://") ? address.substr(7) : address;
  std::string path = "/";
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  std::string host = rest, port = "80";
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code aec;
  const auto ip = net::ip::make_address_v4(host, aec);
  const bool addressOk = !aec;
  const tcp::endpoint endpoint(addressOk ? ip : net::ip::address_v4(),
                               static_cast<unsigned short>(std::atoi(port.c_str())));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + rest + "\r\nConnection: close\r\n\r\n";

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // One probe: connect, send, read the status line, all within the time left.
  auto probe = [&]() -> bool {
    if (!addressOk) return false;
    net::io_context io;
    tcp::socket socket(io);
    std::string head;
    bool answered = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          if (auto [ec] = co_await socket.async_connect(endpoint, kTuple); ec) co_return;
          if (auto [ec, n] = co_await net::async_write(socket, net::buffer(request), kTuple); ec) co_return;
          char buf[256];
          while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTuple);
            if (ec) co_return;
            head.append(buf, n);
          }
          answered = true;
        },
        net::detached);
    io.run_until(deadline);
    if (!answered) return false;
    // "HTTP/1.1 200 OK"
    auto sp = head.find(' ');
    if (sp == std::string::npos) return false;
    int status = std::atoi(head.c_str() + sp + 1);
    return status >= 200 && status < 500;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(kInterval);
  }
  std::this_thread::sleep_for(kInterval);
  return false;
}

}  // namespace qmt::http
