#pragma once
// The interface through which the rest of the program uses a shell session: one
// long-lived command interpreter (a local process with piped streams, or a login shell
// on an SSH channel) that runs one command at a time through the end-mark protocol,
// reports commands that seem to wait for keyboard input, takes typed answers, honours
// time-outs and cancellation, and recovers after a time-out.
//
// Sessions are made by the start operations of shell/kinds.h.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

// Kind names (GetType). A user terminal answers its configured type name instead.
inline constexpr std::string_view kShellCmd = "cmd";
inline constexpr std::string_view kShellPowerShell = "powershell";
inline constexpr std::string_view kShellPwsh = "pwsh";
inline constexpr std::string_view kShellWSL = "wsl";
inline constexpr std::string_view kShellSSH = "ssh";

inline bool IsPowerShellKind(std::string_view kind) { return kind == kShellPowerShell || kind == kShellPwsh; }
// The kinds whose interpreter is a Windows one: cmd and both PowerShells.
inline bool IsWindowsKind(std::string_view kind) { return kind == kShellCmd || IsPowerShellKind(kind); }

// The notice that a running command seems to wait for keyboard input.
struct WaitingEvent {
  std::string InteractiveID;  // the run's id; pass it back to SubmitStdin
  std::string Command;        // the prepared command text
  std::string Partial;        // display text of the output so far
  std::string Hint;           // "password" for a password-like prompt, else "idle"
};

// Optional callbacks for one Run; either may be empty even when an observer is given.
// Called on the thread that calls Run.
struct RunObserver {
  std::function<void(const WaitingEvent&)> OnWaiting;
  // The display text of the output so far, while the command runs: when it grew, at
  // most every kRunOutputInterval.
  std::function<void(const std::string& display)> OnOutput;
};
inline constexpr std::chrono::milliseconds kRunOutputInterval{500};

// What one Run gives back: the transcript ("[Command]: ..." ... "[Finished] ...") for
// the model and the user, the command's exit status (-1 after a time-out,
// cancellation or lost output), and the error, if any. An error may come with a
// non-empty transcript (a time-out keeps the output seen so far). A cancellation is
// the error "命令已取消：<command>" with ErrorCode::kCancelled, a time-out
// ErrorCode::kTimeout.
struct RunResult {
  std::string transcript;
  int exitCode = -1;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Thread contract: Run is not re-entrant (the owning bot serialises its calls through
// its shell lease). SubmitStdin, GetName, GetType and GetPrompt may be called from
// other threads while a Run is in progress; Interrupt and Close only by the holder of
// the lease (Interrupt writes into the same input stream as Run). Close ends the
// session; nothing but the destructor may follow it.
class IShell {
 public:
  virtual ~IShell() = default;

  // Ends the session: the whole process group of a local shell, or the SSH session and
  // connection. A second Close does nothing.
  virtual Status Close() = 0;
  virtual std::string GetName() const = 0;
  // The prompt seen after the last completed command ("<name>> " when the shell
  // printed none); empty before the first one.
  virtual std::string GetPrompt() const = 0;
  // "cmd", "powershell", "pwsh", "wsl", "ssh" or a user terminal's type name.
  virtual std::string GetType() const = 0;
  // Writes the interrupt sequence (three 0x03 bytes, then a line break) and discards
  // the unread output.
  virtual void Interrupt() = 0;
  // Runs one command to completion, time-out, cancellation or loss of the output
  // stream. `observer` and `token` may be null. Firing the token wakes the run at once:
  // it interrupts the command itself (so the interrupt never meets the next command's
  // line), resynchronises the shell and returns "命令已取消：<command>".
  virtual RunResult Run(const std::string& command, const RunObserver* observer,
                        CancelToken* token = nullptr) = 0;
  // The text Run writes into the session for `command` (after preparation), so the
  // user approves exactly what runs. Only by the holder of the lease, like Run.
  virtual std::string PreparedCommand(const std::string& command) { return command; }
  // The shell's current folder: as the last command's end mark told it where the kind
  // prints it there, else asked of the shell itself; empty where it cannot tell or
  // `token` fired first. Only by the holder of the lease, like Run.
  virtual std::string WorkingFolder(CancelToken* /*token*/ = nullptr) { return {}; }
  // Hands one line of keyboard input to the command running now. Errors:
  // "当前没有等待输入的命令" (no run, or another run's id), "输入不能为空",
  // "终端输入繁忙，请稍后重试" (8 lines already pending).
  virtual Status SubmitStdin(const std::string& interactiveId, const std::string& line,
                             bool isPassword) = 0;
};

// The two live settings every Run reads (core's GetCommandTimeout and
// GetCommandIdleHint by default). Tests install their own.
struct ShellTimings {
  int commandTimeoutSeconds = 30;  // below 1 means 30
  int idleHintSeconds = 3;         // below 1 means 3
};
using ShellTimingsSource = std::function<ShellTimings()>;
// Replaces the source for every session (empty restores the configuration's values).
void SetShellTimingsSource(ShellTimingsSource source);
ShellTimings CurrentShellTimings();

}  // namespace qmt
