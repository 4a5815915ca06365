#pragma once
// The WebSocket bridge between a task's terminal and a browser: terminal output goes
// to the browser as binary messages of at most 32 KiB (first the scrollback, then the
// live stream), keystrokes come back as text or binary messages, and a text message
// {"type":"resize","cols":C,"rows":R} resizes the terminal instead of being typed.
// When the terminal ends, the browser gets the close code 4001 "shell exited"; when
// the browser goes away, the terminal stays for a later attach.
//
// The connection is served asynchronously on the terminals' loop (terminal_loop.h),
// the thread that also reads and writes the terminal, so no thread waits on a browser
// and a keystroke and its echo never change threads; the connection still ends when
// the server that accepted it stops. Output for a browser that does not keep up is
// queued up to 8 MiB; beyond that the browser is disconnected and the terminal runs
// on. Typed input waits in the terminal's own bounded queue; while it is full, no
// further message is read from the browser, and when the program takes none of it for
// the terminal's stall time, the browser gets the close code 4002 "input not read".
// A browser that goes silent is found by keep-alive pings and dropped after the idle
// time-out (300 s).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "term/terminals.h"

namespace qmt::term {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct ResizeMessage {
  int cols = 0;
  int rows = 0;
};
// A text message that is a JSON object whose "type" is exactly "resize", with integer
// (or absent, meaning 0) "cols" and "rows". Anything else is keyboard input.
std::optional<ResizeMessage> ParseResizeMessage(std::string_view text);

// Upgrades the connection that sent `request` (its header already read) and attaches
// it to the task's terminal. The caller has admitted the request's Host and Origin
// (the HTTP server's layers do) and answers requests for tasks without a terminal
// itself; a terminal that ends meanwhile gives the browser 4001 at once. Returns when
// the handshake is over: an error when the upgrade failed (the client then got an
// HTTP error answer), otherwise the connection goes on on its own.
Status ServeWebSocket(TerminalRegistry& registry, const UpgradeRequest& request,
                      boost::asio::ip::tcp::socket socket, const std::string& taskId);

}  // namespace qmt::term
