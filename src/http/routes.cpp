/*
 * Holds the API's method and path pairs and fills a router from them in two passes. The first pass
 * gives each listed pair a 404 placeholder, and the second lets the area functions put their
 * handlers over it. StartListening runs this before Serve, so registration is finished before
 * connections are accepted.
 */
#include "http/routes.h"

#include "http/api_mcp.h"

#include "http/push.h"
#include "http/router.h"

namespace qmt::http {

// The table is built on the first call and every caller gets a reference to that same object, so
// it can be kept for the life of the program. The entries hold plain pointers, which is sound
// because they point at string literals.
const std::vector<RouteEntry>& ApiRouteTable() {
  static const std::vector<RouteEntry> kTable = {
      {"GET", "/api/push"},
      {"GET", "/api/shell/get"},
      {"GET", "/api/shell/list"},
      {"GET", "/api/shell/work_dirs"},
      {"POST", "/api/shell/connect"},
      {"POST", "/api/shell/close"},
      {"POST", "/api/shell/command"},
      {"POST", "/api/shell/run"},
      {"POST", "/api/shell/wezterm"},
      {"POST", "/api/shell/cancel"},
      {"POST", "/api/shell/ask-mode"},
      {"POST", "/api/shell/approval"},
      {"POST", "/api/shell/stdin"},
      {"POST", "/api/shell/pty/connect"},
      {"POST", "/api/shell/pty/close"},
      {"GET", "/api/shell/pty/list"},
      {"GET", "/api/shell/pty/ws"},
      {"POST", "/api/project/save"},
      {"POST", "/api/project/list"},
      {"POST", "/api/project/delete"},
      {"POST", "/api/task/save"},
      {"POST", "/api/task/list"},
      {"POST", "/api/task/delete"},
      {"POST", "/api/task/message/list"},
      {"POST", "/api/task/upload"},
      {"GET", "/api/task/attachment/:id"},
      {"POST", "/api/search"},
      {"POST", "/api/llm/list"},
      {"POST", "/api/llm/catalog"},
      {"POST", "/api/llm/select"},
      {"POST", "/api/llm/get"},
      {"POST", "/api/llm/save"},
      {"POST", "/api/llm/fetch-models"},
      {"POST", "/api/llm/delete"},
      {"GET", "/api/config/get"},
      {"POST", "/api/config/save"},
      {"GET", "/api/model/list"},
      {"GET", "/api/ssh/list"},
      {"POST", "/api/ssh/save"},
      {"POST", "/api/ssh/delete"},
      {"GET", "/api/lang/get"},
      {"POST", "/api/lang/set"},
      {"POST", "/api/system/open-url"},
      {"GET", "/api/browser/state"},
      {"POST", "/api/browser/open"},
      {"POST", "/api/browser/screenshot"},
      {"GET", "/api/system/shell-kinds"},
      {"POST", "/api/checkpoint/list"},
      {"POST", "/api/checkpoint/preview"},
      {"POST", "/api/checkpoint/restore"},
      {"GET", "/api/checkpoint/settings"},
      {"POST", "/api/checkpoint/settings"},
      {"GET", "/api/runbook/export"},
      {"POST", "/api/runbook/replay/start"},
      {"POST", "/api/runbook/replay/answer"},
      {"POST", "/api/runbook/replay/stop"},
      {"GET", "/api/runbook/replay/state"},
  };
  return kTable;
}

void RegisterRouteTable(Router& r) {
  // Every path first answers the API 404 object, so a route whose handler is not built
  // yet (terminals, browser) answers as an unknown path would, never with a made-up
  // success.
  for (const RouteEntry& e : ApiRouteTable()) {
    // The answer carries the path of the request, not the table's pattern: GET
    // /api/task/attachment/7 reports that path rather than the one with ":id".
    r.Handle(e.method, e.path, [](Request& req) { return Response::ApiNotFound(req.path()); });
  }
  // These calls must stay after the loop. A later Handle replaces an earlier one, so running the
  // loop last would put the 404 back over the real handlers.
  RegisterPushRoutes(r);
  RegisterProjectRoutes(r);
  RegisterSettingsRoutes(r);
  // The table has no mcp path. A path registered here that the table lacks gets no placeholder
  // first.
  RegisterMcpRoutes(r);
  RegisterShellRoutes(r);
  RegisterSystemRoutes(r);
  RegisterPtyRoutes(r);
  RegisterSearchRoutes(r);
  RegisterCheckpointRoutes(r);
  RegisterRunbookRoutes(r);
}

}  // namespace qmt::http
