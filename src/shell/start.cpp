/*
 * Turns a shell kind name into a running shell or an error: the check comes first and starts
 * nothing, then the kind selects one start function. The SSH host and the user terminal are looked
 * up again after the check, so one that disappears in between ends in the same error text instead
 * of an empty optional being read.
 */
#include "shell/start.h"

#include <limits>

#include "core/config.h"
#include "shell/ssh.h"

namespace qmt {

namespace {

bool isBuiltInKind(std::string_view kind) {
  return kind == kShellCmd || kind == kShellSSH || kind == kShellWSL || kind == kShellPwsh || kind == kShellPowerShell;
}

// The configured host at that position; none outside the list (before any narrowing,
// so 4294967296 is not host 0).
std::optional<SSHHost> sshHostAt(int64_t index) {
  if (index < 0 || index > std::numeric_limits<int>::max()) return std::nullopt;
  return GetSSHHost(static_cast<int>(index));
}

}  // namespace

Status CheckShellKind(std::string_view kind, int64_t sshIndex) {
  if (kind == kShellSSH) {
    if (!sshHostAt(sshIndex)) return Fail(Error::Invalid(std::string(kSshIndexOutOfRange)));
    return {};
  }
  // Built-in names win: the user terminal lookup is skipped for them, and StartShellOfKind keeps
  // that order, so a user terminal named "wsl" is not reached.
  if (isBuiltInKind(kind) || ResolveUserTerminal(kind)) return {};
  return Fail(Error::Invalid("不支持的 shell 类型: " + std::string(kind)));
}

Result<StartedShell> StartShellOfKind(std::string_view kind, int64_t sshIndex) {
  QMT_TRY(CheckShellKind(kind, sshIndex));
  if (kind == kShellCmd) return StartCmdShell();
  if (kind == kShellSSH) {
    auto host = sshHostAt(sshIndex);
    if (!host) return Fail(Error::Invalid(std::string(kSshIndexOutOfRange)));
    return StartSSHShell(host->name, host->host, host->user, host->password, host->privateKeyPath,
                         host->fingerprint);
  }
  if (kind == kShellWSL) return StartWSLShell();
  if (kind == kShellPwsh) return startPsShell(true);
  if (kind == kShellPowerShell) return startPsShell(false);
  auto terminal = ResolveUserTerminal(kind);
  if (!terminal) return Fail(Error::Invalid("不支持的 shell 类型: " + std::string(kind)));
  return StartUserShell(*terminal);
}

}  // namespace qmt
