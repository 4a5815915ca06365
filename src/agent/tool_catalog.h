#pragma once
// The tool catalogue of a task-mode run: the tools offered to the model, as
// chat-completions tool objects {"type": "function", "function": {"name",
// "description", "parameters"}}. A tool appears only once its implementation works;
// today that is run_command.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qmt {

class IShell;

// The run_command entry with the given description and language.
nlohmann::json RunCommandToolEntry(const std::string& description, bool english);

// The catalogue for a shell kind name in a language. An unknown kind prints
// "未知的 shell 类型:" in red and gives an empty catalogue (the run then offers no tools).
std::vector<nlohmann::json> BuildToolCatalog(const std::string& kindName, bool english);

// The catalogue of a run in the shell's kind (GetType), in the configured language.
std::vector<nlohmann::json> buildTools(IShell& shell);

}  // namespace qmt
