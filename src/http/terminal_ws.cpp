// GET /api/shell/pty/ws?task_id=...: the connection becomes the WebSocket of the task's
// terminal (term/websocket.h). The server's Host and Origin layers have run before
// this handler, so only the program's own front end, an allowed front-end origin or a
// client without an Origin gets here.
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/base64.h"
#include "core/console.h"
#include "core/text.h"
#include "http/router.h"
#include "http/routes.h"
#include "term/terminals.h"
#include "term/websocket.h"

namespace qmt::http {
namespace {

namespace beasthttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Answers a request whose connection was handed over, then ends the connection.
void answerAndClose(tcp::socket& socket, const Response& r) {
  beasthttp::response<beasthttp::string_body> res{static_cast<beasthttp::status>(r.status), 11};
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  boost::beast::error_code ec;
  beasthttp::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// The handshake's key must be 16 bytes in Base64 (24 characters), as the protocol asks;
// anything else is not a WebSocket client's handshake.
bool validWebSocketKey(std::string_view key) {
  if (key.size() != 24) return false;
  auto bytes = Base64Decode(key);
  return bytes && bytes->size() == 16;
}

void apiShellPtyWS(Request& req, tcp::socket socket) {
  if (!validWebSocketKey(req.Header("Sec-WebSocket-Key"))) {
    return answerAndClose(socket, Response::Json(ErrorJson("Sec-WebSocket-Key 无效", ErrorCode::kInvalid), 400));
  }
  std::string taskId = TrimSpace(req.Query("task_id"));
  if (taskId.empty()) return answerAndClose(socket, Response::Json(ErrorJson("缺少 task_id", ErrorCode::kInvalid), 400));
  if (!term::Terminals().Get(taskId)) {
    return answerAndClose(socket, Response::Text(404, "PTY 会话不存在，请先 connect"));
  }
  if (auto st = term::ServeWebSocket(term::Terminals(), req.raw(), std::move(socket), taskId); !st) {
    ColorPrintf(Color::kRed, "PTY WebSocket:{}\n", st.error().message());
  }
}

}  // namespace

void RegisterTerminalWebSocket(Router& r) { r.HandleUpgrade("GET", "/api/shell/pty/ws", apiShellPtyWS); }

}  // namespace qmt::http
