#pragma once
// The program's tool servers: one supervisor thread per enabled server of the
// configuration connects it, lists its tools, follows tools/list_changed and, when the
// connection ends (a crashed child, a broken stream), marks it as failed and connects
// again after a back-off that doubles up to a limit. Apply brings the running set in
// line with the configuration; Stop ends them all (the program's end).
//
// Locks: the hub's mutex guards the table of servers and each server's state; it is
// never held while talking to a server, waiting for one, or joining a supervisor.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "mcp/client.h"

namespace qmt::mcp {

enum class ServerStatus { kDisabled, kConnecting, kConnected, kError };
// "disabled", "connecting", "connected", "error"
std::string_view StatusName(ServerStatus status);

struct ServerState {
  std::string name;
  ServerStatus status = ServerStatus::kDisabled;
  std::string error;              // why it is not connected (kError)
  std::vector<ToolInfo> tools;    // as the server lists them (switched-off ones too)
  int restarts = 0;               // connections made again after one ended
};

// One tool as the agent offers it to the model.
struct HubTool {
  std::string name;  // "<server>__<tool>": [A-Za-z0-9_-], at most 64 characters, unique
  std::string server;
  std::string tool;
  std::string description;
  nlohmann::json inputSchema;
  bool trusted = false;  // its server runs calls without asking first
};

// The catalogue name of a server's tool: characters outside [A-Za-z0-9_-] become "_",
// cut to 64 characters.
std::string ToolCatalogName(std::string_view server, std::string_view tool);

// What a call brings besides its arguments.
struct CallContext {
  ProgressFn progress;   // the server's progress notifications
  ElicitFn elicit;       // questions the server asks while the call runs
  CancelToken* token = nullptr;
};

// Makes the transport of one configured server.
using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(const McpServerConfig&)>;
// A child on stdio for a command, Streamable HTTP for a url.
Result<std::unique_ptr<Transport>> DefaultTransport(const McpServerConfig& server);

struct HubOptions {
  TransportFactory transport = DefaultTransport;
  std::chrono::milliseconds requestTimeout{30000};  // handshake, listing, ping
  std::chrono::milliseconds callTimeout{600000};    // one tool call
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds longestBackoff{60000};
  // A connection that lasted this long starts the back-off from the first step again.
  std::chrono::milliseconds stableAfter{60000};
  std::size_t maxResultBytes = 256u << 10;
  std::function<void()> onChanged;  // a server's state or tools changed (from any thread)
  std::function<void(const std::string& server, const std::string& line)> onLog;
};

class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the enabled servers not yet running, restarts those whose connection
  // settings changed, stops the ones removed or disabled. Switches that need no new
  // connection (trusted, disabled tools) take effect at once.
  void Apply(const std::vector<McpServerConfig>& servers);
  // Every configured server's state, in the configuration's order.
  std::vector<ServerState> States() const;
  // The tools of the connected, enabled servers, minus the switched-off ones.
  std::vector<HubTool> Tools() const;
  std::optional<HubTool> FindTool(std::string_view name) const;
  // Calls a catalogue tool. Errors: kNotFound for an unknown name, kUnavailable for a
  // server that is not connected (with its error), and the call's own.
  Result<ToolCallResult> Call(std::string_view name, const nlohmann::json& arguments, const CallContext& context);
  // Waits until `name` is connected or in error (tests and start-up checks); false at
  // the deadline.
  bool WaitSettled(std::string_view name, std::chrono::milliseconds limit) const;
  // Ends every server. Idempotent.
  void Stop();

 private:
  struct Server;
  void supervise(const std::shared_ptr<Server>& server);
  void changed();
  void stopServers(std::vector<std::shared_ptr<Server>> servers);

  const HubOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // any server's state changed
  std::vector<std::shared_ptr<Server>> servers_;  // guarded by mu_, in configuration order
  bool stopped_ = false;                          // guarded by mu_
};

// The process's hub, set by the program at start (none in programs without one).
Hub* ProcessHub();
void SetProcessHub(Hub* hub);

}  // namespace qmt::mcp
