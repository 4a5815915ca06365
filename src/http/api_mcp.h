#pragma once
// The tool servers' API and their life in the program: the hub is started from the
// configuration at start, brought in line after every change made here, and stopped
// at the end. Every answer carries the servers in their masked public form with their
// state and tools; each change is also pushed as an "mcp_servers" event.
//
//   GET  /api/mcp/list                          {servers}
//   POST /api/mcp/save    {original_name, server}   add (no original name) or replace
//   POST /api/mcp/delete  {name}
//   POST /api/mcp/enable  {name, enabled}
//   POST /api/mcp/trust   {name, trusted}
//   POST /api/mcp/tool    {name, tool, enabled}  one tool switched on or off
//   POST /api/mcp/import  {json}                 the mcpServers form, as text or object
//   GET  /api/mcp/export                         the mcpServers form, secrets masked
//   POST /api/mcp/elicitation {task_id, elicitation_id, action, content}
//                                                the user's answer to a server's question
#include "http/router.h"

namespace qmt::http {

void RegisterMcpRoutes(Router& r);

// Starts the configured servers (the program's start) and ends them (its end).
void StartToolServers();
void StopToolServers();

}  // namespace qmt::http
