#pragma once
// GET /api/system/shell-kinds: the shell kinds this machine can start, so the connect
// dialog offers only those (on Linux: the built-in bash and the configured user
// terminals beside SSH; the Windows kinds only where their programs exist).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace qmt::http {

struct ShellKindOption {
  std::string value;  // the kind name POST /api/shell/connect takes ("cmd", "bash", "ssh", …)
  std::string label;  // what the dialog shows ("CMD", "Bash", "MSYS2 UCRT64", …)
  bool operator==(const ShellKindOption&) const = default;
};

// In order: the Windows kinds whose program `programExists` finds (cmd.exe,
// powershell.exe, pwsh.exe, wsl.exe), then every configured user terminal (value its
// lower-cased name, label its name, first of a name only, none named like a built-in
// kind since connect starts the built-in one), then `builtinBash` ("bash") unless a
// configured terminal already has that name, then "ssh".
std::vector<ShellKindOption> StartableShellKinds(const std::vector<TerminalConfig>& terminals, bool builtinBash,
                                                 const std::function<bool(std::string_view)>& programExists);

}  // namespace qmt::http
