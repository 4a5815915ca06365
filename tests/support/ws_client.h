#pragma once
// A WebSocket client for tests and benchmarks (header only): Boost.Beast over a
// loopback connection, every wait bounded, with the HTTP answer of a refused upgrade
// and the close code of a closed connection kept for the caller.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qmt::testing {

class WsClient {
 public:
  using ms = std::chrono::milliseconds;
  struct Frame {
    bool binary = false;
    std::string data;
  };

  // Opens ws://127.0.0.1:<port><target>, with an Origin header unless `origin` is empty.
  // False when the connection or the upgrade failed: status() and body() then hold the
  // server's HTTP answer (0 when there was none), error() the reason.
  bool Open(unsigned short port, const std::string& target, const std::string& origin = "", ms limit = ms(10000)) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
      error_ = ec.message();
      return false;
    }
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& req) {
          if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
    bool done = false;
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target, [&](boost::beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!wait(done, limit) || ec) {
      error_ = ec ? ec.message() : "time-out";
      return false;
    }
    open_ = true;
    return true;
  }

  unsigned status() const { return response_.result_int(); }
  const std::string& body() const { return response_.body(); }
  const std::string& error() const { return error_; }

  bool SendText(std::string_view text, ms limit = ms(10000)) { return send(text, false, limit); }
  bool SendBinary(std::string_view data, ms limit = ms(10000)) { return send(data, true, limit); }

  // The next message; none when the connection closed (closeCode()), failed (error())
  // or nothing came within `limit`.
  std::optional<Frame> Read(ms limit = ms(10000)) {
    if (!open_) return std::nullopt;
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_read(buf_, [&](boost::beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!wait(done, limit)) {
      error_ = "time-out";
      return std::nullopt;
    }
    if (ec) {
      open_ = false;
      error_ = ec.message();
      if (ec == boost::beast::websocket::error::closed) {
        closeCode_ = ws_.reason().code;
        closeReason_ = std::string(ws_.reason().reason.c_str());
      }
      return std::nullopt;
    }
    Frame f{ws_.got_binary(), boost::beast::buffers_to_string(buf_.data())};
    buf_.consume(buf_.size());
    if (f.binary) {
      output_ += f.data;
      received_ += f.data.size();
      if (keepTail_ && output_.size() > keepTail_) output_.erase(0, output_.size() - keepTail_);
    }
    return f;
  }

  // Reads until the terminal output received (all binary messages so far, joined)
  // contains `text` after position `from`; false at the end of the connection or
  // after `limit`.
  bool ReadUntil(std::string_view text, ms limit = ms(20000), size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read(left)) return false;
    }
    return true;
  }
  // Reads until the connection ends; true when it ended with a close message.
  bool ReadToClose(ms limit = ms(20000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!Read(left)) return closeCode_ != 0;
    }
  }

  const std::string& output() const { return output_; }
  // Keeps only the last `bytes` of the output (benchmarks moving hundreds of MB); 0
  // keeps all of it.
  void KeepOutputTail(size_t bytes) { keepTail_ = bytes; }
  // Terminal output bytes received in all.
  size_t received() const { return received_; }
  int closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  bool isOpen() const { return open_; }

  // Sends the close message (1000) and waits for the server's.
  void Close(ms limit = ms(10000)) {
    if (!open_) return;
    bool done = false;
    ws_.async_close(boost::beast::websocket::close_code::normal, [&](boost::beast::error_code) { done = true; });
    wait(done, limit);
    open_ = false;
  }
  // Drops the connection without a close message (a browser tab that vanished).
  void Abort() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
    open_ = false;
  }

 private:
  bool send(std::string_view data, bool binary, ms limit) {
    if (!open_) return false;
    ws_.binary(binary);
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_write(boost::asio::buffer(data.data(), data.size()), [&](boost::beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return wait(done, limit) && !ec;
  }

  // Runs the client's operations until `done` or `limit`; on time-out the pending
  // operation is cancelled (and the connection is of no further use).
  bool wait(bool& done, ms limit) {
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_until(deadline);
    }
    if (done) return true;
    boost::system::error_code ec;
    ws_.next_layer().cancel(ec);
    ioc_.restart();
    while (!done) ioc_.run_one();
    open_ = false;
    return false;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  boost::beast::websocket::response_type response_;
  boost::beast::flat_buffer buf_;
  std::string output_;
  size_t keepTail_ = 0;
  size_t received_ = 0;
  std::string error_;
  bool open_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

}  // namespace qmt::testing
