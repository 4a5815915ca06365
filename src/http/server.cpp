#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/bot_registry.h"
#include "agent/runbook_replay.h"
#include "core/console.h"
#include "core/thread_entry.h"
#include "core/database.h"
#include "core/text.h"
#include "http/body_budget.h"
#include "http/routes.h"
#include "http/spa.h"
#include "http/static_files.h"
#include "http/timed_socket.h"

namespace qmt::http {

namespace beasthttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kStreamWriteTimeout = 60s;
constexpr std::size_t kCopyChunkBelow = 64 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;

// The client went away, stalled or the server is stopping: the connection just ends.
// Every other read error is a malformed request, which gets 400 first.
bool connectionEnded(const boost::beast::error_code& ec) {
  return ec == beasthttp::error::end_of_stream || ec == beasthttp::error::partial_message ||
         ec == boost::asio::error::eof || ec == boost::asio::error::timed_out ||
         ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::broken_pipe;
}

std::string reasonFor(unsigned status) {
  auto r = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
  return r.empty() ? std::string("Unknown") : std::string(r);
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  platform::UniqueFd listenFd;
  platform::UniqueFd stopFd;  // eventfd, readable once Stop() began
  std::vector<std::string> ownHosts;    // "127.0.0.1:<port>", "localhost:<port>"
  std::vector<std::string> okOrigins;   // own origins + allowed + debug dev server
  Router* router = nullptr;
  std::unique_ptr<BodyBudget> bodyBudget;

  boost::asio::io_context ioc;  // owns sockets handed to upgrade handlers
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread iocThread;

  std::mutex mu;
  std::condition_variable idle;  // notified when active drops to 0
  int active = 0;                // guarded by mu: connection threads still running
  bool stopping = false;         // guarded by mu

  void connection(platform::UniqueFd fd);
  bool handleOne(TimedSocket& sock, boost::beast::flat_buffer& buffer, bool& upgraded, bool& linger);
  bool writeResponse(TimedSocket& sock, Response& r, bool keepAlive, bool head);
  bool originAllowed(const std::string& origin) const {
    return std::find(okOrigins.begin(), okOrigins.end(), origin) != okOrigins.end();
  }
};

namespace {

class ChunkedStream final : public Stream {
 public:
  explicit ChunkedStream(TimedSocket& sock) : sock_(sock) {}

  bool Begin(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonFor(status));
    bool chunked = false;
    for (const auto& [k, v] : headers) {
      if (ToLowerAscii(k) == "transfer-encoding") chunked = true;
      head += k + ": " + v + "\r\n";
    }
    if (!chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    sock_.ExpiresAfter(kStreamWriteTimeout);
    return sock_.WriteAll(head.data(), head.size());
  }

  bool Write(std::string_view data) override {
    if (data.empty()) return true;
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    sock_.ExpiresAfter(kStreamWriteTimeout);
    // A large block goes out as it is, framed by two small writes, rather than copied.
    if (data.size() > kCopyChunkBelow) {
      return sock_.WriteAll(chunk.data(), chunk.size()) && sock_.WriteAll(data.data(), data.size()) &&
             sock_.WriteAll("\r\n", 2);
    }
    chunk.append(data);
    chunk += "\r\n";
    return sock_.WriteAll(chunk.data(), chunk.size());
  }

  void End() override {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    sock_.ExpiresAfter(kStreamWriteTimeout);
    sock_.WriteAll(kLast.data(), kLast.size());
  }

  bool WaitReadable(int wakeFd) override {
    for (;;) {
      int r = sock_.WaitEither(wakeFd);
      if (r == 1) return true;
      if (r < 0) return false;
      char buf[512];
      ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      // Bytes from the client on a stream are ignored.
    }
  }

 private:
  TimedSocket& sock_;
};

class SocketBodyReader final : public BodyReader {
 public:
  SocketBodyReader(TimedSocket& sock, boost::beast::flat_buffer& buffer,
                   beasthttp::request_parser<beasthttp::buffer_body>& parser)
      : sock_(sock), buffer_(buffer), parser_(parser) {}

  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (size == 0) return 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      boost::beast::error_code ec;
      beasthttp::read_some(sock_, buffer_, parser_, ec);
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
  TimedSocket& sock_;
  boost::beast::flat_buffer& buffer_;
  beasthttp::request_parser<beasthttp::buffer_body>& parser_;
};

}  // namespace

bool Server::Impl::writeResponse(TimedSocket& sock, Response& r, bool keepAlive, bool head) {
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
  if (!head && bodyAllowed && !r.file) out += r.body;
  sock.ExpiresAfter(options.writeTimeout);
  if (!sock.WriteAll(out.data(), out.size())) return false;
  if (head || !bodyAllowed || !r.file) return true;

  std::vector<char> chunk(64 * 1024);
  std::uint64_t offset = r.file->offset;
  std::uint64_t left = length;
  while (left > 0) {
    ssize_t n = ::pread(r.file->fd->get(), chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank: the answer cannot be completed
    sock.ExpiresAfter(options.writeTimeout);
    if (!sock.WriteAll(chunk.data(), static_cast<std::size_t>(n))) return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Serves one request on the connection. False when the connection must close.
bool Server::Impl::handleOne(TimedSocket& sock, boost::beast::flat_buffer& buffer, bool& upgraded, bool& linger) {
  boost::beast::error_code ec;
  beasthttp::request_parser<beasthttp::empty_body> hp;
  hp.header_limit(kHeaderLimit);
  hp.body_limit(boost::none);
  sock.ExpiresAfter(options.headerTimeout);
  beasthttp::read_header(sock, buffer, hp, ec);
  if (ec) {
    if (connectionEnded(ec)) return false;
    Response bad = Response::Text(400, "400 Bad Request");
    writeResponse(sock, bad, false, false);
    return false;
  }
  auto& header = hp.get();
  const bool keepAlive = header.keep_alive();
  const bool head = header.method() == beasthttp::verb::head;
  const bool hasBody = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);

  auto finish = [&](Response r, bool bodyRead) {
    if (!bodyRead && hasBody) {
      r.closeConnection = true;
      linger = true;
    }
    bool ok = writeResponse(sock, r, keepAlive, head);
    return ok && keepAlive && !r.closeConnection;
  };

  // Only requests addressed to this server by its own names are served; a page of a
  // hostile site whose name resolves to 127.0.0.1 arrives with its own Host.
  {
    auto it = header.find(beasthttp::field::host);
    std::string host = it == header.end() ? std::string() : ToLowerAscii(std::string(it->value()));
    if (std::find(ownHosts.begin(), ownHosts.end(), host) == ownHosts.end()) {
      return finish(Response::Text(403, "403 Forbidden"), false);
    }
  }

  // Cross-origin layer.
  std::string origin;
  if (auto it = header.find(beasthttp::field::origin); it != header.end()) origin = std::string(it->value());
  std::vector<std::pair<std::string, std::string>> corsHeaders;
  if (!origin.empty()) {
    if (!originAllowed(origin)) return finish(Response::Empty(403), false);
    corsHeaders = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
    if (header.method() == beasthttp::verb::options) {
      Response pre = Response::Empty(204);
      pre.headers = corsHeaders;
      pre.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
      pre.headers.emplace_back("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
      pre.headers.emplace_back("Access-Control-Max-Age", "43200");
      return finish(std::move(pre), false);
    }
  }

  // Route by method and exact path; the request object is built once the body is in.
  BeastRequest headerCopy{beasthttp::request_header<>(header)};
  Request probe(BeastRequest(headerCopy), "");
  const Router::Route* route = router->Match(probe);

  auto sendContinue = [&] {
    auto it = header.find(beasthttp::field::expect);
    if (it != header.end() && ToLowerAscii(std::string(it->value())) == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      sock.WriteAll(kContinue.data(), kContinue.size());
    }
  };

  auto run = [&](auto&& call) -> Response {
    try {
      return call();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n", probe.method().c_str(), probe.path().c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s %s\n", probe.method().c_str(), probe.path().c_str());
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
    UpgradeHandler handler = route->upgrade;
    platform::UniqueFd fd = sock.Release();
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code aec;
    s.assign(boost::asio::ip::tcp::v4(), fd.Release(), aec);
    if (aec) return false;
    s.non_blocking(false, aec);
    upgraded = true;
    try {
      handler(req, std::move(s));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s: %s\n", req.path().c_str(), e.what());
    } catch (...) {
    }
    return false;
  }

  if (route && route->bodyHandler) {
    if (hp.content_length() && *hp.content_length() > route->maxBody) {
      return finish(withCors(Response::Error("文件过大", ErrorCode::kInvalid)), false);
    }
    sendContinue();
    beasthttp::request_parser<beasthttp::buffer_body> bp(std::move(hp));
    bp.body_limit(route->maxBody);
    sock.ExpiresAfter(options.uploadTimeout);
    SocketBodyReader reader(sock, buffer, bp);
    Request req(std::move(headerCopy), "");
    req.params = probe.params;
    Response r = run([&] { return route->bodyHandler(req, reader); });
    return finish(withCors(std::move(r)), bp.is_done());
  }

  // Every other route reads the whole body first, within the JSON cap.
  if (hp.content_length() && *hp.content_length() > kMaxJsonBody) {
    return finish(withCors(Response::Json(ErrorJson("请求体过大", ErrorCode::kInvalid), 413)), false);
  }
  // The body's share of the memory budget is held until the answer is written.
  std::optional<BodyShare> share;
  if (hasBody) {
    std::size_t want = hp.content_length() ? static_cast<std::size_t>(*hp.content_length())
                                           : std::min(kMaxJsonBody, bodyBudget->capacity());
    if (!bodyBudget->Acquire(want, options.bodyBudgetWait)) {
      return finish(withCors(Response::Json(ErrorJson("服务器繁忙，请稍后重试", ErrorCode::kBusy), 503)), false);
    }
    share.emplace(*bodyBudget, want);
    sendContinue();
  }
  beasthttp::request_parser<beasthttp::string_body> sp(std::move(hp));
  sp.body_limit(kMaxJsonBody);
  sock.ExpiresAfter(options.bodyTimeout);
  if (!sp.is_done()) {
    beasthttp::read(sock, buffer, sp, ec);
    if (ec == beasthttp::error::body_limit) {
      return finish(withCors(Response::Json(ErrorJson("请求体过大", ErrorCode::kInvalid), 413)), false);
    }
    if (ec) {
      // A malformed body (a chunk size that overflows, a broken chunk) is answered;
      // the connection cannot be read further either way.
      if (connectionEnded(ec)) return false;
      return finish(withCors(Response::Text(400, "400 Bad Request")), false);
    }
  }
  Request req(sp.release(), "");
  req.params = probe.params;

  if (route && route->stream) {
    ChunkedStream stream(sock);
    try {
      route->stream(req, stream);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered: %s: %s\n", req.path().c_str(), e.what());
    } catch (...) {
    }
    return false;  // a stream ends its connection
  }

  Response r;
  if (route && route->handler) {
    r = run([&] { return route->handler(req); });
  } else if (req.path().size() >= 4 && req.path().compare(0, 4, "/api") == 0) {
    r = Response::ApiNotFound(req.path());
  } else if (router->fallback()) {
    r = run([&] { return router->fallback()(req); });
  } else {
    r = PlainNotFound();
  }
  return finish(withCors(std::move(r)), true);
}

void Server::Impl::connection(platform::UniqueFd fd) {
  {
    TimedSocket sock(std::move(fd), stopFd.get());
    int one = 1;
    ::setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    boost::beast::flat_buffer buffer;
    bool upgraded = false, linger = false;
    while (handleOne(sock, buffer, upgraded, linger)) {
    }
    if (linger && sock.fd() >= 0) {
      // The client may still be sending the body we refused: closing now would reset
      // the connection and could destroy the answer before the client reads it. Stop
      // writing, then read and drop what still comes, for a short while.
      ::shutdown(sock.fd(), SHUT_WR);
      sock.ExpiresAfter(std::chrono::seconds(2));
      std::size_t drained = 0;
      char sink[16384];
      boost::beast::error_code ec;
      while (drained < (64u << 20)) {
        std::size_t n = sock.ReadSome(sink, sizeof sink, ec);
        if (ec || n == 0) break;
        drained += n;
      }
    }
  }
  std::lock_guard lock(mu);
  if (--active == 0) idle.notify_all();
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

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
    return Fail("listen tcp " + options.address + ": invalid address");
  }
  std::string where = fmt::format("listen tcp {}:{}: ", options.address, options.port);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(platform::ErrnoError(where + "socket", errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    Error cause = platform::ErrnoError(where + "bind", err);
    if (err != EADDRINUSE) return Fail(std::move(cause));
    // The usual cause is this program already running; say so, and how to run beside it.
    return Fail(Error::Busy(fmt::format("port {} is in use: is Quillmate already running? Close it, or start this "
                                        "one with --port and another port ({})",
                                        options.port, cause.message())));
  }
  if (::listen(fd.get(), 1024) != 0) return Fail(platform::ErrnoError(where + "listen", errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);

  impl->listenFd = std::move(fd);
  impl->stopFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stopFd) return Fail(platform::ErrnoError("eventfd", errno));

  std::string port = std::to_string(server->port_);
  impl->ownHosts = {"127.0.0.1:" + port, "localhost:" + port};
  impl->router = &server->router_;
  impl->bodyBudget = std::make_unique<BodyBudget>(options.bodyMemoryBudget);

  impl->work.emplace(impl->ioc.get_executor());
  impl->iocThread = std::thread([io = &impl->ioc] { RunGuardedLoop("HTTP 事件循环", [io] { io->run(); }); });
  server->impl_ = std::move(impl);
  server->AdmitOrigins(options);
  return server;
}

Server::~Server() { Stop(); }

void Server::Serve() {
  Impl& im = *impl_;
  for (;;) {
    pollfd fds[2] = {{im.listenFd.get(), POLLIN, 0}, {im.stopFd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(im.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait for a connection to end rather than spin.
        std::unique_lock lock(im.mu);
        im.idle.wait_for(lock, 100ms);
      }
      continue;
    }
    platform::UniqueFd conn(c);
    {
      std::lock_guard lock(im.mu);
      if (im.stopping) return;
      ++im.active;
    }
    try {
      std::thread([&im, f = std::move(conn)]() mutable { im.connection(std::move(f)); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(im.mu);
      if (--im.active == 0) im.idle.notify_all();
    }
  }
}

void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (!im.stopping) {
      im.stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(im.stopFd.get(), &one, sizeof one);
    }
  }
  im.bodyBudget->Stop();
  {
    std::unique_lock lock(im.mu);
    im.idle.wait(lock, [&] { return im.active == 0; });
  }
  if (im.work) {
    im.work.reset();
    im.ioc.stop();
  }
  if (im.iocThread.joinable()) im.iocThread.join();
  im.listenFd.Reset();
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
  CloseDatabase();
}

}  // namespace qmt::http

namespace qmt::http {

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
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  if (host == "localhost") host = "127.0.0.1";
  const bool addressOk = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + rest + "\r\nConnection: close\r\n\r\n";

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // One probe: connect, send, read the status line, each bounded by the time left.
  auto probe = [&]() -> bool {
    if (!addressOk) return false;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return false;
    auto waitFor = [&](short events) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), events, 0};
      return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && !(p.revents & (POLLERR | POLLNVAL));
    };
    if (!waitFor(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string head;
    while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
      if (!waitFor(POLLIN)) return false;
      char buf[256];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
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
