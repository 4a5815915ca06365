/*
 * Serialises the use of one shell session: a caller takes the lease, works through the Held
 * handle, and the handle's destructor gives the lease back. Meanwhile SubmitStdin records the
 * typed lines and passwords that Mask and FinishCommandRun read for the command's record. That
 * reading has to happen before the handle goes, because release empties both lists. Close waits
 * its turn like a holder and then ends the lease for good.
 */
#include "agent/shell_lease.h"

#include <algorithm>

namespace qmt {

namespace {

// Shorter lines are too likely to occur in ordinary output to be replaced safely.
constexpr size_t kMinMaskedSecret = 3;

std::string typedLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::shared_ptr<IShell> ShellLease::shell() const {
  std::lock_guard lock(mu_);
  return shell_;
}

bool ShellLease::Attach(std::shared_ptr<IShell> shell) {
  if (!shell) return false;
  std::lock_guard lock(mu_);
  if (shell_ || closed_) return false;
  shell_ = std::move(shell);
  return true;
}

// A moved-from handle has a null lease_, so moving it through a Result does not release the lease
// early or twice.
ShellLease::Held::~Held() {
  if (lease_) lease_->release();
}

Result<ShellLease::Held> ShellLease::Acquire(CancelToken* token) {
  // Firing the token wakes the wait at once.
  CancelCallbackGuard wake(token, [this] {
    // Taking mu_ before notifying keeps the wake-up from falling between a waiter's check of its
    // condition and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !held_ || closed_ || (token && token->Cancelled()); });
  // Checked first, so a fired token gives its error even when the lease is free.
  if (token && token->Cancelled()) return Fail(*token->Err());
  if (closed_) return Fail(Error::Unavailable("会话已关闭"));
  if (!shell_) return Fail(Error::Unavailable("Shell 未连接"));
  held_ = true;
  return Held(this, shell_);
}

Result<ShellLease::Held> ShellLease::TryAcquire() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error::Unavailable("会话已关闭"));
  if (!shell_) return Fail(Error::Unavailable("Shell 未连接"));
  if (held_) return Fail(Error::Busy("Shell 正在使用"));
  held_ = true;
  return Held(this, shell_);
}

// The lists are emptied before held_ drops; in the other order this call could wipe what was typed
// for the next holder.
void ShellLease::release() {
  {
    std::lock_guard lock(secretsMu_);
    secrets_.clear();
    typed_.clear();
  }
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  freed_.notify_all();
}

Status ShellLease::SubmitStdin(const std::string& interactiveId, const std::string& line, bool isPassword) {
  auto session = shell();
  if (!session) return Fail(Error::Unavailable("Shell 未连接"));
  std::string secret = isPassword ? typedLine(line) : std::string();
  bool remembered = secret.size() >= kMinMaskedSecret;
  // Remembered before the line reaches the command, so not even its first echo
  // escapes; a line the session refused is forgotten again at once.
  if (remembered) {
    std::lock_guard lock(secretsMu_);
    secrets_.push_back(secret);
  }
  auto st = session->SubmitStdin(interactiveId, line, isPassword);
  if (st) {
    std::lock_guard lock(secretsMu_);
    typed_.push_back(TypedLine{typedLine(line), isPassword});
  }
  if (!st && remembered) {
    std::lock_guard lock(secretsMu_);
    auto it = std::find(secrets_.rbegin(), secrets_.rend(), secret);
    // next(it).base() is the forward iterator to the found element itself. With {a, b, a} the
    // search from the back drops index 2 and keeps the a accepted earlier.
    if (it != secrets_.rend()) secrets_.erase(std::next(it).base());
  }
  return st;
}

std::string ShellLease::Mask(std::string text) const {
  std::lock_guard lock(secretsMu_);
  for (const auto& secret : secrets_) {
    std::string stars(secret.size(), '*');
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + stars.size())) {
      text.replace(pos, secret.size(), stars);
    }
  }
  return text;
}

std::vector<TypedLine> ShellLease::TypedLines() const {
  std::lock_guard lock(secretsMu_);
  return typed_;
}

void FinishCommandRun(CommandRun& info, const RunResult& run, std::chrono::steady_clock::time_point started,
                      const ShellLease& lease) {
  using namespace std::chrono;
  info.durationMs = duration_cast<milliseconds>(steady_clock::now() - started).count();
  if (run.ok()) info.exitCode = run.exitCode;
  // One snapshot serves both the input kinds and the output tail, so the two describe the same
  // lines.
  std::vector<TypedLine> typed = lease.TypedLines();
  info.inputs = TypedInputKinds(typed);
  info.outputTail = lease.Mask(RunbookOutputTail(run.transcript, typed));
}

Status ShellLease::Close() {
  std::shared_ptr<IShell> session;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !held_ || closed_; });
    if (closed_) return {};
    closed_ = true;
    // Moving the session out leaves shell_ null and lets the slow close below run without mu_.
    session = std::move(shell_);
  }
  freed_.notify_all();
  if (!session) return {};
  return session->Close();
}

}  // namespace qmt
