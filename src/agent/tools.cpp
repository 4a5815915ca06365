// Where the tool families join the agent: one line each in BuildToolTable and in
// BuildToolCatalog.
#include "agent/tools.h"

#include "agent/prompts.h"
#include "agent/tools/run_command.h"
#include "core/console.h"
#include "shell/shell.h"

namespace qmt {

ToolTable BuildToolTable() {
  ToolTable table;
  AddShellTools(table);
  // Further families add their rows here: AddFileTools(table), AddCalculatorTool(table),
  // AddBrowserTools(table).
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
  // The other families' entries follow in this order as they land: the calculator,
  // then (for every kind but exactly "ssh") the six file tools, then the browser tools.
  return tools;
}

}  // namespace qmt
