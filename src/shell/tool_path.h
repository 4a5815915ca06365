#pragma once
// Tool path rewriting: the file tools run in the program's own process, while the model
// thinks in terms of the shell it talks to, so a relative "path" argument means a path
// under the shell's current directory (a Unix directory in WSL and user terminals).
// Before every file tool call the agent passes the call's JSON arguments through
// ValidPathInArgs, which asks the task's shell for its current directory and rewrites
// the "path" value into a path of the program's own file system.
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace qmt {

// False when the path begins with "/"; false when it is longer than two characters,
// begins with an ASCII letter and ":" and its third character is "\" or "/"; false when
// it begins with two backslashes; true otherwise ("", ".", "C:" and "C:foo" are
// relative).
bool isRelativePath(std::string_view path);

// The current directory out of the transcript of a "cd" or "pwd" run: of the lines
// (split at "\n", trailing "\r" cut) that are not empty, the second-to-last (the last
// when only one exists; the last line of a transcript is its status line). "" when
// there are none.
std::string parsePwdOut(std::string_view transcript);

// What the rewriting needs from a session. ValidPathInArgs fills it from an IShell;
// tests can fill it directly.
struct PathSession {
  std::string kind;             // GetType()
  bool isWslSession = false;    // served by a WSL session (distroName is meaningful)
  std::string distroName;       // the WSL distribution
  bool isUserTerminal = false;  // served by a user terminal session
  std::string rootPath;         // the user terminal's root directory
  // Runs one command without observer (the session's Run).
  std::function<RunResult(const std::string&)> run;
};

// Rewrites the "path" value of a JSON object of tool arguments; any failure leaves the
// arguments unchanged (logged in red on the console), so this never fails:
//   kind "ssh": unchanged ("ssh 不应该使用本地文件操作函数");
//   not a JSON object: unchanged ("解析参数失败: <error>"); no "path" string: unchanged;
//   "cmd", "powershell", "pwsh": a relative path only; "cd" (cmd) or "pwd" is run and
//     the path joined under the directory by the Windows rules;
//   "wsl" (a WSL session): \\wsl.localhost\<distro> joined with the shell's "pwd" and
//     the path; "/abs" paths: \\wsl.localhost\<distro> joined with the path;
//     "wsl" without a WSL session: unchanged ("不是一个wsl shell");
//   a user terminal: its root path joined with the shell's "pwd" and the path, and for a
//     path starting with "/" the root joined with the path (so on Linux, root "/",
//     /etc/hosts stays /etc/hosts). A root path of Windows form joins by the Windows
//     rules, any other by the POSIX rules;
//   in WSL and user terminals a path that is absolute in Windows form (C:\x, \\srv\s)
//     is left as it is.
// The result is the object encoded again (compact, keys sorted).
std::string rewriteToolPathArgs(std::string_view args, const PathSession& session);

// rewriteToolPathArgs with the session's own kind, WSL distribution / user terminal
// root and Run.
std::string ValidPathInArgs(std::string_view args, IShell& session);

}  // namespace qmt
