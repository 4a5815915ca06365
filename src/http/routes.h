#pragma once
// The complete route table. RegisterRouteTable binds every API path to the API 404
// answer and then calls each area's registration function, which replaces the paths
// it serves with its handlers (Router::Handle replaces an earlier route).
//
// Each area defines its function in its own files:
//   RegisterProjectRoutes   api_project*.cpp  (projects, tasks, messages, attachments)
//   RegisterPushRoutes      push.cpp          (GET /api/push)
//   RegisterSettingsRoutes  api_settings*.cpp (llm, config, model, ssh, lang, system, browser)
//   RegisterShellRoutes     api_shell*.cpp    (shell, agent control)
//   RegisterPtyRoutes       api_pty.cpp       (pty connect/close/list, wezterm; the
//                                              pty WebSocket of terminal_ws.cpp)
//   RegisterSystemRoutes    api_system.cpp    (shell kinds this machine can start)
//   RegisterSearchRoutes    api_search.cpp    (search across tasks and messages)
//   RegisterCheckpointRoutes api_checkpoint.cpp (checkpoints of agent steps, restore)
//   RegisterRunbookRoutes   api_runbook.cpp   (runbook export and replay)
#include <string>
#include <vector>

namespace qmt::http {

class Router;

struct RouteEntry {
  const char* method;
  const char* path;
};
// Every API route of the table (method, exact path).
const std::vector<RouteEntry>& ApiRouteTable();

void RegisterRouteTable(Router& r);

void RegisterProjectRoutes(Router& r);
void RegisterSettingsRoutes(Router& r);
void RegisterShellRoutes(Router& r);
void RegisterSystemRoutes(Router& r);
void RegisterPtyRoutes(Router& r);
void RegisterSearchRoutes(Router& r);
void RegisterCheckpointRoutes(Router& r);
void RegisterRunbookRoutes(Router& r);
void RegisterTerminalWebSocket(Router& r);

}  // namespace qmt::http
