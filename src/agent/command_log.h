#pragma once
// The command log of a task: the records of the commands the user ran by hand and of
// replayed runbook steps. These are pushed to the page but never become task messages
// (the conversation and the model never see them), yet a runbook of the task must
// hold them; so each finished one is appended here, one JSON record a line, in
// data/runbook/task/<task id>.jsonl under the working folder, and removed with the task.
//
// A line cut short by a crash is skipped when read; every line before it stays.
// Appends of all tasks are serialised by one process-wide mutex (held for the write).
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_run.h"
#include "core/error.h"
#include "core/records.h"
#include "shell/shell.h"

namespace qmt {

// Appends the record (its CreatedAt set to now when unset). A task id that cannot
// name a file is refused (ErrorCode::kInvalid).
Status AppendTaskCommandLog(TaskMessageRecord& record);
// The task's logged records, oldest first; none when the task has no log.
Result<std::vector<TaskMessageRecord>> ReadTaskCommandLog(std::string_view taskId);
// Removes the task's log; a missing one is no error.
Status RemoveTaskCommandLog(std::string_view taskId);

class ShellLease;

// The "manual_result" record (Done) of a command run beside the agent, by hand or
// replayed: the run's transcript with the lease's passwords masked (a run that left
// none shows `command` and how it ended) and its CommandRun; completed with the
// task's ids and the shell, and appended to the task's command log (a failure to
// append is said on the console: the result is still shown).
TaskMessageRecord LogCommandResult(const std::string& projectId, const std::string& taskId, IShell& shell,
                                   const std::string& command, const RunResult& run, const CommandRun& info,
                                   const ShellLease& lease);

}  // namespace qmt
