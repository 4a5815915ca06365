#pragma once
// The record path: every message record an agent makes is completed (project, task and
// shell fields), filtered (noise transcripts and reserved kinds are dropped), stored
// (on the producing thread, so the producer sees the id) and queued for the push.
// Producers only see the first step's entry point, the run's Emit.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"

namespace qmt {

class IShell;

// Receives one finished record of a bot (the push channel's SendTaskMessageSse).
using MessageHandler = std::function<void(const TaskMessageRecord&)>;
// The publishing operation of a run: the record is completed (and, through the bot's
// sink, stored with its id) in place.
using Emit = std::function<void(TaskMessageRecord&)>;

// Fills an empty project or task id, and, with a shell, an empty shell kind and name.
void CompleteTaskRecord(TaskMessageRecord& record, const std::string& projectId, const std::string& taskId,
                        const IShell* shell);

// True for a record the sink drops: a "command_result" that is noise, the reserved
// "manual_command".
bool IsDroppedRecord(const TaskMessageRecord& record);

// Stores a record unless it is one that is never stored (approval requests, waiting
// notices, empty ones, noise); sets its id and time. A record without project or task
// id is skipped with a red console line and no error.
Status PersistTaskMessage(TaskMessageRecord& record);

// The noise filter: blank content, or a "【命令】..." transcript of a shell set-up
// command (pager and terminal settings the kinds run at start).
bool isNoiseCommandTranscript(std::string_view content);
// The command of a "【命令】..." transcript; none when the content is not one.
std::optional<std::string> extractTranscriptCommand(std::string_view content);
bool isShellSetupCommand(std::string_view command);

}  // namespace qmt
