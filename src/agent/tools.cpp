// Where the tool families join the agent: one line each in BuildToolTable and in
// BuildToolCatalog.
#include "agent/tools.h"

#include "agent/prompts.h"
#include "agent/tools/browser_tools.h"
#include "agent/tools/calculator.h"
#include "agent/tools/file_tools.h"
#include "agent/tools/mcp_tools.h"
#include "agent/tools/run_command.h"
#include "core/console.h"
#include "shell/shell.h"

namespace qmt {

ToolTable BuildToolTable() {
  ToolTable table;
  AddShellTools(table);
  AddCalculatorTool(table);
  AddFileTools(table);
  AddBrowserTools(table);
  return table;
}

const ToolTable& ProcessToolTable() {
  static const ToolTable table = BuildToolTable();
  return table;
}

std::vector<nlohmann::json> BuildToolCatalog(const std::string& kindName, bool english) {
  std::string description = BuildShellToolDescriptionFor(kindName, english);
  if (description.empty()) {
    ColorPrintf(Color::kRed, "未知的 shell 类型:{}\n", kindName);
    return {};
  }
  std::vector<nlohmann::json> tools;
  tools.push_back(RunCommandToolEntry(description, english));
  tools.push_back(CalculatorCatalogEntry(english));
  if (kindName != kShellSSH) {
    for (auto& entry : FileToolCatalogEntries(english)) tools.push_back(std::move(entry));
  }
  tools = appendBrowserTools(std::move(tools), english);
  for (auto& entry : McpToolCatalogEntries()) tools.push_back(std::move(entry));
  return tools;
}

std::optional<ToolRow> FindToolRow(const ToolTable* table, std::string_view name) {
  if (table) {
    if (const ToolRow* row = table->Find(name)) return *row;
  }
  // The tool servers' tools come and go while the program runs: asked for by name.
  return McpToolRow(name);
}

}  // namespace qmt
