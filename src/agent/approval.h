#pragma once
// Command approval and interactive input: the approval protocol between the agent's
// thread and the HTTP request that carries the user's answer, the waiting notices of
// commands that seem to wait for keyboard input, and the user's own commands.
#include <string>

#include "agent/bot.h"
#include "shell/shell.h"

namespace qmt {

inline constexpr std::string_view kNoPendingApprovalText = "当前没有待确认的命令";
inline constexpr std::string_view kApprovalMismatchText = "审批 ID 不匹配";
inline constexpr std::string_view kApprovalBusyText = "审批通道繁忙";
inline constexpr std::string_view kApprovalCancelledText = "任务已取消";

// "【命令确认-<label>】\n命令: <command>" and, for a non-blank note,
// "\n补充说明: <trimmed note>".
std::string formatApprovalUserNote(const std::string& action, const std::string& command, const std::string& note);

// An observer whose waiting callback publishes a "shell_waiting" record through emit.
RunObserver newShellWaitingObserver(const std::string& taskId, Emit emit);

}  // namespace qmt
