// The end mark and the mark commands of each shell kind.
#include "shell/end_mark.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "shell/command_prep.h"
#include "shell/shell.h"

namespace qmt {
namespace {

// ":" followed by an optionally signed decimal integer that fits in an int; `rest`
// (when given) is what follows the number, and without it nothing may follow.
std::optional<int> ParseStatusSuffix(std::string_view s, std::string_view* rest = nullptr) {
  if (s.size() < 2 || s[0] != ':') return std::nullopt;
  s.remove_prefix(1);
  if (rest) {
    size_t end = s.find(':');
    *rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
    s = s.substr(0, end);
    if (s.empty()) return std::nullopt;
  }
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

std::string RandPromptMark() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "BOTEND" + std::to_string(ns);
}

std::string MarkEchoCommand(std::string_view typeName, std::string_view mark) {
  if (typeName == "cmd") {
    // "echo:" prints an empty line (unlike "echo." it never looks for a file of that
    // name). %^ERRORLEVEL% survives the expansion of the whole line at parse time;
    // `call` expands it again after the command ran, so the status is the command's.
    return "echo:& call echo " + std::string(mark) + ":%^ERRORLEVEL%";
  }
  if (IsPowerShellKind(typeName)) {
    // $? first: every statement resets it. A failed native program leaves its code in
    // $LASTEXITCODE; a failed cmdlet has none and counts as 1.
    std::string quoted = shellQuotePowerShell(std::string(mark) + ":");
    return "$__qmtOk = $?; Write-Output (" + quoted +
           " + $(if ($__qmtOk) { 0 } elseif ($LASTEXITCODE) { $LASTEXITCODE } else { 1 }))";
  }
  // $? (fish: $status) is expanded before printf runs, so it is still the command's;
  // $PWD is the folder the shell's own `pwd` prints. The line begins with a carriage
  // return, which the output's normalisation reads as a line break: bash's standard
  // output is line-buffered, and a leading "\n" would cost a write (and a wake-up of
  // the session) of its own.
  const std::string quoted = shellQuotePosix(mark);
  const char* status = typeName == "fish" ? " $status" : " \"$?\"";
  return "printf '\\r%s:%s:%s:%s\\n' " + quoted + status + " \"$PWD\" " + quoted;
}

bool MarkCarriesFolder(std::string_view typeName) { return !IsWindowsKind(typeName); }

std::string MarkedCommandLine(std::string_view typeName, std::string_view command, std::string_view mark) {
  std::string markCommand = MarkEchoCommand(typeName, mark);
  if (typeName == "cmd") {
    if (command.empty()) return "(call ) & " + markCommand;
    return "(call ) & " + std::string(command) + " & " + markCommand;
  }
  if (command.empty()) return markCommand;
  return std::string(command) + " ; " + markCommand;
}

std::optional<MarkLine> ReadMarkLine(std::string_view trimmedLine, std::string_view mark) {
  if (mark.empty() || trimmedLine.size() < mark.size()) return std::nullopt;
  if (trimmedLine.substr(0, mark.size()) != mark) return std::nullopt;
  std::string_view rest = trimmedLine.substr(mark.size());
  MarkLine line;
  if (rest.empty()) return line;
  std::string_view field;
  auto status = ParseStatusSuffix(rest, &field);
  if (!status) return std::nullopt;
  line.status = *status;
  if (field.empty()) return line;
  // ":" <folder> ":" <mark>; the folder may itself hold ":" and even the mark.
  line.hasFolderField = true;
  field.remove_prefix(1);
  if (field.size() > mark.size() && field.ends_with(mark) && field[field.size() - mark.size() - 1] == ':') {
    line.folder = field.substr(0, field.size() - mark.size() - 1);
  }
  return line;
}

std::optional<int> ParseMarkLine(std::string_view trimmedLine, std::string_view mark) {
  auto line = ReadMarkLine(trimmedLine, mark);
  if (!line) return std::nullopt;
  return line->status;
}

bool EndsWithMark(std::string_view text, std::string_view mark, size_t* markStart) {
  if (mark.empty()) return false;
  size_t pos = text.rfind(mark);
  while (pos != std::string_view::npos) {
    std::string_view rest = text.substr(pos + mark.size());
    if (rest.empty() || ParseStatusSuffix(rest)) {
      if (markStart) *markStart = pos;
      return true;
    }
    if (pos == 0) break;
    pos = text.rfind(mark, pos - 1);
  }
  return false;
}

bool MarkLineSeen(std::string_view text, std::string_view mark) {
  if (text.empty() || mark.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (IsMarkLine(TrimAsciiSpaceView(line), mark)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace qmt
