#include "term/websocket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/console.h"

namespace qmt::term {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Output waiting for a browser beyond which the browser is dropped.
constexpr size_t kMaxQueuedOutput = 8u << 20;
// Output waiting for a browser beyond which the terminal waits for it a little.
constexpr size_t kBehindOutput = 512u << 10;
// The largest message a browser may send (a paste).
constexpr size_t kMaxInputMessage = 1u << 20;
constexpr std::uint16_t kShellExitedCode = 4001;
constexpr std::string_view kShellExitedReason = "shell exited";
// The program took none of the typed input for the stall time: what waited was dropped.
constexpr std::uint16_t kInputNotReadCode = 4002;
constexpr std::string_view kInputNotReadReason = "input not read";

class Bridge;

// Ties the bridges to the life of the two io_contexts they depend on. When the
// terminals' loop goes away, every bridge still attached to a terminal is detached
// first, so no terminal output is handed to an executor that no longer exists. When
// the server that accepted the connection stops, the connection goes with it.
class BridgeService final : public net::execution_context::service {
 public:
  using key_type = BridgeService;
  static net::execution_context::id id;
  explicit BridgeService(net::execution_context& context) : service(context) {}

  void Add(const std::shared_ptr<Bridge>& b);

 private:
  void shutdown() override;
  std::mutex mu_;
  std::vector<std::weak_ptr<Bridge>> bridges_;  // guarded by mu_; ended ones pruned on Add
};
net::execution_context::id BridgeService::id;

class Bridge final : public OutputSink, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(TerminalRegistry& registry, std::string taskId, const UpgradeRequest& request, tcp::socket socket)
      : registry_(registry), taskId_(std::move(taskId)), request_(request),
        server_(&net::query(socket.get_executor(), net::execution::context)) {
    ws_.emplace(onLoop(std::move(socket), registry.executor()));
  }
  std::future<Status> Start() {
    net::use_service<BridgeService>(*server_).Add(shared_from_this());
    net::use_service<BridgeService>(net::query(ws_->get_executor(), net::execution::context)).Add(shared_from_this());
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_->read_message_max(kMaxInputMessage);
    auto accepted = std::make_shared<std::promise<Status>>();
    auto result = accepted->get_future();
    net::dispatch(ws_->get_executor(), [self = shared_from_this(), accepted] {
      self->ws_->async_accept(self->request_, [self, accepted](beast::error_code ec) {
        if (ec) {
          accepted->set_value(Fail("websocket upgrade: " + ec.message()));
          return;
        }
        accepted->set_value(Status{});
        self->onAccepted();
      });
    });
    return result;
  }

  // ---- OutputSink (the terminals' loop, where the connection is served too) ----
  void OnOutput(std::string_view chunk) override {
    {
      std::lock_guard lock(mu_);
      if (finished_ || gone_) return;
      if (queued_ + chunk.size() > kMaxQueuedOutput) {
        finished_ = true;
        postLocked([](Bridge& b) { b.dropSlowClient(); });
        return;
      }
      queue_.emplace_back(chunk);
      queued_ += chunk.size();
      if (writing_) return;
      writing_ = true;
    }
    // On the loop's thread the message goes out within this call.
    dispatchWrite();
  }

  void OnEnd() override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (writing_ || finished_ || gone_) return;
      writing_ = true;
    }
    dispatchWrite();
  }

  bool Behind() const override {
    std::lock_guard lock(mu_);
    return queued_ > kBehindOutput;
  }

  // One of the two io_contexts is going away (its services shut down).
  void ContextGone(net::execution_context& context) {
    if (&context != server_) {
      // The terminals' loop: nothing may be posted to it any more, and the stream,
      // which belongs to its services, goes now, whoever holds this bridge last.
      {
        std::lock_guard lock(mu_);
        gone_ = true;
        ws_.reset();
      }
      detach();
      return;
    }
    // The server stopped: the browser's connection ends with it, without a word.
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    postLocked([](Bridge& b) {
      b.dropConnection();
      b.detach();
    });
  }

 private:
  // The connection's socket moves to the terminals' loop, so the terminal's output and
  // the browser's keystrokes meet on one thread.
  static websocket::stream<beast::tcp_stream> onLoop(tcp::socket socket, const LoopExecutor& loop) {
    beast::tcp_stream stream(loop);
    boost::system::error_code ec;
    auto fd = socket.release(ec);
    if (!ec) stream.socket().assign(tcp::v4(), fd, ec);
    return websocket::stream<beast::tcp_stream>(std::move(stream));
  }

  void dispatchWrite() {
    net::dispatch(ws_->get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }

  // REQUIRES: mu_ held.
  template <class F>
  void postLocked(F fn) {
    if (gone_) return;
    net::post(ws_->get_executor(), [self = shared_from_this(), fn] { fn(*self); });
  }

  void post(std::function<void(Bridge&)> fn) {
    std::lock_guard lock(mu_);
    postLocked(std::move(fn));
  }

  void onAccepted() {
    ws_->binary(true);
    // Attach hands over the scrollback at once, through OnOutput: not under mu_.
    auto session = registry_.Attach(taskId_, shared_from_this());
    {
      std::lock_guard lock(mu_);
      session_ = session;
    }
    if (!session) OnEnd();  // the terminal ended between the check and the handshake
    doRead();
  }

  void doRead() {
    ws_->async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      finish(ec);
      return;
    }
    std::string data = beast::buffers_to_string(readBuf_.data());
    readBuf_.consume(readBuf_.size());
    if (!session_) {
      doRead();
      return;
    }
    if (ws_->got_text()) {
      if (auto resize = ParseResizeMessage(data)) {
        registry_.ResizeFromBrowser(taskId_, *session_, resize->cols, resize->rows);
        doRead();
        return;
      }
    }
    std::weak_ptr<Bridge> weak = weak_from_this();
    bool goOn = session_->Write(std::move(data), [weak](bool taken) {
      auto b = weak.lock();
      if (!b) return;
      if (taken) b->post([](Bridge& self) { self.doRead(); });
      else b->post([](Bridge& self) { self.refuseInput(); });
    });
    if (goOn) doRead();
  }

  void doWrite() {
    std::unique_lock lock(mu_);
    if (finished_) {
      writing_ = false;
      return;
    }
    if (queue_.empty()) {
      if (ended_ && !closeSent_) {
        closeSent_ = true;
        lock.unlock();
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(kShellExitedCode), kShellExitedReason),
                        [self = shared_from_this()](beast::error_code) {});
        return;
      }
      writing_ = false;
      return;
    }
    // Output that queued up while the last message was on its way goes out as one
    // message (never more than one read's limit), so a browser that is behind
    // catches up with fewer, fuller messages; nothing waits to be joined.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    while (!queue_.empty() && current_.size() + queue_.front().size() <= TerminalSession::kChunkBytes) {
      current_ += queue_.front();
      queue_.pop_front();
    }
    lock.unlock();
    ws_->async_write(net::buffer(current_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->finish(ec);
        return;
      }
      bool caughtUp = false;
      std::shared_ptr<TerminalSession> session;
      {
        std::lock_guard lock(self->mu_);
        caughtUp = self->queued_ > kBehindOutput && self->queued_ - self->current_.size() <= kBehindOutput;
        self->queued_ -= self->current_.size();
        session = self->session_;
      }
      if (caughtUp && session) session->OutputDrained();
      self->doWrite();
    });
  }

  void dropSlowClient() {
    ColorPrintf(Color::kYellow, "PTY WebSocket: 浏览器读取过慢，已断开 (task {})\n", taskId_);
    dropConnection();
  }

  void dropConnection() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close();
  }

  // The program took none of what was typed for a long while and it was dropped: the
  // browser is told with a close message of its own, and the terminal runs on.
  void refuseInput() {
    ColorPrintf(Color::kYellow, "PTY WebSocket: 终端长时间未读取输入，已丢弃并断开 (task {})\n", taskId_);
    {
      std::lock_guard lock(mu_);
      if (finished_ || closeSent_) return;
      finished_ = closeSent_ = true;
      queue_.clear();
      queued_ = 0;
    }
    detach();
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(kInputNotReadCode), kInputNotReadReason),
                     [self = shared_from_this()](beast::error_code) {});
  }

  // The browser is gone or the connection broke: stop taking output. The terminal
  // itself stays for a later attach.
  void finish(beast::error_code ec) {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      queue_.clear();
      queued_ = 0;
    }
    detach();
    if (ec != websocket::error::closed) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
  }

  void detach() {
    std::shared_ptr<TerminalSession> session;
    {
      std::lock_guard lock(mu_);
      session = session_;
    }
    if (session) session->Detach(this);
  }

  TerminalRegistry& registry_;
  const std::string taskId_;
  const UpgradeRequest request_;
  net::execution_context* const server_;  // the context of the server that accepted the connection
  // Used on the terminals' loop only; reset (under mu_) when that loop shuts down.
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer readBuf_;               // loop only
  std::string current_;                      // loop only: the message being written

  mutable std::mutex mu_;  // the output queue; also taken by the server's shutdown
  std::shared_ptr<TerminalSession> session_;  // guarded by mu_; set once on the loop, which reads it freely
  std::deque<std::string> queue_;             // guarded by mu_
  size_t queued_ = 0;                         // guarded by mu_: bytes in queue_ and current_
  bool writing_ = false;                      // guarded by mu_: a write is posted or in flight
  bool ended_ = false;                        // guarded by mu_: the terminal ended
  bool closeSent_ = false;                    // guarded by mu_
  bool finished_ = false;                     // guarded by mu_: no more output for this browser
  bool gone_ = false;                         // guarded by mu_: the executor is gone
};

void BridgeService::Add(const std::shared_ptr<Bridge>& b) {
  std::lock_guard lock(mu_);
  std::erase_if(bridges_, [](const auto& w) { return w.expired(); });
  bridges_.push_back(b);
}

void BridgeService::shutdown() {
  std::vector<std::shared_ptr<Bridge>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& weak : bridges_) {
      if (auto b = weak.lock()) live.push_back(std::move(b));
    }
  }
  for (const auto& b : live) b->ContextGone(context());
}

}  // namespace

std::optional<ResizeMessage> ParseResizeMessage(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get_ref<const std::string&>() != "resize") return std::nullopt;
  ResizeMessage m;
  for (auto [key, out] : {std::pair{"cols", &m.cols}, std::pair{"rows", &m.rows}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    *out = static_cast<int>(v);
  }
  return m;
}

Status ServeWebSocket(TerminalRegistry& registry, const UpgradeRequest& request, tcp::socket socket,
                      const std::string& taskId) {
  auto bridge = std::make_shared<Bridge>(registry, taskId, request, std::move(socket));
  auto accepted = bridge->Start();
  try {
    return accepted.get();
  } catch (const std::future_error&) {
    // The executor stopped before the handshake ran (the server is stopping).
    return Fail("websocket upgrade: server stopped");
  }
}

}  // namespace qmt::term
