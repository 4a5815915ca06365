// SSH sessions from Windows: the channel pump (socket event, overlapped input, the
// stop) against a real sshd on loopback, which Wine lets the test start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/ssh.h"
#include "support/win32/wine_sshd.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;

class Timings {
 public:
  Timings(int timeout, int idle) { SetShellTimingsSource([=] { return ShellTimings{timeout, idle}; }); }
  ~Timings() { SetShellTimingsSource(nullptr); }
};

TEST(SSHShellWindowsTest, RunsCommandsOverTheChannel) {
  Timings t(30, 3);
  auto sshd = qmt::testing::WineSshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto started = StartSSHShell("web", (*sshd)->Address(), "root", "", (*sshd)->ClientKeyPath(),
                               (*sshd)->HostKeyFingerprint());
  ASSERT_TRUE(started) << started.error().message() << "\n" << (*sshd)->Log();
  IShell& shell = *started->shell;
  EXPECT_EQ(shell.GetName(), "web(" + (*sshd)->Address() + ") root");

  // A command line far larger than one write of the pump, and output far larger than
  // one read: both directions go through the pump's waits more than once.
  const std::string word(60000, 'q');
  struct Case {
    std::string command;
    int exitCode;
    std::string output;
  } cases[] = {
      {"echo hello", 0, "\nhello\n"},
      {"false", 1, ""},
      {"printf %s " + word + " | wc -c", 0, "\n60000\n"},
      {"seq 1 30000 | tail -n 1; seq 1 30000 | wc -l", 0, "\n30000\n30000\n"},
      {"echo to-stderr >&2", 0, "\nto-stderr\n"},
  };
  for (const auto& c : cases) {
    RunResult r = shell.Run(c.command, nullptr);
    ASSERT_TRUE(r.ok()) << c.command.substr(0, 40) << ": " << r.error->message();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command.substr(0, 40);
    if (!c.output.empty()) {
      EXPECT_THAT(r.transcript, HasSubstr(c.output)) << c.command.substr(0, 40);
    }
  }
  EXPECT_TRUE(shell.Close());
}

TEST(SSHShellWindowsTest, RefusesAnotherHostKey) {
  auto sshd = qmt::testing::WineSshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const std::string want = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto conn = DialSSH("", (*sshd)->Address(), "root", "", (*sshd)->ClientKeyPath(), want);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(),
              HasSubstr("fingerprint mismatch: got " + (*sshd)->HostKeyFingerprint() + ", want " + want));
}

}  // namespace
}  // namespace qmt
