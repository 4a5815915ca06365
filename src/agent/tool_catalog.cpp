/*
 * Builds the list of tool objects offered to the model for one shell kind. buildTools takes the
 * kind from the shell and the language from the configuration and hands both to BuildToolCatalog,
 * which fetches the description for that kind and has RunCommandToolEntry wrap it in the schema.
 * An empty description is the sign of an unknown kind.
 */
#include "agent/tool_catalog.h"

#include "agent/prompts.h"
#include "core/config.h"
#include "core/console.h"
#include "shell/shell.h"

namespace qmt {

nlohmann::json RunCommandToolEntry(const std::string& description, bool english) {
  return {{"type", "function"},
          {"function",
           {{"name", "run_command"},
            {"description", description},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"command", {{"type", "string"}, {"description", std::string(RunCommandParamDescription(english))}}}}},
              {"required", nlohmann::json::array({"command"})}}}}}};
}

std::vector<nlohmann::json> BuildToolCatalog(const std::string& kindName, bool english) {
  std::string description = BuildShellToolDescriptionFor(kindName, english);
  // Returns before an entry with a blank description can be built.
  if (description.empty()) {
    ColorPrintf(Color::kRed, "未知的 shell 类型:{}\n", kindName);
    return {};
  }
  std::vector<nlohmann::json> tools;
  tools.push_back(RunCommandToolEntry(description, english));
  // The calculator, file and browser tools join here as their handlers land (the SSH
  // kind never gets the file tools).
  return tools;
}

std::vector<nlohmann::json> buildTools(IShell& shell) {
  return BuildToolCatalog(shell.GetType(), IsEnglishLang(GetLang()));
}

}  // namespace qmt
