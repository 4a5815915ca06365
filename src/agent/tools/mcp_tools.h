#pragma once
// The tools of the program's tool servers (mcp/hub.h) as agent tools: their catalogue
// entries after the built-in families, and the handler a call of one of them goes
// through. Names are "<server>__<tool>"; the process's own table never holds them (it
// is fixed before any server connects), so the run asks for a row here when its table
// has none.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool.h"

namespace qmt {

// The catalogue entries of every connected server's enabled tools (none without a hub).
std::vector<nlohmann::json> McpToolCatalogEntries();

// A row for `name` when it is a tool server's tool; none otherwise.
std::optional<ToolRow> McpToolRow(std::string_view name);

// The result texts of a refused tool server call.
std::string buildDeniedMcpToolContent(const std::string& subject, const std::string& note);
std::string buildSoftTerminateMcpToolContent(const std::string& subject, const std::string& note);

}  // namespace qmt
