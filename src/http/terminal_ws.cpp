// GET /api/shell/pty/ws?task_id=...: the connection becomes the WebSocket of the task's
// terminal (term/websocket.h). The server's Host and Origin layers have run before
// this handler, so only the program's own front end, an allowed front-end origin or a
// client without an Origin gets here.
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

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

void apiShellPtyWS(Request& req, tcp::socket socket) {
  std::string taskId = TrimSpace(req.Query("task_id"));
  if (taskId.empty()) return answerAndClose(socket, Response::Json({{"error", "缺少 task_id"}}, 400));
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
