#pragma once
// The seam between the MCP client and the wire it speaks over. A transport carries
// JSON-RPC messages (requests, answers, notifications) both ways; the client above it
// does the protocol (handshake, ids, time-outs, cancellation) and never knows whether
// the server is a child on stdio or a Streamable HTTP endpoint.
//
// Threads: `Send` is called from any thread and returns once the message is handed
// over (written to the child, or POSTed and its answer read); messages from the
// server reach `onMessage` on a thread of the transport's own, one at a time, in the
// order they arrived. Neither side holds a lock of its own while calling the other.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/error.h"
#include "core/http_client.h"

namespace qmt::mcp {

using Clock = std::chrono::steady_clock;

// The largest single message a transport accepts from a server; a longer one ends
// the connection with an error instead of growing without bound.
inline constexpr std::size_t kDefaultMaxMessageBytes = 16u << 20;

class Transport {
 public:
  struct Handlers {
    // One message from the server (already parsed; not guaranteed to be valid
    // JSON-RPC: the client checks its shape).
    std::function<void(nlohmann::json message)> onMessage;
    // Once, when the transport ended by itself (the child exited, the stream broke
    // past recovery, garbage that cannot be framed). Not called after Close().
    std::function<void(Error why)> onClosed;
    // A line of the server's own diagnostics (a child's stderr), for the log.
    std::function<void(std::string line)> onLog;
  };

  virtual ~Transport() = default;

  // Connects (starts the child, or checks nothing for HTTP until the first POST).
  // Ends early with the token's error when it fires.
  virtual Status Start(Handlers handlers, CancelToken* token) = 0;

  // Hands one message to the server, waiting at most until `deadline` (and never
  // past the token). For HTTP, answers carried in the POST's own response (JSON or
  // an SSE stream) are delivered through onMessage before or after Send returns.
  virtual Status Send(const nlohmann::json& message, Clock::time_point deadline,
                      CancelToken* token) = 0;

  // Called by the client once the initialize handshake is done, with the protocol
  // revision both sides agreed on (HTTP sends it as a header on every later request
  // and may open its listening stream then).
  virtual void Negotiated(const std::string& protocolVersion) = 0;

  // Ends the connection and everything it started (the child and its process
  // group; an HTTP session is deleted where the server gave one). Idempotent.
  virtual void Close() = 0;
};

// A Streamable HTTP server.
struct HttpTransportOptions {
  std::string url;
  HttpHeaders headers;                       // e.g. Authorization (secrets: never logged)
  std::optional<ProxySettings> proxy;        // none: curl's default
  std::chrono::milliseconds requestTimeout{60000};
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
};
std::unique_ptr<Transport> MakeHttpTransport(HttpTransportOptions options);

}  // namespace qmt::mcp
