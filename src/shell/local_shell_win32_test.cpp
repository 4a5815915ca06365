// Local shell sessions on Windows: cmd through its pipes with the end mark and the
// exit status, the interrupt that ends the running command and not the shell, and the
// job object that ends the whole tree when the session closes.
//
// Under Wine, cmd.exe is Wine's own: faithful for echo, unknown commands and the exit
// status of programs it runs; the commands here keep to that. Wine's cmd does not echo
// the command line after its prompt as Windows' does, so a command's first output would
// share the prompt's line; the commands whose output is checked begin with "echo:&"
// (an empty line) to give it a line of its own.
#include <windows.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/process.h"
#include "shell/kinds.h"
#include "support/process_wait.h"
#include "support/win32/windows_test.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qmt::testing::TestChild;
using namespace std::chrono_literals;

class Timings {
 public:
  Timings(int timeout, int idle) { SetShellTimingsSource([=] { return ShellTimings{timeout, idle}; }); }
  ~Timings() { SetShellTimingsSource(nullptr); }
};

// The test child as cmd runs it: its full path quoted.
std::string Child(const std::string& args) { return "\"" + TestChild() + "\" " + args; }

std::unique_ptr<IShell> StartCmd() {
  auto started = StartCmdShell();
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return nullptr;
  EXPECT_THAT(started->transcript, HasSubstr("[Finished] Exit Code: 0"));
  return std::move(started->shell);
}

// The first descendant of `pid` to appear, within `limit` (0 when none did).
pid_t FirstDescendant(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto tree = platform::Descendants(pid);
    if (!tree.empty()) return tree.front();
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(CmdShellTest, RunsCommandsWithTheirExitStatus) {
  Timings t(30, 3);
  auto shell = StartCmd();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->GetName(), "cmd");
  EXPECT_EQ(shell->GetType(), "cmd");
  struct Case {
    std::string command;
    int exitCode;
    std::string output;  // a line the transcript holds
  } cases[] = {
      {"echo:& echo hello", 0, "\nhello\n"},
      {Child("exit 3"), 3, ""},
      // After a failure, a command that succeeds reports 0: the status is the
      // command's own, not the one left over from before.
      {"echo:& echo again", 0, "\nagain\n"},
      {"nosuchcommand-qmt", 9009, ""},
      // An empty command succeeds, whatever came before.
      {"", 0, ""},
      {"echo:& " + Child("args \"two words\" x"), 0, "\n[two words]\n[x]\n"},
      // Output that does not end in a line break still completes.
      {"echo:& <nul set /p =Password: ", 0, "\nPassword:\n"},
  };
  for (const auto& c : cases) {
    RunResult r = shell->Run(c.command, nullptr);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error->message();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command << "\n" << r.transcript;
    EXPECT_THAT(r.transcript, HasSubstr("[Finished] Exit Code: " + std::to_string(c.exitCode))) << c.command;
    if (!c.output.empty()) {
      EXPECT_THAT(r.transcript, HasSubstr(c.output)) << c.command;
    }
    EXPECT_THAT(r.transcript, Not(HasSubstr("BOTEND"))) << c.command;
  }
  EXPECT_THAT(shell->GetPrompt(), ::testing::EndsWith(">"));
  EXPECT_TRUE(shell->Close());
}

TEST(CmdShellTest, InterruptEndsTheRunningCommandAndNotTheShell) {
  Timings t(30, 3);
  auto shell = StartCmd();
  ASSERT_TRUE(shell);
  const pid_t shellPid = static_cast<LocalShell*>(shell.get())->Pid();
  ASSERT_GT(shellPid, 0);

  CancelToken token;
  auto run = std::async(std::launch::async, [&] { return shell->Run(Child("sleep 300"), nullptr, &token); });
  pid_t sleeper = FirstDescendant(shellPid, 30s);
  ASSERT_GT(sleeper, 0) << "the command never started";
  token.Cancel();
  RunResult cancelled = run.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error->code(), ErrorCode::kCancelled);
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(sleeper, 30s)) << "the command still runs";

  // The same shell carries on.
  EXPECT_EQ(static_cast<LocalShell*>(shell.get())->Pid(), shellPid);
  RunResult after = shell->Run("echo after", nullptr);
  ASSERT_TRUE(after.ok()) << after.error->message();
  EXPECT_THAT(after.transcript, HasSubstr("after"));
  EXPECT_EQ(after.exitCode, 0);
}

TEST(CmdShellTest, TimeOutInterruptsTheCommandAndRecovers) {
  Timings t(2, 1);
  auto shell = StartCmd();
  ASSERT_TRUE(shell);
  const pid_t shellPid = static_cast<LocalShell*>(shell.get())->Pid();
  RunResult r = shell->Run(Child("sleep 300"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), ErrorCode::kTimeout);
  EXPECT_EQ(r.error->message(), "命令超时（2s）");
  EXPECT_TRUE(platform::Descendants(shellPid).empty());
  RunResult after = shell->Run("echo after", nullptr);
  ASSERT_TRUE(after.ok()) << after.error->message();
  EXPECT_THAT(after.transcript, HasSubstr("after"));
}

TEST(CmdShellTest, HardResetReplacesAShellThatCannotBeInterrupted) {
  Timings t(2, 1);
  auto shell = StartCmd();
  ASSERT_TRUE(shell);
  auto* local = static_cast<LocalShell*>(shell.get());
  const pid_t before = local->Pid();
  // An endless loop inside cmd itself: no child to end, and the interrupt bytes are no
  // input it reads. Recovery restarts the shell.
  RunResult r = shell->Run("for /l %i in (1,0,2) do rem", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), ErrorCode::kTimeout);
  EXPECT_EQ(r.error->message(), "命令超时（2s）");
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(before, 30s)) << "the old shell still runs";
  EXPECT_NE(local->Pid(), before);
  EXPECT_EQ(shell->GetName(), "cmd");
  EXPECT_EQ(shell->GetType(), "cmd");
  RunResult after = shell->Run("echo:& echo after", nullptr);
  ASSERT_TRUE(after.ok()) << after.error->message();
  EXPECT_THAT(after.transcript, HasSubstr("\nafter\n"));
}

TEST(CmdShellTest, CloseEndsEverythingTheShellStarted) {
  Timings t(30, 3);
  auto shell = StartCmd();
  ASSERT_TRUE(shell);
  const pid_t shellPid = static_cast<LocalShell*>(shell.get())->Pid();
  // The child prints the id of a sleeper it leaves behind and ends at once: the
  // sleeper has no parent left, only the job holds it.
  RunResult r = shell->Run("echo:& " + Child("leave-sleeper"), nullptr);
  ASSERT_TRUE(r.ok()) << r.error->message();
  pid_t sleeper = 0;
  for (const auto& line : SplitText(r.transcript, "\n")) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) sleeper = std::stoi(line);
  }
  ASSERT_GT(sleeper, 0) << r.transcript;
  EXPECT_FALSE(qmt::testing::ProcessEndedWithin(sleeper, 0ms));
  EXPECT_TRUE(shell->Close());
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(shellPid, 30s));
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(sleeper, 30s)) << "the left-behind sleeper outlived the session";
  EXPECT_TRUE(shell->Close());  // a second Close does nothing
}

}  // namespace
}  // namespace qmt
