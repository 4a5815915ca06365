#pragma once
// Command preparation: the rewriting every command gets before it is written into a
// shell session, and the small quoting rules around commands that other modules need.
//
// A session is a pipe with nobody at a keyboard, so a command is made to fit on one
// line and not to stop for a password or a pager: sudo is made non-interactive (or
// dropped when the session already runs as root) and git is told not to page and not
// to prompt. The rules work on plain text and never parse the command's shell syntax.
// Kind names: "cmd", "powershell", "pwsh", "wsl", "ssh" or a user terminal's type name.
#include <string>
#include <string_view>

namespace qmt {

// Rewrites one command for a session of kind `kind` (compared case-sensitively):
//   1. trims white space (an empty command stays empty);
//   2. "\r\n" -> "\n", every "\n" -> " ", trims again (lines joined by blanks);
//   3. runs of blanks collapse to one blank (tabs untouched, quotes not respected);
//   4. adjustSudo, then wrapGitNonInteractive.
std::string PrepareCommand(std::string_view command, std::string_view kind, bool isRoot);

// The command that changes the current directory of a session of kind `kind`
// (lower-cased first) to `directory` (trimmed; empty gives ""):
//   "cmd":                 cd /d <shellQuoteCmd(directory)>
//   "powershell", "pwsh":  Set-Location -LiteralPath '<dir, each ' doubled>'
//   "wsl":                 a Windows path (second character ":" or leading "\\"):
//                          cd "$(wslpath '<dir>')"; any other path: cd '<dir>'
//   every other kind:      cd '<dir>'
// For all kinds but PowerShell a ' inside the directory is written as '\'' (POSIX
// shells read doubled quotes as two strings joined: '/srv/it''s' is /srv/its).
std::string CdCommand(std::string_view directory, std::string_view kind);

// Quoting for cmd: text without a blank, tab, double quote or cmd operator character
// (& | < > ^ ( )) unchanged; otherwise wrapped in double quotes, each inner double
// quote written as \".
std::string shellQuoteCmd(std::string_view text);
// Quoting for PowerShell: wrapped in single quotes, each inner ' doubled.
std::string shellQuotePowerShell(std::string_view text);
// Quoting for POSIX shells: wrapped in single quotes, each inner ' written as '\''.
std::string shellQuotePosix(std::string_view text);

// ---- The steps of PrepareCommand (exposed for tests) ------------------------------

// Kinds "cmd", "powershell", "pwsh": unchanged. Others: unchanged without a standalone
// sudo word ((?i)\bsudo\b); on a root session stripSudoForRoot, else sudoNonInteractive.
std::string adjustSudo(std::string_view command, bool isRoot, std::string_view kind);

// Unchanged when "sudo -n" is already present ((?i)\bsudo\s+-n\b); otherwise every
// standalone sudo word becomes "sudo -n".
std::string sudoNonInteractive(std::string_view command);

// For a root session, removes a leading sudo (other commands unchanged):
//   "sudo" alone -> "true";
//   sudo -u/--user <user> ... -> "sudo -n -u ..." (kept, it runs as another user;
//     no second -n when one is already there);
//   sudo -i / -s / --login [cmd] -> the command (through these same rules), "true"
//     when nothing follows; sudo -l ... -> "true" (a listing of rights);
//   otherwise the leading options are skipped (skipSudoGlobalFlags) and the rest is the
//   command; "true" when nothing is left. An option that changes the user or group
//   (-u, -g and their long forms) anywhere among them keeps "sudo -n ..." instead.
std::string stripSudoForRoot(std::string_view command);

// Skips sudo's options at the front of `text` and returns the command proper: "-- "
// ends the options; a word not starting with "-" is the command; an option known to
// take a value (-C -D -g -p -R -r -T -t -U -u) skips its value word too.
std::string skipSudoGlobalFlags(std::string_view text);

// For a command mentioning git ("git " anywhere or starting with "git", ignoring
// case): injectGitNoPager, then the kind's environment prefix:
//   "cmd":                "set GIT_PAGER=cat&& set PAGER=cat&& set GIT_TERMINAL_PROMPT=0&& "
//   "powershell", "pwsh": "$env:GIT_PAGER='cat'; $env:PAGER='cat'; $env:GIT_TERMINAL_PROMPT='0'; "
//   every other kind:     "GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0 ", or, when the
//                         command starts with a reserved word of the shell or with "(",
//                         "{" or "!" (a variable assignment there is a syntax error),
//                         "export GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0; ".
std::string wrapGitNonInteractive(std::string_view command, std::string_view kind);

// Inserts "--no-pager " after the first "git " that starts a word (ignoring case; the
// "git " of "digit " does not count) when the command holds a
// pager-prone subcommand ("git log", "git show", "git diff", "git branch", "git tag -",
// "git reflog") and neither "--no-pager" nor "-c core.pager".
std::string injectGitNoPager(std::string_view command);

// True when the command starts with a POSIX-shell reserved word (if, for, while, ...)
// or with "(", "{" or "!".
bool startsWithCompoundCommand(std::string_view command);

}  // namespace qmt
