#pragma once
// The end-mark protocol: after each command the session writes a mark command that
// makes the shell print a random mark together with the command's exit status, so the
// session knows both that the command has finished and how it ended.
//
// The printed mark line is the mark, ":" and the status as a decimal integer, for
// example "BOTEND1734567890123456789:0" (or "...:127"). Every display filter treats
// that whole line exactly like the bare mark. The POSIX mark command prints a line
// break first, so output that does not end in one (printf 'Password: ') still leaves
// the mark on a line of its own.
#include <optional>
#include <string>
#include <string_view>

namespace qmt {

// "BOTEND" followed by the current time in nanoseconds since the Unix epoch.
std::string RandPromptMark();

// The command that prints the mark line in a shell of kind `typeName`:
//   "cmd":                 echo:& call echo <mark>:%^ERRORLEVEL%
//   "powershell", "pwsh":  Write-Output ('<mark>:' + <0 when $? else $LASTEXITCODE or 1>)
//   "fish" user terminals: printf '\n%s:%s\n' '<mark>' $status
//   every other kind:      printf '\n%s:%s\n' '<mark>' "$?"
// Single quotes inside the mark are escaped for the kind (the mark never has any).
// Every form prints a line break before the mark, so a command whose output does not
// end in one (cmd's `<nul set /p =Password: `) still leaves the mark on its own line.
std::string MarkEchoCommand(std::string_view typeName, std::string_view mark);

// The line the session writes for one run (without its final line break): the mark
// command alone for an empty command; otherwise the command joined to it by " & "
// (cmd, so the mark is printed even when the command fails) or " ; " (every other
// kind). cmd's line begins with "(call ) & ", which sets ERRORLEVEL to 0: cmd's
// built-in commands leave it as it was, so without that a successful `echo` after a
// failed command (or an empty command) would report the old failure.
std::string MarkedCommandLine(std::string_view typeName, std::string_view command, std::string_view mark);

// The exit status when `trimmedLine` is the printed mark line: the bare mark (status 0:
// a shell that printed the mark ran it, and tryEmitMarkSync's checks use it) or the
// mark, ":" and an optionally signed decimal status. None otherwise. An empty mark never
// matches.
std::optional<int> ParseMarkLine(std::string_view trimmedLine, std::string_view mark);
inline bool IsMarkLine(std::string_view trimmedLine, std::string_view mark) {
  return ParseMarkLine(trimmedLine, mark).has_value();
}

// True when `text` ends with the printed mark (the mark, optionally followed by ":" and
// a status), as a line that carries output before the mark does. On success
// `*markStart` (when given) is the offset where the mark begins.
bool EndsWithMark(std::string_view text, std::string_view mark, size_t* markStart = nullptr);

// True when some line of `text` ("\r\n" and "\r" taken as line ends), trimmed of white
// space, is the printed mark line. Empty text or mark: false.
bool MarkLineSeen(std::string_view text, std::string_view mark);

}  // namespace qmt
