// The rewriting of a file tool's "path" argument against the shell's working
// directory, for each kind of session, with a fuzzed answer of the shell to "pwd".
#include <fuzzer/FuzzedDataProvider.h>

#include "shell/tool_path.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kKinds[] = {"bash", "cmd", "pwsh", "powershell", "wsl", "ssh"};
  PathSession session;
  session.kind = kKinds[in.ConsumeIntegralInRange<int>(0, 5)];
  session.isWslSession = in.ConsumeBool();
  session.isUserTerminal = in.ConsumeBool();
  session.distroName = in.ConsumeRandomLengthString(64);
  session.rootPath = in.ConsumeRandomLengthString(128);
  const bool runFails = in.ConsumeBool();
  const std::string pwdOutput = in.ConsumeRandomLengthString(512);
  const std::string args = in.ConsumeRemainingBytesAsString();
  session.run = [&](const std::string& command) {
    RunResult r;
    if (runFails) {
      r.error = Error("命令超时（30s）");
      return r;
    }
    r.exitCode = 0;
    r.transcript = "[Command]: " + command + "\n\n" + pwdOutput + "\n\n[Finished] Exit Code: 0";
    return r;
  };
  (void)parsePwdOut(pwdOutput);
  (void)isRelativePath(session.rootPath);
  (void)rewriteToolPathArgs(args, session);
  return 0;
}
