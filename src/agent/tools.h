#pragma once
// The process's tools: the dispatch table of every tool family and the catalogue
// offered to the model. Both are composed in tools.cpp, one line per family (see
// tool.h for the families' side of the seam).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool.h"

namespace qmt {

// The table of every family, built once (the first call) and read-only afterwards.
const ToolTable& ProcessToolTable();
// A fresh table with every family's rows (ProcessToolTable builds it once).
ToolTable BuildToolTable();

// The row of a tool by its catalogue name: the table's, else a connected tool server's
// (their tools are not in the fixed table); none for an unknown name.
std::optional<ToolRow> FindToolRow(const ToolTable* table, std::string_view name);

// The catalogue of a task-mode run in a shell of this kind and language: run_command
// (whose description depends on the kind), then the other families' entries in the
// order the model sees them, then the connected tool servers' tools. An unknown kind prints "未知的 shell 类型:" in red and
// gives an empty catalogue (the run then offers no tools).
std::vector<nlohmann::json> BuildToolCatalog(const std::string& kindName, bool english);

}  // namespace qmt
