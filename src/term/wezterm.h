#pragma once
// The external terminal: opening a task's shell in a WezTerm window. WezTerm is an
// outside program the user installs; only its command line is relied on ("start" for a
// local program, "ssh" for a host). Every launch starts WezTerm detached (a session of
// its own, no descriptor of the program, no shell in between) and never waits for it.
//
// An SSH host's password is never handed to WezTerm (not on its command line, not in
// its environment, not in a log): WezTerm asks for it itself when the server wants one.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/shell.h"

namespace qmt::term {

// The fixed error of every failure to find WezTerm.
inline constexpr std::string_view kWezTermNotInstalled = "wezterm_not_installed";

// wezterm: on the search path, else the first existing file of
// %LOCALAPPDATA%\Programs\WezTerm\wezterm.exe, %ProgramFiles%\WezTerm\wezterm.exe,
// %ProgramFiles(x86)%\WezTerm\wezterm.exe (a candidate whose variable is empty is
// skipped). Not found: "wezterm_not_installed".
Result<std::string> ResolveWezTerm();
// wezterm-gui: on the search path, else wezterm-gui.exe beside the wezterm found.
Result<std::string> resolveWezTermGui();
// The Windows install locations above, for the given environment lookup.
std::vector<std::string> wezTermCandidates(std::string_view localAppData, std::string_view programFiles,
                                           std::string_view programFilesX86);

// How one launch is started: the executable (wezterm-gui for "start", else wezterm),
// the arguments, and whether it gets no window of its own on Windows (everything but
// the window program and "start").
struct WezTermLaunch {
  std::string executable;
  std::vector<std::string> args;
  bool hidden = false;
};
Result<WezTermLaunch> planWezTermLaunch(std::vector<std::string> args);

// "start", ["--cwd", dir,] "--", program, extra...
std::vector<std::string> wezTermLocalArgs(const std::string& program, const std::string& dir,
                                          const std::vector<std::string>& extra);
// "ssh", ["-oIdentityFile=<key>",] "-oStrictHostKeyChecking=yes|accept-new", user@host.
// User and host are trimmed; either empty: "SSH 配置缺少 user 或 host".
Result<std::vector<std::string>> buildWezTermSSHArgs(const std::string& host, const std::string& user,
                                                     const std::string& privateKeyPath,
                                                     const std::string& fingerprint);
// The arguments for a task's shell session, by its kind (shell.h GetType): "cmd",
// "pwsh", "powershell", "wsl" (with -d <distribution> when the session knows it),
// "ssh" (the host at `sshIndex`: "SSH 索引无效，无法打开 WezTerm" outside the list), a
// user terminal (its executable and arguments: "用户终端缺少可执行路径" without one);
// any other: "暂不支持为该 shell 类型打开 WezTerm: <kind>".
Result<std::vector<std::string>> wezTermArgsForShell(const IShell& shell, int sshIndex, const std::string& dir);

Status launchWezTerm(std::vector<std::string> args);
Status LaunchLocal(const std::string& program, const std::string& dir, const std::vector<std::string>& extra);
// `password` is not used: WezTerm asks for it.
Status LaunchSSH(const std::string& name, const std::string& host, const std::string& user,
                 const std::string& password, const std::string& privateKeyPath, const std::string& fingerprint);
// No session: "shell 未连接".
Status LaunchForShell(const IShell* shell, int sshIndex, const std::string& dir);

// The local program opened for a task without a shell: cmd.exe on Windows; on Linux
// the user's $SHELL, else /bin/bash.
std::string DefaultLocalProgram();

// The external terminal of a task: its shell's (LaunchForShell) when it has one, else
// DefaultLocalProgram in `dir`.
Status OpenWezTerm(const IShell* shell, int sshIndex, const std::string& dir);

}  // namespace qmt::term
