#pragma once
// ShellLease: a task's shell session and who uses it now.
//
// Every use of the session that writes into it (an agent command, a manual command,
// closing it) holds the lease, so two commands never share the shell and the
// interrupt of a cancelled command (done by its own Run) never meets the next
// command's line. A lease is taken by Acquire (waiting, abandoned when the caller's
// token fires) or TryAcquire, and released when its Held handle goes, on whatever
// thread that is.
//
// The passwords typed for the command running under the lease live here too: a line
// typed as a password is remembered once the shell took it, masked in that command's
// records (Mask), and forgotten when the lease is released, so text of later commands,
// answers and inputs is never touched.
//
// Locks (never nested): mu_ (shell, holder, closed), secretsMu_ (typed passwords).
// Neither is held while waiting on the shell.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/command_run.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "shell/shell.h"

namespace qmt {

class ShellLease {
 public:
  explicit ShellLease(std::shared_ptr<IShell> shell = nullptr) : shell_(std::move(shell)) {}
  ShellLease(const ShellLease&) = delete;
  ShellLease& operator=(const ShellLease&) = delete;

  // The session (for its name and kind), or null.
  std::shared_ptr<IShell> shell() const;
  // Gives a lease without session one; false (nothing changed) when it has one or is
  // closed.
  bool Attach(std::shared_ptr<IShell> shell);

  // A taken lease; releasing it (destruction) forgets the typed passwords and lets
  // the next waiter in.
  class Held {
   public:
    Held(Held&& other) noexcept : lease_(std::exchange(other.lease_, nullptr)), shell_(std::move(other.shell_)) {}
    Held& operator=(Held&&) = delete;
    ~Held();
    IShell& shell() const { return *shell_; }

   private:
    friend class ShellLease;
    Held(ShellLease* lease, std::shared_ptr<IShell> shell) : lease_(lease), shell_(std::move(shell)) {}
    ShellLease* lease_;
    std::shared_ptr<IShell> shell_;
  };

  // Waits for the lease. Errors: "Shell 未连接" (no session; ErrorCode::kUnavailable),
  // the token's error when it fires first, "会话已关闭" once closed.
  Result<Held> Acquire(CancelToken* token);
  // The lease when free now; ErrorCode::kBusy when held.
  Result<Held> TryAcquire();

  // Hands a typed line to the command running now (the session's SubmitStdin). A
  // password is remembered for masking from the moment it is offered and kept only
  // when the session took the line.
  Status SubmitStdin(const std::string& interactiveId, const std::string& line, bool isPassword);
  // The text with every password typed for the current command replaced by "*"s.
  std::string Mask(std::string text) const;
  // The lines the shell took for the current command, in order (for its runbook
  // entry, which shows them only as placeholders).
  std::vector<TypedLine> TypedLines() const;

  // Waits for the lease (a running command sees its token fire first: the caller
  // cancels it), closes the session and refuses every later Acquire.
  Status Close();

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable freed_;  // with mu_: the lease came free or closed
  std::shared_ptr<IShell> shell_;  // guarded by mu_
  bool held_ = false;              // guarded by mu_
  bool closed_ = false;            // guarded by mu_

  mutable std::mutex secretsMu_;
  std::vector<std::string> secrets_;  // guarded by secretsMu_
  std::vector<TypedLine> typed_;      // guarded by secretsMu_
};

// Completes `info` with what a finished run under `lease` tells: the exit status (none
// when the run did not end with one), the time since `started`, the kinds of the lines
// typed for it and its output tail (typed lines replaced, passwords masked).
void FinishCommandRun(CommandRun& info, const RunResult& run, std::chrono::steady_clock::time_point started,
                      const ShellLease& lease);

}  // namespace qmt
