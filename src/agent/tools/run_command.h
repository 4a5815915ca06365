#pragma once
// run_command: the model's command in the task's persistent shell session, after the
// user's approval when the task asks before running. The command runs under the shell
// lease with the run's token, so cancelling the input ends this command (and only it)
// from the thread that runs it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "core/records.h"

namespace qmt {

inline constexpr std::string_view kRunCommandTool = "run_command";
inline constexpr std::string_view kNeedShellText = "请先连接 Shell 再使用任务模式";

// Adds the run_command row.
void AddShellTools(ToolTable& table);

// The run_command catalogue entry with the given description and language.
nlohmann::json RunCommandToolEntry(const std::string& description, bool english);

// The handler. Arguments {"command": text}; a missing "command" is the empty command.
ToolOutcome runCommandTool(const ToolContext& ctx, std::string_view arguments);

// At most this much of a running command's output goes out in one progress record.
inline constexpr std::size_t kCommandOutputTailBytes = 64 * 1024;
// The "command_output" record of call `callId` with the tail of `display`, cut after a
// line break (pushed, never stored).
TaskMessageRecord commandOutputRecord(const std::string& taskId, const std::string& callId, std::string_view display);

std::string buildDeniedToolContent(const std::string& command, const std::string& note);
std::string buildSoftTerminateToolContent(const std::string& command, const std::string& note);

}  // namespace qmt
