#pragma once
// An MCP client over any Transport: the initialize handshake, the server's tools, tool
// calls with progress and cancellation, and the requests a server may send back (ping,
// elicitation). It speaks protocol revision 2025-06-18 and accepts a server that
// answers with 2025-03-26.
//
// Every request has a time-out, and the waits end at once when the caller's token
// fires (the server is then told with notifications/cancelled) or the connection ends.
// Messages from the server are handled on the transport's thread; a request that
// waits on the user (elicitation) runs on a thread of its own, so a slow answer never
// holds the server's other messages. A server that sends garbage or floods
// notifications only costs the transport's thread the work of reading them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/transport.h"

namespace qmt::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kPreviousProtocolVersion = "2025-03-26";

// One tool as the server describes it.
struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::json inputSchema = nlohmann::json::object();
};

// The result of a tool call in the form the agent uses: the text parts joined, the
// images apart (Base64 with their type).
struct ToolCallResult {
  std::string text;
  struct Image {
    std::string data;  // Base64
    std::string mimeType;
  };
  std::vector<Image> images;
  bool isError = false;
  bool cut = false;  // the text was longer than the cap and was cut
};

struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
using ProgressFn = std::function<void(const Progress&)>;

// A server's elicitation/create request and the user's answer.
struct ElicitRequest {
  std::string message;
  nlohmann::json requestedSchema = nlohmann::json::object();
};
struct ElicitAnswer {
  std::string action;  // "accept", "decline" or "cancel"
  nlohmann::json content = nlohmann::json::object();  // with "accept"
};
// Asks the user; waits at most while the token has not fired (it fires when the
// server cancels the request or the client closes).
using ElicitFn = std::function<Result<ElicitAnswer>(const ElicitRequest&, CancelToken* token)>;

struct ClientOptions {
  std::string clientName = "quillmate";
  std::string clientVersion = "1";
  std::chrono::milliseconds requestTimeout{60000};
  // Text of a tool result beyond this is cut, with a notice saying so.
  std::size_t maxResultBytes = 256u << 10;
  // At most this many elicitation requests wait on the user at once; more are refused.
  std::size_t maxPendingElicitations = 4;
  ElicitFn onElicit;                        // none: elicitation is not offered
  std::function<void()> onToolsChanged;     // notifications/tools/list_changed
  std::function<void(std::string)> onLog;   // server logs and protocol oddities
  std::function<void(Error)> onClosed;      // the connection ended by itself
};

class Client {
 public:
  // Starts the transport and does the handshake (initialize, then
  // notifications/initialized), within the request time-out and the token.
  static Result<std::unique_ptr<Client>> Connect(std::unique_ptr<Transport> transport, ClientOptions options,
                                                 CancelToken* token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every tool, following nextCursor through the pages.
  Result<std::vector<ToolInfo>> ListTools(CancelToken* token);
  // Calls one tool. A result with isError is a result, not an error; errors are the
  // protocol's (the server's JSON-RPC error, a time-out, the token, a lost server).
  Result<ToolCallResult> CallTool(const std::string& name, const nlohmann::json& arguments, const ProgressFn& progress,
                                  CancelToken* token, std::optional<std::chrono::milliseconds> timeout = {});
  Status Ping(CancelToken* token);

  const std::string& protocolVersion() const { return protocolVersion_; }
  const nlohmann::json& serverInfo() const { return serverInfo_; }
  const std::string& instructions() const { return instructions_; }

  // Ends the connection: waiting requests end with an error, pending elicitations are
  // cancelled. Idempotent; not from a handler of this client.
  void Close();

 private:
  struct Pending {
    std::optional<nlohmann::json> answer;  // the whole response message
    ProgressFn progress;
  };

  Client(std::unique_ptr<Transport> transport, ClientOptions options);
  Result<nlohmann::json> request(const std::string& method, nlohmann::json params, CancelToken* token,
                                 std::chrono::milliseconds timeout, const ProgressFn& progress = {});
  Status notify(const std::string& method, nlohmann::json params);
  void onMessage(nlohmann::json message);
  void onRequest(const nlohmann::json& message);
  void onNotification(const nlohmann::json& message);
  void answer(const nlohmann::json& id, Result<nlohmann::json> result);
  void elicit(nlohmann::json id, ElicitRequest request, std::shared_ptr<CancelToken> token);
  void log(std::string line);
  Status handshake(CancelToken* token);

  const ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  std::string protocolVersion_;
  nlohmann::json serverInfo_ = nlohmann::json::object();
  std::string instructions_;
  std::atomic<std::uint64_t> nextId_{0};
  std::atomic<std::uint64_t> garbage_{0};  // messages that were not JSON-RPC

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                                      // guarded by mu_
  std::optional<Error> lost_;                                // guarded by mu_: why the connection ended
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_: by request id
  // guarded by mu_: elicitations waiting on the user, by the server's request id text
  std::map<std::string, std::shared_ptr<CancelToken>> elicitations_;
  std::vector<std::thread> elicitThreads_;                   // guarded by mu_
};

// The content of a tools/call result as text and images, the text cut at `maxBytes`.
ToolCallResult ConvertToolResult(const nlohmann::json& result, std::size_t maxBytes);

// The content of an elicitation form filled with the schema's defaults (for a form
// that opens pre-filled).
nlohmann::json ElicitDefaults(const nlohmann::json& requestedSchema);

}  // namespace qmt::mcp
