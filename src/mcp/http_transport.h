#pragma once
// The Streamable HTTP transport (MakeHttpTransport in transport.h) and the reader of
// the Server-Sent Events it receives.
//
// Every message is POSTed to the server's one URL. The answer is either JSON (one
// message or a batch), an event stream that carries the answers to the request and
// whatever the server sends before them (progress, its own requests), or 202 Accepted
// for notifications and answers. The session id the server gives in its answer to
// initialize goes with every later request, as does the protocol revision once the
// handshake is done; the transport then opens the optional GET stream on which the
// server sends requests and notifications of its own.
//
// A stream that drops (the GET stream, or an answer stream before its answer came) is
// resumed with GET and the id of the last event seen, after the delay the server asked
// for, so no message is lost.
//
// Errors a client decides on, by code:
//   kUnavailable  the server ended the session (404 to a request that carried its id);
//                 the next initialize starts a new one
//   kTimeout      the request's deadline passed
//   kCancelled    the caller's token fired, or the transport was closed
//   kInvalid      the server sent what cannot be framed or parsed, or a message larger
//                 than the options allow
// Header values are secrets: no error text or log line carries them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "mcp/transport.h"

namespace qmt::mcp {

// One event of a text/event-stream.
struct SseEvent {
  std::string type;  // "event:" field; empty means "message"
  std::string data;  // "data:" lines joined with "\n"
  std::string id;    // the last event id in force when the event was dispatched
};

// Splits a byte stream into events the way browsers do: "field: value" lines, a blank
// line ends an event, lines starting with ":" are comments, "\r\n", "\n" and "\r"
// line ends. The last event id and the reconnection delay outlive a connection, so a
// stream resumed elsewhere goes on with them (Restart between connections).
class SseReader {
 public:
  explicit SseReader(std::size_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

  // Feeds bytes as they arrive; `onEvent` gets each complete event and returns false
  // to stop. An event (or a line) longer than maxEventBytes is an Invalid error.
  // Returns false when `onEvent` asked to stop.
  Result<bool> Feed(std::string_view chunk, const std::function<bool(SseEvent event)>& onEvent);

  // Forgets a half-received event (its connection is gone); keeps the last event id
  // and the delay.
  void Restart();

  // The id of the last complete event (empty: none had one).
  const std::string& lastEventId() const { return lastEventId_; }
  // The reconnection delay the server asked for with "retry:".
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  // One complete line (without its line end); false when onEvent asked to stop.
  Result<bool> line(std::string_view text, const std::function<bool(SseEvent event)>& onEvent);

  std::size_t maxEventBytes_;
  std::string partial_;       // bytes of a line not yet ended
  bool skipLeadingLf_ = false;  // the last chunk ended in "\r": a "\n" first ends nothing
  std::string type_;
  std::string data_;
  bool hasData_ = false;
  std::string idBuffer_;      // "id:" of the event being received
  std::string lastEventId_;   // committed when an event ends
  std::optional<std::chrono::milliseconds> retry_;
};

// How a transport waits before it opens a dropped stream again when the server asked
// for no delay: `first`, doubled per failed try up to `longest`; after `tries` failed
// tries in a row the stream counts as lost.
struct ReconnectPolicy {
  std::chrono::milliseconds first{200};
  std::chrono::milliseconds longest{5000};
  int tries = 5;
};

// MakeHttpTransport with a reconnection policy of the caller's own.
std::unique_ptr<Transport> MakeHttpTransport(HttpTransportOptions options, ReconnectPolicy policy);

}  // namespace qmt::mcp
