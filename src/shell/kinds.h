#pragma once
// The shell kinds and their start operations: local processes (cmd, Windows
// PowerShell, PowerShell 7, WSL, user terminals) and login shells on SSH hosts.
//
// Each start operation launches the process (or opens the channel) with piped
// streams, hands them to the session core, installs the kind's hard reset and runs the
// kind's start-up commands. On error no session exists and nothing is left running.
//
// On Linux the Windows programs (cmd.exe, powershell.exe, wsl.exe) are looked up on
// PATH like any other; where they do not exist the start fails with the system's "not
// found" text. "pwsh" starts wherever PowerShell 7 is installed.
//
// Encodings: cmd starts with "chcp 65001>nul" (UTF-8), PowerShell sets its console
// input and output encodings to UTF-8, a WSL shell writes UTF-8 while wsl.exe's own
// messages come in UTF-16LE (decoded as they are read); whatever else arrives is
// cleaned by the output normalisation.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "shell/session.h"

namespace qmt {

struct StartedShell {
  std::unique_ptr<IShell> shell;
  std::string transcript;  // of the start-up run of the empty command
};

// A shell that is a local child process, in a session and process group of its own
// (on Windows: a new process group with a hidden console, inside a job object of its
// own that everything it starts joins).
class LocalShell : public ShellSession {
 public:
  ~LocalShell() override;
  // Ends the whole process group (on Windows the job: the whole tree, whatever has
  // left its parent) and the reader. A second Close does nothing.
  Status Close() override;
  // The process id of the current shell process (0 when none).
  int Pid() const;

 protected:
  struct Launch {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;  // none: the program's own
  };
  explicit LocalShell(Launch launch, std::string notReadyText)
      : launch_(std::move(launch)), notReadyText_(std::move(notReadyText)) {}

  // Starts the process; on success the streams for Init/replaceIO.
  Result<ShellStreams> spawn();
  // Kills the process group and reaps the shell ("强杀进程树失败 (PID: %d): %v").
  Status forceCloseCmd();
  // Kill, start again, replaceIO, then prove readiness within 8 s.
  Status hardResetLocal();
  // Called after replaceIO and before the readiness test (WSL writes its settings).
  virtual void afterReplaceIO() {}
  // The interrupt bytes on a pipe reach the shell as plain input and stop nothing, so
  // the command the shell runs gets SIGINT: every descendant of the shell, not the
  // shell itself (a shell reading a script carries on when its foreground child dies
  // of SIGINT; interrupted itself, it may end).
  //
  // Windows has no signal to send: every descendant of the shell is ended instead,
  // found in one toolhelp snapshot of the process table (platform SignalDescendants;
  // its exit status is 130, as after SIGINT). A console control event cannot serve: it
  // reaches only processes attached to the sender's own console, and each shell has a
  // hidden console of its own (attaching to it would take the program off its own
  // console, for every thread at once); CTRL_C_EVENT cannot name a group, and
  // CTRL_BREAK_EVENT to the shell's group would end cmd itself. What a shell runs in
  // its own process (a cmd built-in, a PowerShell cmdlet) is not stopped this way: a
  // time-out then recovers the session by the hard reset. For WSL the Linux processes
  // are not Windows processes at all, so the same holds for them.
  void interruptRunningCommand() override;
  int commandProcessId() const override { return Pid(); }

  Launch launch_;

 private:
  std::string notReadyText_;
  mutable std::mutex procMu_;
  platform::ChildProcess process_;  // guarded by procMu_
  bool closed_ = false;             // guarded by procMu_

  template <class T>
  friend Result<StartedShell> StartLocal(std::unique_ptr<T> shell, std::string name, std::string typeName);
};

class CmdShell : public LocalShell {
 public:
  CmdShell();
  std::string GetName() const override { return "cmd"; }
};

class PowerShell : public LocalShell {
 public:
  explicit PowerShell(bool useCore);
};

class WSLShell : public LocalShell {
 public:
  WSLShell();
  // The distribution the shell runs in; empty when it could not be read.
  std::string GetDistroName() const;

 private:
  void afterReplaceIO() override;
  friend Result<StartedShell> StartWSLShell();
  mutable std::mutex distroMu_;
  std::string distroName_;  // guarded by distroMu_
};

class UserShell : public LocalShell {
 public:
  explicit UserShell(const TerminalConfig& terminal);
  // The terminal's root directory ("/" for the built-in bash).
  std::string GetRootPath() const { return rootPath_; }
  // The executable and a copy of its arguments.
  std::pair<std::string, std::vector<std::string>> LaunchCommand() const { return {exe_, args_}; }

 private:
  std::string rootPath_;
  std::string exe_;
  std::vector<std::string> args_;
};

Result<StartedShell> StartCmdShell();
// true: PowerShell 7 ("pwsh"); false: Windows PowerShell ("powershell").
Result<StartedShell> startPsShell(bool useCore);
Result<StartedShell> StartWSLShell();
Result<StartedShell> StartUserShell(const TerminalConfig& terminal);

// The first line of `transcript` that, trimmed, begins with "__QUILL_WSL_DISTRO_NAME="
// gives the rest, trimmed; none gives "".
std::string extractWSLDistroName(const std::string& transcript);

// The environment every local shell (and interactive terminal) gets: the program's
// own with `extra` merged in (a later entry winning), and LANG=C.UTF-8 when no locale
// is set, the counterpart of switching the console to UTF-8.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// The built-in terminal of a Linux user who configured none: name and type "bash",
// /bin/bash (else /bin/sh), root "/", no arguments (no -i: the shell reads a pipe).
TerminalConfig BuiltinBashTerminal();
// The terminal a lower-cased kind name selects: the first configured terminal of that
// name, else the built-in "bash" on Linux, else none.
std::optional<TerminalConfig> ResolveUserTerminal(std::string_view lowerName);

}  // namespace qmt
