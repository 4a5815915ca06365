#pragma once
// CommandRun: what a task keeps about one command in its shell, beside the command's
// transcript, so the task can later be written out as a runbook and replayed: how the
// command came to run, its exit status, how long it took, the folder it ran in and the
// tail of its output with every typed answer replaced by a placeholder (typed lines,
// passwords above all, never reach a runbook).
//
// Stored in the record's AiMeta under "command_run" (agent command results and the
// user's own commands).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmt {

// How a command came to run (CommandRun::how).
namespace RunHow {
inline constexpr std::string_view kApproved = "approved";      // the user approved it
inline constexpr std::string_view kUnasked = "unasked";        // ran without asking
inline constexpr std::string_view kRejected = "rejected";      // the user rejected it: not run
inline constexpr std::string_view kTerminated = "terminated";  // the user ended the run there: not run
inline constexpr std::string_view kManual = "manual";          // the user ran it by hand
inline constexpr std::string_view kReplayed = "replayed";      // a replayed runbook step
}  // namespace RunHow

// The kind of one typed answer (CommandRun::inputs).
inline constexpr std::string_view kTypedPassword = "password";
inline constexpr std::string_view kTypedText = "text";

// What replaces a typed line in a kept output.
inline constexpr std::string_view kTypedPasswordLine = "(password typed by the user)";
inline constexpr std::string_view kTypedTextLine = "(input typed by the user)";

// The kept output tail: at most this many lines and bytes.
inline constexpr std::size_t kOutputTailLines = 40;
inline constexpr std::size_t kOutputTailBytes = 8 * 1024;

struct CommandRun {
  std::string how;              // a RunHow text
  std::string command;          // the command as it was written into the shell
  std::optional<int> exitCode;  // none when it did not run to an exit status
  int64_t durationMs = 0;
  std::string workDir;               // empty when unknown
  std::vector<std::string> inputs;   // kTypedPassword / kTypedText, in typing order
  std::string outputTail;            // typed lines replaced

  bool ran() const { return how != RunHow::kRejected && how != RunHow::kTerminated; }
  bool operator==(const CommandRun&) const = default;
};

nlohmann::ordered_json ToJson(const CommandRun& run);
// Lenient like the other record readers; a key of the wrong type is an error.
Result<CommandRun> CommandRunFromJson(const nlohmann::ordered_json& j);

// One line typed into a running command.
struct TypedLine {
  std::string line;
  bool isPassword = false;
};

// The output part of a run transcript ("[Command]: …\n\n<output>\n\n[Finished] …"),
// its last kOutputTailLines lines (and kOutputTailBytes) with the transcript's lines of
// typed input ("> <line>", a password as "*"s) replaced by the placeholders, in order.
std::string RunbookOutputTail(std::string_view transcript, const std::vector<TypedLine>& typed);

// The typed lines as CommandRun::inputs.
std::vector<std::string> TypedInputKinds(const std::vector<TypedLine>& typed);

}  // namespace qmt
