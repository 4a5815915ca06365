/*
 * Asks whatever listens on the loopback debug port for its version document and derives a
 * WebSocket address from the answer. fetchDebugVersion does the one HTTP exchange;
 * ChromeDebugReady keeps only whether it succeeded, while browserControlURL parses the body and
 * hands the address in it to rewriteDebuggerURL. Calls share no state, since each exchange has its
 * own io_context and connection.
 */
#include "browser/devtools_endpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/listener_owner.h"

namespace qmt::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kVersionTimeout{5};

}  // namespace

std::string chromeDebugVersionURL(int port) { return fmt::format("http://127.0.0.1:{}/json/version", port); }

Result<std::string> fetchDebugVersion(int port, std::chrono::milliseconds timeout) {
  // Anyone on the machine may bind the port first; only a listener of this user's own
  // is taken for the user's Chrome (it would otherwise receive every page and keystroke).
  if (auto owner = platform::LoopbackListenerOwner(port); owner && *owner != platform::CurrentUserId()) {
    return Fail(fmt::format("GET {}: {}", chromeDebugVersionURL(port), kForeignListenerText));
  }
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/json/version", 11};
  // Chrome answers only requests whose Host is an IP address or localhost.
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::response<http::string_body> response;
  // Starts as an error, so only a completed read can turn it into success.
  beast::error_code result = asio::error::would_block;

  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // Set once, so connect, write and read share this one limit; when it passes, the pending step
  // completes with an error.
  stream.expires_after(timeout);
  // The nested handlers hold locals by reference, which works because io.run() below finishes them
  // before this function returns.
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code ec2, std::size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buffer, response, [&](beast::error_code ec3, std::size_t) { result = ec3; });
    });
  });
  // Blocks this thread until the read completes or the first failed step leaves no further work
  // queued.
  io.run();
  const std::string url = chromeDebugVersionURL(port);
  // Either way no Chrome answers on the port: the connection is to be made anew.
  if (result) return Fail(Error::Unavailable(fmt::format("GET {}: {}", url, result.message())));
  if (response.result_int() != 200) {
    return Fail(Error::Unavailable(fmt::format("GET {}: status {}", url, response.result_int())));
  }
  return std::move(response.body());
}

bool ChromeDebugReady(int port, std::chrono::milliseconds timeout) { return fetchDebugVersion(port, timeout).has_value(); }

Result<std::string> rewriteDebuggerURL(std::string_view wsUrl, int port) {
  constexpr std::string_view kScheme = "ws://";
  if (!wsUrl.starts_with(kScheme)) return Fail(fmt::format("unexpected webSocketDebuggerUrl {:?}", wsUrl));
  std::string_view rest = wsUrl.substr(kScheme.size());
  size_t slash = rest.find('/');
  // A slash at 0 means an empty host.
  if (slash == std::string_view::npos || slash == 0) {
    return Fail(fmt::format("unexpected webSocketDebuggerUrl {:?}", wsUrl));
  }
  // The slash stays with the path: for a rest of "localhost:1/devtools/x" it is at 11, and
  // "/devtools/x" is kept.
  return fmt::format("ws://127.0.0.1:{}{}", port, rest.substr(slash));
}

Result<std::string> browserControlURL(int port) {
  auto body = fetchDebugVersion(port, kVersionTimeout);
  if (!body) return std::unexpected(body.error());
  // With exceptions off, malformed JSON gives a discarded value, which the is_object() test below
  // rejects.
  auto version = nlohmann::json::parse(*body, nullptr, false);
  if (!version.is_object() || !version.contains("webSocketDebuggerUrl") || !version["webSocketDebuggerUrl"].is_string()) {
    return Fail(fmt::format("{}: no webSocketDebuggerUrl in the answer", chromeDebugVersionURL(port)));
  }
  return rewriteDebuggerURL(version["webSocketDebuggerUrl"].get<std::string>(), port);
}

}  // namespace qmt::browser
