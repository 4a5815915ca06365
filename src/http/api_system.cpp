/*
 * Tells the connect dialog which shell kinds can be started on this machine. The route handler
 * gathers the facts, namely the configured terminals, the built-in bash and a program lookup, and
 * StartableShellKinds turns them into an ordered list. That function asks the system nothing
 * itself, so it can be tested with plain values.
 */
#include "http/api_system.h"

#include <set>

#include "core/text.h"
#include "http/router.h"
#include "http/routes.h"
#include "platform/find_executable.h"
#include "shell/kinds.h"

namespace qmt::http {

namespace {

struct WindowsKind {
  const char* value;
  const char* label;
  const char* program;
};
constexpr WindowsKind kWindowsKinds[] = {
    {"cmd", "CMD", "cmd.exe"},
    {"powershell", "POWERSHELL", "powershell.exe"},
    {"pwsh", "PWSH", "pwsh.exe"},
    {"wsl", "WSL", "wsl.exe"},
};

Response apiSystemShellKinds(Request&) {
  bool builtinBash = ResolveUserTerminal("bash").has_value();
  auto kinds = StartableShellKinds(Snapshot().userTerminals, builtinBash,
                                   [](std::string_view program) { return platform::FindExecutable(program).has_value(); });
  json list = json::array();
  for (const ShellKindOption& k : kinds) list.push_back({{"label", k.label}, {"value", k.value}});
  return Response::Json({{"shell_kinds", list}});
}

}  // namespace

std::vector<ShellKindOption> StartableShellKinds(const std::vector<TerminalConfig>& terminals, bool builtinBash,
                                                 const std::function<bool(std::string_view)>& programExists) {
  std::vector<ShellKindOption> out;
  // Holds the built-in names even where their programs are missing, so a terminal named "cmd" is
  // skipped on Linux too. "bash" is left out on purpose: a configured terminal may claim it.
  std::set<std::string> taken = {"cmd", "powershell", "pwsh", "wsl", "ssh"};
  for (const WindowsKind& k : kWindowsKinds) {
    if (programExists(k.program)) out.push_back({k.value, k.label});
  }
  for (const TerminalConfig& t : terminals) {
    // Connect lower-cases the kind it is given and compares it with lower-cased names.
    std::string value = ToLowerAscii(t.name);
    // The insert both tests and records the name, so of "zsh" and "ZSH" only the first is offered.
    if (TrimSpaceView(value).empty() || !taken.insert(value).second) continue;
    out.push_back({value, t.name});
  }
  if (builtinBash && taken.insert("bash").second) out.push_back({"bash", "Bash"});
  out.push_back({"ssh", "SSH"});
  return out;
}

void RegisterSystemRoutes(Router& r) { r.Handle("GET", "/api/system/shell-kinds", apiSystemShellKinds); }

}  // namespace qmt::http
