/*
 * Keeps a task's hand-run and replayed commands in a file of one JSON record per line.
 * LogCommandResult builds a finished record from a run, fills in its ids and passes it to the
 * append step, which writes it at the end of the file. Reading and removing go through the same
 * path helper, so a bad task id is refused before the disk is touched. One mutex covers the file
 * work of all three operations.
 */
#include "agent/command_log.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "agent/record_path.h"
#include "agent/shell_lease.h"
#include "agent/text_util.h"
#include "attach/attachment_store.h"
#include "core/console.h"
#include "core/json_text.h"
#include "shell/output.h"

namespace qmt {

namespace fs = std::filesystem;

namespace {

std::mutex logMu;

// Checks the id before it becomes part of a path. The result is relative to the working folder:
// "t1" gives data/runbook/task/t1.jsonl.
Result<fs::path> logPath(std::string_view taskId) {
  if (!IsUsableTaskDirName(taskId)) return Fail(Error::Invalid(fmt::format("任务 ID 无效: {}", taskId)));
  return fs::path("data") / "runbook" / "task" / (std::string(taskId) + ".jsonl");
}

}  // namespace

Status AppendTaskCommandLog(TaskMessageRecord& record) {
  auto path = logPath(record.TaskID);
  if (!path) return Fail(path.error());
  if (record.CreatedAt == kZeroTime) record.CreatedAt = NowTimestamp();
  // The text is built before the lock is taken, so other tasks wait only for the file work.
  std::string line = ToJsonText(ToJson(record)) + "\n";
  std::lock_guard lock(logMu);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Fail(Error::Wrap("保存命令记录失败: ", Error(ec.message())));
  std::ofstream out(*path, std::ios::app | std::ios::binary);
  out << line;
  // Buffered bytes may fail only when they are written out, so the flush must come before the
  // stream is tested.
  out.flush();
  if (!out) return Fail(Error(fmt::format("保存命令记录失败: {}", path->string())));
  return {};
}

Result<std::vector<TaskMessageRecord>> ReadTaskCommandLog(std::string_view taskId) {
  auto path = logPath(taskId);
  if (!path) return Fail(path.error());
  std::vector<TaskMessageRecord> records;
  std::lock_guard lock(logMu);
  std::ifstream in(*path, std::ios::binary);
  // A log that cannot be opened reads as an empty list, not as an error.
  if (!in) return records;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line a crash cut short
    auto r = TaskMessageRecordFromJson(j);
    // A line that is valid JSON but no valid record is dropped too, and reading goes on.
    if (r) records.push_back(std::move(*r));
  }
  return records;
}

Status RemoveTaskCommandLog(std::string_view taskId) {
  auto path = logPath(taskId);
  if (!path) return Fail(path.error());
  std::lock_guard lock(logMu);
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return Fail(Error::Wrap("删除命令记录失败: ", Error(ec.message())));
  return {};
}

TaskMessageRecord LogCommandResult(const std::string& projectId, const std::string& taskId, IShell& shell,
                                   const std::string& command, const RunResult& run, const CommandRun& info,
                                   const ShellLease& lease) {
  std::string transcript = lease.Mask(std::string(TrimSpaceView(run.transcript)));
  if (transcript.empty()) transcript = TranscriptBuilder(command).formatResult(run.ok() ? 0 : -1, run.error);
  TaskMessageRecord record;
  record.Done = true;
  record.MsgType = std::string(MsgType::kManualResult);
  record.Content = std::move(transcript);
  AiMeta meta;
  meta.Role = "user";
  meta.CommandRunMeta = ToJson(info);
  record.AiMeta = std::move(meta);
  // Must come before the append, which takes the file name from the record's TaskID.
  CompleteTaskRecord(record, projectId, taskId, &shell);
  if (auto st = AppendTaskCommandLog(record); !st) ColorPrintf(Color::kRed, "{}\n", st.error().message());
  return record;
}

}  // namespace qmt
