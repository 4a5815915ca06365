#pragma once
// A client of the Chrome DevTools Protocol over one connection to Chrome's browser
// level: a WebSocket to its endpoint (ws://127.0.0.1:PORT/devtools/browser/ID), or the
// private pipe pair of a Chrome started with --remote-debugging-pipe, which no other
// process can reach.
//
// Commands carry increasing ids; Call sends one and waits for the reply with the same
// id until its deadline. Commands for a page go through a flattened session: attaching
// to the page target gives a session id that the command carries beside its id, and
// the page's replies and events come back on the same connection with that session id.
// Events (messages without an id) go to the event handler; the client itself follows
// the target events to forget sessions of detached targets and to tell when a closed
// target is gone.
//
// Threads: one thread per client runs the connection (reads, writes, the event
// handler); callers on any thread send commands and wait for their replies. The
// handshake sends no Origin header: Chrome only accepts WebSocket clients that send
// none or one from its allow-list.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/error.h"
#include "platform/fd.h"

namespace qmt::browser {

using Clock = std::chrono::steady_clock;

// A handler of protocol events: method, params, and the session id ("" for events of
// the browser itself).
using CdpEventHandler = std::function<void(const std::string& method, const nlohmann::json& params,
                                           const std::string& sessionId)>;

class CdpClient {
 public:
  // Connects to a ws:// address; the TCP connection and the WebSocket handshake must
  // complete within `timeout`. Errors: "DevTools connect to <url> failed: <reason>".
  static Result<std::unique_ptr<CdpClient>> Connect(const std::string& wsUrl, std::chrono::milliseconds timeout);
  // Talks over the pipe pair of a Chrome this program started (the write end of its
  // descriptor 3 and the read end of its descriptor 4; on Windows both ends must allow
  // overlapped calls). Nothing is exchanged yet: the first call's reply shows that
  // Chrome is up.
  static std::unique_ptr<CdpClient> ConnectPipe(platform::UniqueFd toChrome, platform::UniqueFd fromChrome);

  // Closes the connection (see Close).
  ~CdpClient();
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // Sends `method` with `params` (to the browser when sessionId is empty, else to that
  // session) and returns the reply's "result" object. Errors: the protocol's error
  // ("<message> (<code>)", with its "data" after ": " when given), "DevTools call
  // <method> timed out" once the deadline has passed, "DevTools connection closed:
  // <reason>" when the connection ends before the reply, and the token's error as soon
  // as `token` fires (the reply, should it come, is dropped).
  Result<nlohmann::json> Call(std::string_view method, nlohmann::json params, std::string_view sessionId,
                              Clock::time_point deadline, CancelToken* token = nullptr);
  // Sends a command whose reply nobody waits for (releasing remote objects).
  void Post(std::string_view method, nlohmann::json params, std::string_view sessionId);

  // A flattened session on the target, attached once and kept until the target detaches
  // (the page closed, navigated across processes in some cases, or a client detached it).
  Result<std::string> AttachToTarget(const std::string& targetId, Clock::time_point deadline,
                                     CancelToken* token = nullptr);
  // Waits until Chrome reports the target destroyed; false when the deadline passed first.
  bool WaitTargetDestroyed(const std::string& targetId, Clock::time_point deadline);

  // Replaces the handler of events (runs on the connection's thread; it must not call
  // Call, whose reply that thread would have to read).
  void SetEventHandler(CdpEventHandler handler);

  // True once the connection has ended (Chrome closed or restarted, or Close).
  bool Closed() const;
  // Ends the connection (a WebSocket close, bounded by the close time limit), fails the
  // calls still waiting, and joins the connection's thread. Idempotent. Must not be
  // called from the event handler.
  void Close();

 private:
  struct Impl;
  explicit CdpClient(std::unique_ptr<Impl> impl);
  // Starts reading and the connection's thread.
  static std::unique_ptr<CdpClient> start(std::unique_ptr<Impl> impl);

  void onMessage(std::string text);
  void onClosed(const std::string& reason);
  void send(std::string text);
  int64_t nextId();

  std::unique_ptr<Impl> impl_;  // the transport; used on the connection's thread only
  std::thread thread_;
  std::once_flag closeOnce_;

  struct Pending {
    std::optional<Result<nlohmann::json>> reply;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on every reply, target event and the close
  int64_t lastId_ = 0;                                   // guarded by mu_
  std::map<int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::map<std::string, std::string> sessions_;          // target id -> session id; guarded by mu_
  std::set<std::string> destroyed_;                      // targets reported destroyed; guarded by mu_
  std::optional<std::string> closedReason_;              // set once; guarded by mu_
  CdpEventHandler handler_;                              // guarded by mu_
};

}  // namespace qmt::browser
