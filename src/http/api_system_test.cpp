/*
 * Checks the list of startable shell kinds against a table of made-up machines. Each row gives the
 * terminals, the built-in bash flag and the programs present, and the expected options in their
 * exact order.
 */
#include "http/api_system.h"

#include <gtest/gtest.h>

#include <set>

namespace qmt::http {
namespace {

// The executable is only a filler, since the listing looks at the name alone.
TerminalConfig terminal(std::string name) {
  TerminalConfig t;
  t.name = std::move(name);
  t.executable = "/bin/sh";
  return t;
}

TEST(StartableShellKinds, OffersWhatThisMachineCanStart) {
  struct Case {
    const char* what;
    std::vector<TerminalConfig> terminals;
    bool builtinBash;
    // A sorted set, so the order in which a row names its programs cannot influence the result.
    std::set<std::string> programs;
    std::vector<ShellKindOption> want;
  };
  const std::vector<Case> cases = {
      {"linux without terminals: bash and ssh", {}, true, {}, {{"bash", "Bash"}, {"ssh", "SSH"}}},
      {"configured terminal before the built-in bash",
       {terminal("MSYS2 UCRT64")},
       true,
       {},
       {{"msys2 ucrt64", "MSYS2 UCRT64"}, {"bash", "Bash"}, {"ssh", "SSH"}}},
      {"a configured bash replaces the built-in one", {terminal("Bash")}, true, {}, {{"bash", "Bash"}, {"ssh", "SSH"}}},
      {"terminals named like built-in kinds or twice, or blank, are left out",
       {terminal("CMD"), terminal("ssh"), terminal("zsh"), terminal("ZSH"), terminal("  ")},
       false,
       {},
       {{"zsh", "zsh"}, {"ssh", "SSH"}}},
      {"windows kinds only where their programs exist",
       {},
       false,
       {"pwsh.exe", "cmd.exe"},
       {{"cmd", "CMD"}, {"pwsh", "PWSH"}, {"ssh", "SSH"}}},
  };
  for (const Case& c : cases) {
    auto got = StartableShellKinds(c.terminals, c.builtinBash,
                                   [&](std::string_view p) { return c.programs.contains(std::string(p)); });
    // A mismatch prints the row's description and the loop goes on, so one run shows every failing
    // row.
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace qmt::http
