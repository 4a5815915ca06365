/*
 * Turns requests into changes of the saved tool-server configuration and owns the hub that runs
 * those servers. A change is saved first, then handed to the hub as a fresh snapshot, and the
 * answer is built by merging the configuration with the hub's live states. Handlers reach the hub
 * through the process-wide pointer, not through the owning one, and still answer from the
 * configuration when there is none. The hub's change callback pushes the same merged list to the
 * clients. Answers to a server's question go to the elicitation desk and touch neither
 * configuration nor hub.
 */
#include "http/api_mcp.h"

#include <memory>
#include <mutex>

#include "agent/elicitation.h"
#include "core/console.h"
#include "core/mcp_config.h"
#include "http/push.h"
#include "mcp/hub.h"

namespace qmt::http {
namespace {

std::mutex gHubMu;
std::unique_ptr<mcp::Hub> gHub;  // guarded by gHubMu (set at start, reset at the end)

// Null before StartToolServers and after StopToolServers, so callers check it.
mcp::Hub* Hub() { return mcp::ProcessHub(); }

// Walks the configuration, not the hub: a saved server the hub has no state for is still listed,
// and a state whose server has left the configuration is dropped.
json ServersJson() {
  auto config = Snapshot().mcpServers;
  std::vector<mcp::ServerState> states;
  std::vector<mcp::HubTool> offered;
  if (auto* hub = Hub()) {
    states = hub->States();
    offered = hub->Tools();
  }
  json out = json::array();
  for (const auto& server : config) {
    json j = McpServerPublic(server);
    // Placeholders, overwritten below once the hub has a state of the same name.
    j["status"] = server.enabled ? "connecting" : "disabled";
    j["error"] = "";
    j["restarts"] = 0;
    json tools = json::array();
    for (const auto& state : states) {
      if (state.name != server.name) continue;
      j["status"] = std::string(mcp::StatusName(state.status));
      j["error"] = state.error;
      j["restarts"] = state.restarts;
      for (const auto& t : state.tools) {
        const auto& off = server.disabledTools;
        std::string catalogName;
        // Matched on server and tool together, since two servers may have tools of the same name.
        // The name stays empty for a tool the hub does not currently offer.
        for (const auto& o : offered) {
          if (o.server == server.name && o.tool == t.name) catalogName = o.name;
        }
        // A switched-off tool stays in the list so that it can be switched on again: with
        // disabledTools holding "search", a server reporting "search" and "fetch" gives enabled
        // false and true.
        tools.push_back({{"name", t.name},
                         {"title", t.title},
                         {"description", t.description},
                         {"enabled", std::find(off.begin(), off.end(), t.name) == off.end()},
                         {"catalog_name", catalogName}});
      }
    }
    j["tools"] = tools;
    out.push_back(std::move(j));
  }
  return out;
}

// Sends the whole list rather than the difference, so a client can replace what it shows.
void PushServers() { SendSseMessage("mcp_servers", nlohmann::ordered_json(ServersJson()), "mcp_servers"); }

// Brings the running servers in line with the saved configuration.
void ApplyConfig() {
  // Without a hub the change is only saved; StartToolServers applies the saved configuration when
  // it creates one.
  if (auto* hub = Hub()) hub->Apply(Snapshot().mcpServers);
}

// The common ending of the handlers that change one server. On an error the hub is left alone;
// otherwise it is brought in line before the list is built, so the answer shows the states after
// the change.
Response Answer(const Status& st) {
  if (!st) return Response::Error(st.error());
  ApplyConfig();
  return Response::Json({{"servers", ServersJson()}});
}

Response apiMcpList(Request&) { return Response::Json({{"servers", ServersJson()}}); }

Response apiMcpSave(Request& req) {
  auto body = BindJson(req, {{"original_name", FieldType::String}, {"server", FieldType::Object, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto server = McpServerFromJson((*body)["server"]);
  if (!server) return Response::Error(Error::Invalid("参数错误: " + server.error().message()));
  auto saved = SaveMcpServer(GetString(*body, "original_name"), std::move(*server));
  // Only success or error matters to Answer, so the saved value is dropped here.
  return Answer(saved ? Status{} : Status(std::unexpected(saved.error())));
}

Response apiMcpDelete(Request& req) {
  auto body = BindJson(req, {{"name", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  return Answer(DeleteMcpServer(GetString(*body, "name")));
}

Response apiMcpEnable(Request& req) {
  auto body = BindJson(req, {{"name", FieldType::String, Required::Yes}, {"enabled", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  return Answer(SetMcpServerEnabled(GetString(*body, "name"), GetBool(*body, "enabled")));
}

Response apiMcpTrust(Request& req) {
  auto body = BindJson(req, {{"name", FieldType::String, Required::Yes}, {"trusted", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  return Answer(SetMcpServerTrusted(GetString(*body, "name"), GetBool(*body, "trusted")));
}

Response apiMcpTool(Request& req) {
  auto body = BindJson(req, {{"name", FieldType::String, Required::Yes},
                             {"tool", FieldType::String, Required::Yes},
                             {"enabled", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  return Answer(SetMcpToolEnabled(GetString(*body, "name"), GetString(*body, "tool"), GetBool(*body, "enabled")));
}

Response apiMcpImport(Request& req) {
  auto body = BindJson(req, {{"json", FieldType::Any, Required::Yes}});
  if (!body) return Response::Error(body.error());
  json pasted = (*body)["json"];
  if (pasted.is_string()) {
    // Parsed with exceptions off: malformed text gives a discarded value, answered as an error,
    // instead of throwing out of the handler. A body that already holds an object skips this step.
    pasted = json::parse(pasted.get<std::string>(), nullptr, false);
    if (pasted.is_discarded()) return Response::Error("粘贴的内容不是有效的 JSON", ErrorCode::kInvalid);
  }
  auto servers = ParseMcpServersJson(pasted);
  if (!servers) return Response::Error(servers.error());
  auto imported = ImportMcpServers(std::move(*servers));
  if (!imported) return Response::Error(imported.error());
  // Does by hand what Answer does, because this reply also carries the number of imported servers.
  ApplyConfig();
  return Response::Json({{"servers", ServersJson()}, {"imported", imported->size()}});
}

Response apiMcpElicitation(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"elicitation_id", FieldType::String, Required::Yes},
                             {"action", FieldType::String, Required::Yes},
                             {"content", FieldType::Any}});
  if (!body) return Response::Error(body.error());
  // Content is optional; an absent key becomes an empty object.
  json content = body->value("content", json::object());
  if (auto st = ElicitationDesk::Process().Answer(GetString(*body, "task_id"), GetString(*body, "elicitation_id"),
                                                  GetString(*body, "action"), content);
      !st) {
    return Response::Error(st.error());
  }
  return Response::Json({{"ok", true}});
}

Response apiMcpExport(Request&) { return Response::Json(ExportMcpServersJson(Snapshot().mcpServers)); }

}  // namespace

void RegisterMcpRoutes(Router& r) {
  r.Handle("GET", "/api/mcp/list", apiMcpList);
  r.Handle("POST", "/api/mcp/save", apiMcpSave);
  r.Handle("POST", "/api/mcp/delete", apiMcpDelete);
  r.Handle("POST", "/api/mcp/enable", apiMcpEnable);
  r.Handle("POST", "/api/mcp/trust", apiMcpTrust);
  r.Handle("POST", "/api/mcp/tool", apiMcpTool);
  r.Handle("POST", "/api/mcp/import", apiMcpImport);
  r.Handle("GET", "/api/mcp/export", apiMcpExport);
  r.Handle("POST", "/api/mcp/elicitation", apiMcpElicitation);
}

void StartToolServers() {
  std::lock_guard lock(gHubMu);
  // A repeated start keeps the running hub; a second one would take over the process pointer.
  if (gHub) return;
  mcp::HubOptions options;
  options.onChanged = PushServers;
  options.onLog = [](const std::string& server, const std::string& line) {
    // Debug mode is looked up for each line, and lines are dropped while it is off.
    if (IsDebugMode()) ColorPrintf(Color::kCyan, "[mcp {}] {}\n", server, line);
  };
  gHub = std::make_unique<mcp::Hub>(std::move(options));
  // Set before Apply, because a change reported while the servers start runs PushServers, which
  // finds the hub through this pointer and would otherwise list placeholders only.
  mcp::SetProcessHub(gHub.get());
  gHub->Apply(Snapshot().mcpServers);
}

void StopToolServers() {
  std::unique_ptr<mcp::Hub> hub;
  {
    std::lock_guard lock(gHubMu);
    // Ownership is taken under the lock but Stop runs outside it, so a slow stop does not hold the
    // mutex. A second call finds nothing to stop.
    hub = std::move(gHub);
  }
  // Withdrawn before the stop, so requests arriving from here on find no hub instead of one that
  // is shutting down. The hub itself is destroyed when this function returns.
  mcp::SetProcessHub(nullptr);
  if (hub) hub->Stop();
}

}  // namespace qmt::http
