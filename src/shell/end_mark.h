#pragma once
// The end-mark protocol: after each command the session writes a mark command that
// makes the shell print a random mark together with the command's exit status, so the
// session knows both that the command has finished and how it ended.
//
// The printed mark line is the mark, ":" and the status as a decimal integer, for
// example "BOTEND1734567890123456789:0" (or "...:127"). The POSIX shells (every kind
// but cmd and PowerShell) also print the folder they are in after the command, closed
// by the mark once more: "BOTEND1734567890123456789:0:/home/a b:BOTEND1734567890123456789".
// The closing mark is what makes the folder trustworthy: a folder with a line break in
// its name splits the line, and its first part then has no closing mark; a line cut by
// a read boundary has none yet either. A folder can hold anything else (blanks, colons,
// quotes) without ambiguity, since it lies between the status and the closing mark.
// Every display filter treats the whole line, or any piece of it that begins with the
// mark, exactly like the bare mark. The mark command prints a line break (or a carriage
// return, read as one) first, so
// output that does not end in one (printf 'Password: ') still leaves the mark on a
// line of its own.
#include <optional>
#include <string>
#include <string_view>

namespace qmt {

// "BOTEND" followed by the current time in nanoseconds since the Unix epoch.
std::string RandPromptMark();

// The command that prints the mark line in a shell of kind `typeName`:
//   "cmd":                 echo:& call echo <mark>:%^ERRORLEVEL%
//   "powershell", "pwsh":  Write-Output ('<mark>:' + <0 when $? else $LASTEXITCODE or 1>)
//   "fish" user terminals: printf '\r%s:%s:%s:%s\n' '<mark>' $status "$PWD" '<mark>'
//   every other kind:      printf '\r%s:%s:%s:%s\n' '<mark>' "$?" "$PWD" '<mark>'
// cmd and PowerShell print no folder: cmd cannot print %CD% after a command without
// parsing it again (`call` expands "%" in it and treats "&" and "|" as operators), and
// the PowerShell forms stay as the Windows tests know them.
// Single quotes inside the mark are escaped for the kind (the mark never has any).
// Every form prints a line break (the POSIX forms a carriage return, which the output's
// normalisation turns into one) before the mark, so a command whose output does not end
// in one (cmd's `<nul set /p =Password: `) still leaves the mark on its own line.
std::string MarkEchoCommand(std::string_view typeName, std::string_view mark);

// The line the session writes for one run (without its final line break): the mark
// command alone for an empty command; otherwise the command joined to it by " & "
// (cmd, so the mark is printed even when the command fails) or " ; " (every other
// kind). cmd's line begins with "(call ) & ", which sets ERRORLEVEL to 0: cmd's
// built-in commands leave it as it was, so without that a successful `echo` after a
// failed command (or an empty command) would report the old failure.
std::string MarkedCommandLine(std::string_view typeName, std::string_view command, std::string_view mark);

// True when the mark command of kind `typeName` prints the shell's folder.
bool MarkCarriesFolder(std::string_view typeName);

// What a printed mark line says.
struct MarkLine {
  int status = 0;
  // The line has a folder field (":" after the status).
  bool hasFolderField = false;
  // The folder, when the field is closed by ":" and the mark. A field without its
  // closing mark (a line break in the folder's name, or the rest of the line not read
  // yet) gives none. A view into the parsed line.
  std::optional<std::string_view> folder;
};

// The mark line when `trimmedLine` is one: the bare mark (status 0: a shell that
// printed the mark ran it, and tryEmitMarkSync's checks use it), the mark, ":" and an
// optionally signed decimal status, optionally followed by ":" and the folder field
// (closed or not). None otherwise. An empty mark never matches.
std::optional<MarkLine> ReadMarkLine(std::string_view trimmedLine, std::string_view mark);
// The status of ReadMarkLine.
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
