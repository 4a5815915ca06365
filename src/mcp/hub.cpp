/*
 * Keeps one supervisor thread per enabled server and merges the tools of the connected ones into a
 * single catalogue that Call dispatches from. Apply swaps the table of servers and starts threads;
 * each thread runs supervise, which publishes status, client and tool list under mu_ for States,
 * Tools and Call to read. Client callbacks only set flags in the Server and notify cv_, so the
 * supervisor does the reacting on its own thread. Stopping sets a flag, cancels a token, wakes cv_
 * and then joins, always after mu_ is released, since a supervisor needs that mutex to finish.
 */
#include "mcp/hub.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"

namespace qmt::mcp {
namespace {

constexpr std::size_t kMaxToolName = 64;

// Not owned: whoever sets it must keep the hub alive for as long as others may fetch the pointer.
std::atomic<Hub*> gProcessHub{nullptr};

// The connection settings: a change of any of them needs a new connection.
bool SameConnection(const McpServerConfig& a, const McpServerConfig& b) {
  // Trusted and disabledTools are left out on purpose, so that changing them keeps the running
  // connection. The name is not compared because Apply has already matched on it.
  return a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd && a.url == b.url &&
         a.headers == b.headers && a.enabled == b.enabled;
}

}  // namespace

std::string_view StatusName(ServerStatus status) {
  switch (status) {
    case ServerStatus::kDisabled: return "disabled";
    case ServerStatus::kConnecting: return "connecting";
    case ServerStatus::kConnected: return "connected";
    case ServerStatus::kError: return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

// Works byte by byte, so a three-byte UTF-8 character becomes three underscores; server "my.srv"
// with tool "read file" gives "my_srv__read_file". By the time of the cut all is ASCII, so no
// character can be split. Different inputs can give the same name, which Tools resolves.
std::string ToolCatalogName(std::string_view server, std::string_view tool) {
  std::string name = std::string(server) + "__" + std::string(tool);
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  if (name.size() > kMaxToolName) name.resize(kMaxToolName);
  return name;
}

Result<std::unique_ptr<Transport>> DefaultTransport(const McpServerConfig& server) {
  // A url wins when both url and command are set; command, args, env and cwd are then ignored.
  if (!server.url.empty()) {
    HttpTransportOptions o;
    o.url = server.url;
    for (const auto& [k, v] : server.headers) o.headers.emplace_back(k, v);
    return MakeHttpTransport(std::move(o), ReconnectPolicy{});
  }
  StdioTransportOptions o;
  o.command = server.command;
  o.args = server.args;
  for (const auto& [k, v] : server.env) o.env.push_back(k + "=" + v);
  o.cwd = server.cwd;
  return MakeStdioTransport(std::move(o));
}

struct Hub::Server {
  McpServerConfig config;          // guarded by mu_
  ServerState state;               // guarded by mu_
  std::shared_ptr<Client> client;  // guarded by mu_: set while connected
  // guarded by mu_: the calls running, newest last; a question the server asks goes
  // to the newest (stdio carries no link from a question to the call it belongs to).
  std::vector<std::pair<std::uint64_t, ElicitFn>> calls;
  std::uint64_t nextCall = 0;      // guarded by mu_
  bool stop = false;               // guarded by mu_
  bool lost = false;               // guarded by mu_: the connection ended
  std::optional<Error> lostWhy;    // guarded by mu_: the transport's reason
  bool toolsChanged = false;       // guarded by mu_
  // Cancelled once and never renewed: a stopped Server is not started again, Apply makes a new one
  // instead.
  std::shared_ptr<CancelToken> stopToken = CancelToken::Create();
  std::thread thread;              // started by Apply, joined by stopServers
};

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

Hub::~Hub() { Stop(); }

// Call without mu_ held: the callback may read States or Tools, which lock that same non-recursive
// mutex.
void Hub::changed() {
  cv_.notify_all();
  if (options_.onChanged) options_.onChanged();
}

void Hub::Apply(const std::vector<McpServerConfig>& configs) {
  std::vector<std::shared_ptr<Server>> toStop;
  std::vector<std::shared_ptr<Server>> toStart;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::vector<std::shared_ptr<Server>> next;
    for (const auto& config : configs) {
      // Each match is taken out of servers_, so what remains after the loop are the servers the
      // new configuration no longer has.
      auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->config.name == config.name; });
      std::shared_ptr<Server> server;
      if (it != servers_.end() && SameConnection((*it)->config, config)) {
        server = *it;
        server->config = config;  // trusted and switched-off tools apply at once
        servers_.erase(it);
      } else {
        if (it != servers_.end()) {
          toStop.push_back(*it);
          servers_.erase(it);
        }
        server = std::make_shared<Server>();
        server->config = config;
        server->state.name = config.name;
        server->state.status = config.enabled ? ServerStatus::kConnecting : ServerStatus::kDisabled;
        if (config.enabled) toStart.push_back(server);
      }
      next.push_back(server);
    }
    for (auto& gone : servers_) toStop.push_back(gone);
    servers_ = std::move(next);
    // Started under the lock, so the new thread waits at its first lock until the new table is in
    // place and its thread member is assigned.
    for (auto& s : toStart) s->thread = std::thread([this, s] { supervise(s); });
  }
  // Joining under mu_ would deadlock, as the supervisors lock it on their way out.
  stopServers(std::move(toStop));
  changed();
}

void Hub::stopServers(std::vector<std::shared_ptr<Server>> servers) {
  for (auto& s : servers) {
    {
      std::lock_guard lock(mu_);
      // Set before the cancel, so a supervisor whose connect or listing fails through the token
      // finds stop and returns instead of reporting an error and backing off.
      s->stop = true;
    }
    s->stopToken->Cancel(Error::Cancelled("the tool server was stopped"));
    cv_.notify_all();
  }
  // A second loop, so all servers are told to stop before the first join and their shutdowns
  // overlap. A disabled server has no thread to join.
  for (auto& s : servers) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void Hub::Stop() {
  std::vector<std::shared_ptr<Server>> all;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set together with emptying the table, so a later Apply cannot start servers that nobody
    // would join.
    stopped_ = true;
    all.swap(servers_);
  }
  stopServers(std::move(all));
}

void Hub::supervise(const std::shared_ptr<Server>& server) {
  Server* s = server.get();
  McpServerConfig config;
  {
    std::lock_guard lock(mu_);
    // A private copy is enough for the thread's whole life: Apply replaces the Server when a
    // connection setting changes, and the fields it updates in place are not used for connecting.
    config = s->config;
  }
  auto backoff = options_.firstBackoff;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (s->stop) return;
      s->state.status = ServerStatus::kConnecting;
      s->lost = false;
      s->lostWhy.reset();
      s->toolsChanged = false;
      // Counts every attempt after the first, including those that follow a failed connect.
      if (!first) ++s->state.restarts;
    }
    first = false;
    changed();

    ClientOptions co;
    co.requestTimeout = options_.requestTimeout;
    co.maxResultBytes = options_.maxResultBytes;
    co.onToolsChanged = [this, s] {
      {
        std::lock_guard lock(mu_);
        s->toolsChanged = true;
      }
      cv_.notify_all();
    };
    co.onClosed = [this, s](Error why) {
      {
        std::lock_guard lock(mu_);
        s->lost = true;
        s->lostWhy = std::move(why);
      }
      cv_.notify_all();
    };
    co.onLog = [this, name = config.name](std::string line) {
      if (options_.onLog) options_.onLog(name, line);
    };
    co.onElicit = [this, s](const ElicitRequest& request, CancelToken* token) -> Result<ElicitAnswer> {
      ElicitFn ask;
      {
        std::lock_guard lock(mu_);
        // The function is copied under the lock and run after it, since an answer may take long.
        // If the newest call brought no function, the question is declined even when an older call
        // has one.
        if (!s->calls.empty()) ask = s->calls.back().second;
      }
      if (!ask) return ElicitAnswer{"decline", nlohmann::json::object()};
      return ask(request, token);
    };

    std::shared_ptr<Client> client;
    std::optional<Error> failure;
    std::vector<ToolInfo> tools;
    auto transport = options_.transport(config);
    if (!transport) {
      failure = transport.error();
    } else {
      auto connected = Client::Connect(std::move(*transport), std::move(co), s->stopToken.get());
      if (!connected) failure = connected.error();
      else client = std::move(*connected);
    }
    if (client) {
      // A server counts as connected only once its tools are listed; if the listing fails, the
      // open client is closed further down and the attempt is retried like any other failure.
      auto listed = client->ListTools(s->stopToken.get());
      if (listed) tools = std::move(*listed);
      else failure = listed.error();
    }
    const auto connectedAt = Clock::now();
    if (!failure) {
      {
        std::lock_guard lock(mu_);
        s->state.status = ServerStatus::kConnected;
        s->state.error.clear();
        s->state.tools = std::move(tools);
        s->client = client;
      }
      changed();
      // Connected: follow list changes until the connection ends or the hub stops it.
      for (;;) {
        bool relist = false;
        {
          std::unique_lock lock(mu_);
          // The flags were cleared before connecting, so a change or loss reported during the
          // handshake or first listing is seen here at once.
          cv_.wait(lock, [&] { return s->stop || s->lost || s->toolsChanged; });
          if (s->stop || s->lost) {
            failure = s->lostWhy.value_or(Error::Unavailable("the connection ended"));
            break;
          }
          // Cleared before listing, not after, so a change that arrives while the list is being
          // fetched causes another round.
          s->toolsChanged = false;
          relist = true;
        }
        if (relist) {
          auto listed = client->ListTools(s->stopToken.get());
          // A failed relisting keeps the previous tools; a lost connection is noticed through the
          // lost flag on the next wait.
          if (listed) {
            {
              std::lock_guard lock(mu_);
              s->state.tools = std::move(*listed);
            }
            changed();
          }
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      // Taken out of the table before the close, so a new Call is turned away as not connected
      // rather than given a closing client.
      s->client.reset();
    }
    // Calls still running hold their own reference; they end with the close.
    if (client) client->Close();
    client.reset();
    {
      std::unique_lock lock(mu_);
      if (s->stop) return;
      s->state.status = ServerStatus::kError;
      s->state.error = failure ? failure->message() : std::string("the connection ended");
      s->state.tools.clear();
    }
    changed();
    // After a failed attempt connectedAt is only moments old, however long the connect took, so
    // with the default stableAfter the back-off keeps growing.
    if (Clock::now() - connectedAt >= options_.stableAfter) backoff = options_.firstBackoff;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, backoff, [&] { return s->stop; });
      if (s->stop) return;
    }
    // With the defaults the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is over the
    // limit.
    backoff = std::min(backoff * 2, options_.longestBackoff);
  }
}

std::vector<ServerState> Hub::States() const {
  std::lock_guard lock(mu_);
  std::vector<ServerState> out;
  for (const auto& s : servers_) out.push_back(s->state);
  return out;
}

std::vector<HubTool> Hub::Tools() const {
  std::lock_guard lock(mu_);
  std::vector<HubTool> out;
  std::set<std::string> taken;
  for (const auto& s : servers_) {
    if (s->state.status != ServerStatus::kConnected || !s->config.enabled) continue;
    const auto& off = s->config.disabledTools;
    for (const auto& t : s->state.tools) {
      if (std::find(off.begin(), off.end(), t.name) != off.end()) continue;
      std::string name = ToolCatalogName(s->config.name, t.name);
      // Two tools that read the same once made safe: the later one gets a number.
      for (int n = 2; taken.contains(name); ++n) {
        std::string suffix = "_" + std::to_string(n);
        std::string base = ToolCatalogName(s->config.name, t.name);
        name = base.substr(0, std::min(base.size(), kMaxToolName - suffix.size())) + suffix;
      }
      taken.insert(name);
      out.push_back({name, s->config.name, t.name, t.description, t.inputSchema, s->config.trusted});
    }
  }
  return out;
}

std::optional<HubTool> Hub::FindTool(std::string_view name) const {
  // Searches the finished catalogue instead of splitting the name, because cut, replaced or
  // numbered names cannot be turned back into server and tool.
  for (auto& t : Tools()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

Result<ToolCallResult> Hub::Call(std::string_view name, const nlohmann::json& arguments, const CallContext& context) {
  auto tool = FindTool(name);
  if (!tool) return std::unexpected(Error::NotFound(fmt::format("未知的工具: {}", name)));
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;
  std::uint64_t callId = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) {
      if (s->config.name == tool->server) server = s;
    }
    // Checked again because the lock was released after FindTool, and the server may have been
    // removed or lost its connection since.
    if (!server || !server->client) {
      std::string why = server && !server->state.error.empty() ? server->state.error : std::string("not connected");
      return std::unexpected(Error::Unavailable(fmt::format("工具服务器 {} 未连接: {}", tool->server, why)));
    }
    // Own references to the server and client keep both alive through the call, even if Apply or
    // the supervisor drops them meanwhile.
    client = server->client;
    callId = ++server->nextCall;
    server->calls.emplace_back(callId, context.elicit);
  }
  auto result = client->CallTool(tool->tool, arguments, context.progress, context.token, options_.callTimeout);
  {
    std::lock_guard lock(mu_);
    auto& calls = server->calls;
    // Removed by id, not from the back, since overlapping calls can end in any order.
    calls.erase(std::remove_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == callId; }), calls.end());
  }
  if (!result && result.error().Is(ErrorCode::kUnavailable)) {
    return std::unexpected(Error::Unavailable(fmt::format("工具服务器 {} 已断开: {}", tool->server, result.error().message())));
  }
  return result;
}

bool Hub::WaitSettled(std::string_view name, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // An unknown or disabled server never satisfies this, so the wait runs to the limit and returns
  // false.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& s : servers_) {
      if (s->config.name == name) {
        return s->state.status == ServerStatus::kConnected || s->state.status == ServerStatus::kError;
      }
    }
    return false;
  });
}

Hub* ProcessHub() { return gProcessHub.load(); }
void SetProcessHub(Hub* hub) { gProcessHub.store(hub); }

}  // namespace qmt::mcp
