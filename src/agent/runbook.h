#pragma once
// Runbook: what ran in a task's shell, in order, as a text a person can read, hand on
// and run again. Two forms are written from the task's stored records:
//   - Markdown: one section per step, the model's explanation as a quoted paragraph,
//     the command in a fenced block, its metadata (shell, host, folder, how it came to
//     run, exit status, duration, typed input) as a list, and the tail of its output
//     in a second fenced block. ParseRunbookMarkdown reads this form back (and, from
//     any other Markdown, takes each shell code block as a step).
//   - A bash script that replays the commands that succeeded, in one shell, and stops
//     at the first step whose exit status differs from the recorded one.
// Typed answers never appear: the kept output shows them as placeholders, and a step
// that was answered says only what kind of line was typed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_run.h"
#include "core/error.h"
#include "core/records.h"

namespace qmt {

inline constexpr std::string_view kRunbookNoStepsText = "该任务没有可导出的命令";
inline constexpr std::string_view kRunbookRangeText = "步骤范围无效";
inline constexpr std::string_view kRunbookScriptKindText = "cmd 和 PowerShell 任务的命令只能导出为 Markdown";
inline constexpr std::string_view kRunbookParseText = "未在 Runbook 中找到命令";

struct RunbookStep {
  int number = 0;            // position among the task's commands, from 1
  std::string explanation;   // the model's words before the command; may be empty
  std::string shellKind;     // the shell's kind ("bash", "ssh", "powershell", ...)
  std::string shellName;     // the shell's name (for SSH the host)
  CommandRun run;

  bool operator==(const RunbookStep&) const = default;
};

struct Runbook {
  std::string title;   // the task's title
  std::string taskId;
  int total = 0;       // commands the task has in all
  std::vector<RunbookStep> steps;
};

// The task's commands, in record order: agent commands (run, rejected or ended by the
// user) and the user's own commands, each with the explanation the model gave before
// it in the same answer.
std::vector<RunbookStep> RunbookSteps(const std::vector<TaskMessageRecord>& records);

// Steps `from` to `to` (by number, both included; 0 means the first or the last).
// kRunbookRangeText (ErrorCode::kInvalid) when the range holds none of them.
Result<std::vector<RunbookStep>> SelectRunbookSteps(const std::vector<RunbookStep>& steps, int from, int to);

std::string RenderRunbookMarkdown(const Runbook& book);
// kRunbookScriptKindText (ErrorCode::kInvalid) when a step to replay ran in cmd or a
// PowerShell, whose commands bash cannot run.
Result<std::string> RenderRunbookScript(const Runbook& book);

// The steps of a runbook in Markdown. kRunbookParseText (ErrorCode::kInvalid) when it
// holds no command.
Result<std::vector<RunbookStep>> ParseRunbookMarkdown(std::string_view markdown);

// Script quoting: `text` as one bash word that stands for itself ('...', a single
// quote written as '\'').
std::string ShellQuote(std::string_view text);
// `text` fit for one comment line: line breaks and other control characters become
// spaces, so nothing after them can become code.
std::string CommentText(std::string_view text);

// The download name of a runbook of the task titled `title`: its letters, digits, "-"
// and "_" (others as "-"), "runbook" when none are left, with `extension`.
std::string RunbookFileName(std::string_view title, std::string_view extension);

}  // namespace qmt
