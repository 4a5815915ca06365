#pragma once
// The DevTools HTTP endpoint on 127.0.0.1 at the debug port, where a Chrome the user
// started with that port answers: the readiness probe and the browser-level WebSocket
// address.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt::browser {

// How long a look at the port waits for /json/version: short where the answer only
// shows a state, long enough for a loaded machine where a silent port would make the
// program start a Chrome of its own (which then finds the profile in use and ends).
inline constexpr std::chrono::milliseconds kReadyProbeTimeout{400};
inline constexpr std::chrono::milliseconds kLaunchProbeTimeout{5000};

// "http://127.0.0.1:%d/json/version".
std::string chromeDebugVersionURL(int port);

inline constexpr std::string_view kForeignListenerText = "the port's listener belongs to another user";

// The body of GET /json/version when it answers status 200 within `timeout`.
// Errors: the transport's text, "GET <url>: status <n>", or "GET <url>: " and
// kForeignListenerText when another user's process listens on the port (nothing is
// sent to it).
Result<std::string> fetchDebugVersion(int port, std::chrono::milliseconds timeout);

// True when /json/version answers 200 within `timeout`.
bool ChromeDebugReady(int port, std::chrono::milliseconds timeout = kReadyProbeTimeout);

// The "webSocketDebuggerUrl" of /json/version, always pointed at 127.0.0.1 and the
// debug port (whatever host and port Chrome names), so the connection never leaves
// the loopback endpoint that was probed.
Result<std::string> browserControlURL(int port);

// The rewriting step on its own: "ws://HOST[:PORT]/path" -> "ws://127.0.0.1:<port>/path".
// Anything but a ws:// address with a path is an error.
Result<std::string> rewriteDebuggerURL(std::string_view wsUrl, int port);

}  // namespace qmt::browser
