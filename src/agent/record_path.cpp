/*
 * Completes, filters and stores the message records of a task. Both the drop test and the storing
 * step rest on the noise filter at the end, which takes the command out of a transcript and looks
 * for shell set-up markers in it. Records are changed in place, so a caller reads the stored id
 * and time from the object it passed in.
 */
#include "agent/record_path.h"

#include "agent/text_util.h"
#include "core/console.h"
#include "core/database.h"
#include "shell/shell.h"

namespace qmt {

// Values already set are kept, and a null shell leaves the shell fields as they are.
void CompleteTaskRecord(TaskMessageRecord& record, const std::string& projectId, const std::string& taskId,
                        const IShell* shell) {
  if (record.ProjectID.empty()) record.ProjectID = projectId;
  if (record.TaskID.empty()) record.TaskID = taskId;
  if (shell) {
    if (record.ShellType.empty()) record.ShellType = shell->GetType();
    if (record.ShellName.empty()) record.ShellName = shell->GetName();
  }
}

bool IsDroppedRecord(const TaskMessageRecord& record) {
  if (record.MsgType == MsgType::kManualCommand) return true;
  return record.MsgType == MsgType::kCommandResult && isNoiseCommandTranscript(record.Content);
}

// Success does not mean that a row exists: skipped records also return success, with their id
// untouched. The skip tests come before the database lookup, so such a record succeeds even with
// no database open.
Status PersistTaskMessage(TaskMessageRecord& record) {
  if (record.ProjectID.empty() || record.TaskID.empty()) {
    ColorPrintf(Color::kRed, "任务消息缺少 project_id/task_id，已跳过入库 (type={})\n", record.MsgType);
    return {};
  }
  if (record.MsgType == MsgType::kApprovalRequired || record.MsgType == MsgType::kShellWaiting ||
      record.MsgType == MsgType::kManualCommand || record.MsgType == MsgType::kCommandOutput) {
    return {};
  }
  // Empty content alone is not enough to skip: an answer that holds only thinking or tool calls is
  // still stored.
  if (record.Content.empty() &&
      (!record.AiMeta || (record.AiMeta->Thinking.empty() && record.AiMeta->ToolCalls.empty()))) {
    return {};
  }
  if (record.MsgType == MsgType::kCommandResult && isNoiseCommandTranscript(record.Content)) return {};
  auto db = CurrentDatabase();
  if (!db) return Fail(Error::Unavailable(std::string(kNoDatabase)));
  auto stored = db->InsertTaskMessage(record);
  if (!stored) return Fail(stored.error());
  record.ID = stored->ID;
  record.CreatedAt = stored->CreatedAt;
  return {};
}

std::optional<std::string> extractTranscriptCommand(std::string_view content) {
  std::string trimmed = TrimSpace(content);
  constexpr std::string_view kPrefix = "【命令】";
  if (!trimmed.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(trimmed).substr(kPrefix.size());
  auto nl = rest.find('\n');
  if (nl != std::string_view::npos) rest = rest.substr(0, nl);
  // Returns a copy because rest points into the local trimmed string. A bare prefix gives an empty
  // command, not none.
  return TrimSpace(rest);
}

bool isShellSetupCommand(std::string_view command) {
  std::string c = TrimSpace(command);
  if (c.empty()) return false;
  c = ToLowerAscii(c);
  // The markers must stay in lower case, since they are compared with lowered text. They match
  // anywhere in the command, so "PAGER=cat git log" counts too.
  for (std::string_view marker : {"pager=cat", "git_pager=cat", "git_terminal_prompt=0", "systemd_pager=cat",
                                  "columns=220 lines=50", "__quill_wsl_distro_name="}) {
    if (ContainsText(c, marker)) return true;
  }
  return false;
}

bool isNoiseCommandTranscript(std::string_view content) {
  if (IsBlank(content)) return true;
  auto command = extractTranscriptCommand(content);
  return command && isShellSetupCommand(*command);
}

}  // namespace qmt
