// The rewriting of every command before it is written to a shell, for each kind, and
// the quoting and directory-change helpers it is built from.
#include <fuzzer/FuzzedDataProvider.h>

#include "shell/command_prep.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kKinds[] = {"bash", "cmd", "pwsh", "powershell", "wsl", "ssh", "zsh"};
  const std::string kind = kKinds[in.ConsumeIntegralInRange<int>(0, 6)];
  const bool isRoot = in.ConsumeBool();
  const std::string directory = in.ConsumeRandomLengthString(256);
  const std::string command = in.ConsumeRemainingBytesAsString();

  (void)PrepareCommand(command, kind, isRoot);
  (void)CdCommand(directory, kind);
  (void)shellQuoteCmd(directory);
  (void)shellQuotePowerShell(directory);
  (void)shellQuotePosix(directory);
  (void)adjustSudo(command, isRoot, kind);
  (void)wrapGitNonInteractive(command, kind);
  (void)startsWithCompoundCommand(command);
  return 0;
}
