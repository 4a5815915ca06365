// The session core driven through real bash sessions (the built-in terminal).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/command_prep.h"
#include "shell/kinds.h"
#include "support/process_wait.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Short time limits for the whole test program.
class Timings {
 public:
  Timings(int timeout, int idle) { SetShellTimingsSource([=] { return ShellTimings{timeout, idle}; }); }
  ~Timings() { SetShellTimingsSource(nullptr); }
};

std::unique_ptr<IShell> StartBash(const TerminalConfig& terminal = BuiltinBashTerminal()) {
  auto started = StartUserShell(terminal);
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return nullptr;
  EXPECT_THAT(started->transcript, HasSubstr("[Finished] Exit Code: 0"));
  return std::move(started->shell);
}

// The output part of a transcript.
std::string Output(const std::string& transcript) {
  size_t start = transcript.find("\n\n");
  size_t end = transcript.rfind("\n\n");
  if (start == std::string::npos || end == start) return "";
  return transcript.substr(start + 2, end - start - 2);
}

TEST(ShellSessionTest, RunsCommandsWithTheirRealExitStatus) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->GetName(), "bash");
  EXPECT_EQ(shell->GetType(), "bash");
  struct Case {
    std::string command;
    int exitCode;
    std::string output;  // exact output part of the transcript
  } cases[] = {
      {"echo hello", 0, "hello"},
      {"printf 'a\\nb\\n'; echo c >&2", 0, "a\nb\nc"},
      {"false", 1, ""},
      {"(exit 42)", 42, ""},
      {"printf 'no line break'", 0, "no line break"},
      {"echo 'x  y'", 0, "x y"},  // blanks collapse before sending
      {"qmt_no_such_command_x", 127, "bash: line 5: qmt_no_such_command_x: command not found"},
  };
  for (const auto& c : cases) {
    RunResult r = shell->Run(c.command, nullptr);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error->message();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    EXPECT_THAT(r.transcript, StartsWith("[Command]: " + c.command.substr(0, 4)));
    EXPECT_THAT(r.transcript, EndsWith("[Finished] Exit Code: " + std::to_string(c.exitCode)));
    if (c.exitCode == 127) {
      EXPECT_THAT(Output(r.transcript), HasSubstr("qmt_no_such_command_x: command not found"));
    } else {
      EXPECT_EQ(Output(r.transcript), c.output) << r.transcript;
    }
    // Neither the mark nor the status it carries ever shows.
    EXPECT_THAT(r.transcript, Not(HasSubstr("BOTEND")));
  }
  EXPECT_EQ(shell->GetPrompt(), "bash> ");
  EXPECT_TRUE(shell->Close());
}

TEST(ShellSessionTest, EmptyCommandSendsOnlyTheMark) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult r = shell->Run("", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.transcript, "[Command]: \n\n[Finished] Exit Code: 0");
  // The mark alone reports the status of what ran before; the empty command ran nothing.
  ASSERT_EQ(shell->Run("(exit 3)", nullptr).exitCode, 3);
  r = shell->Run("", nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.transcript, "[Command]: \n\n[Finished] Exit Code: 0");
}

TEST(ShellSessionTest, PasswordPromptIsReportedAndAnswered) {
  Timings t(20, 1);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  std::vector<WaitingEvent> events;
  RunObserver observer;
  std::promise<WaitingEvent> first;
  observer.OnWaiting = [&](const WaitingEvent& e) {
    events.push_back(e);
    if (events.size() == 1) first.set_value(e);
  };
  auto answer = std::async(std::launch::async, [&] {
    WaitingEvent e = first.get_future().get();
    // Long enough for several more idle ticks: the same text is not reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return shell->SubmitStdin(e.InteractiveID, "s3cret\r\n", true);
  });
  RunResult r = shell->Run("printf 'Password: '; read -rs pw; echo \"got:$pw\"", &observer);
  ASSERT_TRUE(answer.get());
  ASSERT_TRUE(r.ok()) << r.error->message();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Hint, "password");
  EXPECT_EQ(events[0].Partial, "Password:");
  EXPECT_EQ(events[0].Command, "printf 'Password: '; read -rs pw; echo \"got:$pw\"");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.transcript, HasSubstr("> ******\n"));
  EXPECT_THAT(r.transcript, HasSubstr("got:s3cret"));
  EXPECT_THAT(r.transcript, Not(HasSubstr("> s3cret")));
  // The run is over: its id is stale.
  EXPECT_EQ(shell->SubmitStdin(events[0].InteractiveID, "late", false).error().message(), "当前没有等待输入的命令");
}

TEST(ShellSessionTest, SubmitStdinErrors) {
  Timings t(20, 1);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->SubmitStdin("no-run", "x", false).error().message(), "当前没有等待输入的命令");

  std::vector<std::string> results;
  RunObserver observer;
  observer.OnWaiting = [&](const WaitingEvent& e) {
    if (!results.empty()) return;
    // Called on the running command's thread, so nothing is taken from the queue
    // meanwhile: eight lines fit, the ninth does not.
    results.push_back(shell->SubmitStdin("other-id", "x", false).error().message());
    results.push_back(shell->SubmitStdin(e.InteractiveID, "\r\n", false).error().message());
    for (int i = 1; i <= 9; ++i) {
      auto s = shell->SubmitStdin(e.InteractiveID, "line" + std::to_string(i), false);
      results.push_back(s ? "ok" : s.error().message());
    }
  };
  RunResult r = shell->Run("echo 'Continue? [y/N]'; for i in 1 2 3 4 5 6 7 8; do read x; echo \"got $x\"; done",
                           &observer);
  ASSERT_TRUE(r.ok()) << r.error->message();
  std::vector<std::string> want = {"当前没有等待输入的命令", "输入不能为空", "ok", "ok", "ok", "ok", "ok",
                                   "ok",  "ok", "ok", "终端输入繁忙，请稍后重试"};
  EXPECT_EQ(results, want);
  EXPECT_THAT(r.transcript, HasSubstr("got line8"));
  EXPECT_THAT(r.transcript, HasSubstr("> line1\n"));
}

TEST(ShellSessionTest, TimeOutThenTheNextCommandWorks) {
  Timings t(1, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult r = shell->Run("echo before; sleep 5", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "命令超时（1s）");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_THAT(r.transcript, HasSubstr("before"));
  EXPECT_THAT(r.transcript, EndsWith("[Finished]: 命令超时（1s）"));
  RunResult next = shell->Run("echo after", nullptr);
  ASSERT_TRUE(next.ok()) << next.error->message();
  EXPECT_EQ(Output(next.transcript), "after");
}

TEST(ShellSessionTest, HardResetReplacesAStuckShellAndItsGroup) {
  Timings t(1, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult pid = shell->Run("echo $$", nullptr);
  ASSERT_TRUE(pid.ok());
  // Still printing when the time-out hits and long after the interrupt's 8 s: the
  // hard reset must end it, and nothing it prints may reach later runs.
  RunResult r = shell->Run("while true; do echo noise; sleep 0.2; done", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "命令超时（1s）");
  EXPECT_TRUE(testing::ProcessEndedWithin(std::stoi(Output(pid.transcript)), std::chrono::seconds(30)));
  RunResult again = shell->Run("echo $$; echo fresh", nullptr);
  ASSERT_TRUE(again.ok()) << again.error->message();
  EXPECT_NE(Output(again.transcript), Output(pid.transcript));
  EXPECT_THAT(again.transcript, HasSubstr("fresh"));
  EXPECT_THAT(again.transcript, Not(HasSubstr("noise")));
}

TEST(ShellSessionTest, OutputOfAnEscapedProcessNeverReachesLaterRuns) {
  Timings t(1, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  // A process in a session of its own survives the group kill and keeps writing into
  // the old output pipe.
  RunResult ghost = shell->Run("setsid sh -c 'while :; do echo ghost; sleep 0.05; done' & echo $!", nullptr);
  ASSERT_TRUE(ghost.ok());
  pid_t ghostPid = 0;
  std::istringstream lines(Output(ghost.transcript));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ghostPid = std::stoi(line);
  }
  ASSERT_GT(ghostPid, 0) << ghost.transcript;
  // Deaf to the interrupt, so the recovery has to restart the shell.
  RunResult stuck = shell->Run("(trap '' INT; sleep 30)", nullptr);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error->message(), "命令超时（1s）");
  for (int i = 0; i < 3; ++i) {
    RunResult r = shell->Run("sleep 0.2; echo fresh", nullptr);
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(Output(r.transcript), "fresh");
  }
  // The old pipe was closed by the reset: the ghost's next write ended it.
  EXPECT_TRUE(testing::ProcessEndedWithin(ghostPid, std::chrono::seconds(30)));
  ::kill(ghostPid, SIGKILL);
}

TEST(ShellSessionTest, ExitedShellLosesItsReader) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult gone = shell->Run("exit", nullptr);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error->message(), "终端输出读取已断开");
  EXPECT_EQ(gone.exitCode, -1);
  RunResult later = shell->Run("echo hi", nullptr);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error->message(), "终端输出读取已断开");
  EXPECT_EQ(later.transcript, "");
}

// Commands that wait on standard input without printing anything: the output gives no
// sign, the process table does. Each gets one notice with no partial output and the
// hint "idle", and ends once a line is typed.
TEST(ShellSessionTest, SilentReadsOfStandardInputAreNoticed) {
  Timings t(20, 1);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  struct Case {
    const char* command;
    const char* line;
    const char* output;
  } cases[] = {
      {"read -s -p 'Password: ' p; echo \"got:$p\"", "s3cret", "got:s3cret"},
      {"head -n 1", "typed", "typed"},
      {"bash -c 'read x; echo inner:$x'", "v", "inner:v"},  // a grandchild reads
  };
  for (const Case& c : cases) {
    std::vector<WaitingEvent> events;
    RunObserver observer;
    observer.OnWaiting = [&](const WaitingEvent& e) {
      events.push_back(e);
      if (events.size() == 1) {
        EXPECT_TRUE(shell->SubmitStdin(e.InteractiveID, c.line, false));
      }
    };
    RunResult r = shell->Run(c.command, &observer);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error->message();
    ASSERT_EQ(events.size(), 1u) << c.command;
    EXPECT_EQ(events[0].Partial, "") << c.command;
    EXPECT_EQ(events[0].Hint, "idle") << c.command;
    EXPECT_THAT(Output(r.transcript), HasSubstr(c.output)) << r.transcript;
  }
  // Silent commands that read nothing from the shell's input are not waiting for it.
  for (const char* command : {"sleep 2", "sleep 2 | cat"}) {
    int events = 0;
    RunObserver observer;
    observer.OnWaiting = [&](const WaitingEvent&) { ++events; };
    RunResult r = shell->Run(command, &observer);
    ASSERT_TRUE(r.ok()) << command;
    EXPECT_EQ(events, 0) << command;
  }
}

TEST(ShellSessionTest, CancellationAbandonsTheCommandAndLeavesTheShellClean) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult pid = shell->Run("echo $$", nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error->message();
  const pid_t bash = std::stoi(Output(pid.transcript));
  auto token = CancelToken::Create();
  auto canceller = std::async(std::launch::async, [&] {
    // The stop comes while the command runs in the shell.
    EXPECT_NE(testing::DescendantWithin(bash, std::chrono::seconds(30)), 0);
    token->Cancel();
  });
  RunResult r = shell->Run("echo started; sleep 30", nullptr, token.get());
  canceller.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "命令已取消：echo started; sleep 30");
  EXPECT_TRUE(r.error->Is(ErrorCode::kCancelled));
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.transcript, "");
  // The run interrupted its own command: the next one starts at once and sees nothing
  // of the cancelled one (no interrupt bytes read as a command line, no late mark).
  RunResult next = shell->Run("echo next", nullptr);
  ASSERT_TRUE(next.ok()) << next.error->message();
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(Output(next.transcript), "next") << next.transcript;
  // A token that fired before the run starts abandons it without waiting.
  RunResult already = shell->Run("echo never", nullptr, token.get());
  ASSERT_FALSE(already.ok());
  EXPECT_EQ(already.error->message(), "命令已取消：echo never");
}

// A typed line far longer than the pipe holds, to a command that stops reading after a
// little of it: the write waits for room, and cancelling the run ends that wait at once
// rather than when the command ends.
TEST(ShellSessionTest, CancelEndsAWriteTheCommandNoLongerReads) {
  Timings t(300, 1);
  testing::TempDir dir;
  const std::string took = (dir.path() / "took").string();
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  auto token = CancelToken::Create();
  std::chrono::steady_clock::time_point cancelledAt;
  std::promise<std::string> waiting;
  bool asked = false;
  RunObserver observer;
  observer.OnWaiting = [&](const WaitingEvent& e) {
    if (!std::exchange(asked, true)) waiting.set_value(e.InteractiveID);
  };
  auto typist = std::async(std::launch::async, [&] {
    std::string id = waiting.get_future().get();
    auto st = shell->SubmitStdin(id, std::string(200000, 'x'), false);
    // The command has read part of the line: the rest is being written now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(took) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling for the file
    }
    cancelledAt = std::chrono::steady_clock::now();
    token->Cancel();
    return st;
  });
  auto run = std::async(std::launch::async, [&] {
    return shell->Run("head -c 1000 >/dev/null; touch '" + took + "'; sleep 200", &observer, token.get());
  });
  // Well before the command's own end, and before the write's own time limit.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(8)), std::future_status::ready) << "the run waited for the command";
  EXPECT_TRUE(typist.get());
  RunResult r = run.get();
  const auto ended = std::chrono::steady_clock::now() - cancelledAt;
  ::testing::Test::RecordProperty("cancel_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ErrorCode::kCancelled));
  EXPECT_TRUE(std::filesystem::exists(took));
}

TEST(ShellSessionTest, ChangingProgressLinesReachTheTranscriptAtEveryTick) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  // Output changes faster than the 100 ms tick, so it never rests until the end.
  RunResult r = shell->Run("for i in $(seq 1 30); do printf '\\rprogress %02d' $i; sleep 0.05; done; echo", nullptr);
  ASSERT_TRUE(r.ok()) << r.error->message();
  std::string out = Output(r.transcript);
  EXPECT_THAT(out, HasSubstr("progress 30"));
  int states = 0;
  for (size_t pos = out.find("progress "); pos != std::string::npos; pos = out.find("progress ", pos + 1)) ++states;
  EXPECT_GT(states, 2) << out;  // intermediate states, not only the last one
}

// The last line of a run's output (an interrupt's bytes, read by the shell as a
// command line of their own, may leave an error line before it).
std::string LastOutputLine(const std::string& transcript) {
  std::string out = Output(transcript);
  size_t nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

// A command that is cancelled once it has started and sits idle: the observer's
// waiting notice (idle hint 1 s) raises the cancellation.
RunResult RunUntilCancelled(IShell& shell, const std::string& command) {
  auto token = CancelToken::Create();
  RunObserver observer;
  observer.OnWaiting = [&](const WaitingEvent&) { token->Cancel(); };
  return shell.Run(command, &observer, token.get());
}

TEST(ShellSessionTest, InterruptEndsTheRunningCommandNotTheShell) {
  Timings t(20, 1);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult pid = shell->Run("echo $$", nullptr);
  ASSERT_TRUE(pid.ok());

  // Cancelled (the run interrupts its own command): the next command runs at once, not
  // after sleep 30 (which would outlast the 20 s time-out).
  RunResult cancelled = RunUntilCancelled(*shell, "echo started; sleep 30");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error->message(), "命令已取消：echo started; sleep 30");
  RunResult next = shell->Run("echo next", nullptr);
  ASSERT_TRUE(next.ok()) << next.error->message() << "\n" << next.transcript;
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(LastOutputLine(next.transcript), "next") << next.transcript;

  // Interrupted from another thread while the run waits: the command ends by SIGINT
  // and the run completes with its status.
  std::future<void> interrupter;
  RunObserver observer;
  observer.OnWaiting = [&](const WaitingEvent&) {
    if (!interrupter.valid()) interrupter = std::async(std::launch::async, [&] { shell->Interrupt(); });
  };
  RunResult interrupted = shell->Run("echo started; sleep 30", &observer);
  ASSERT_TRUE(interrupter.valid());
  interrupter.get();
  ASSERT_TRUE(interrupted.ok()) << interrupted.error->message();
  EXPECT_EQ(interrupted.exitCode, 128 + SIGINT);

  // The same shell process throughout.
  RunResult samePid = shell->Run("echo $$", nullptr);
  ASSERT_TRUE(samePid.ok()) << samePid.error->message();
  EXPECT_EQ(LastOutputLine(samePid.transcript), Output(pid.transcript));
}

// A session whose `pwd` is a shell function that counts its calls in a file, so every
// round trip for the folder shows.
class CountedPwd {
 public:
  CountedPwd(IShell& shell, const std::filesystem::path& calls) : calls_(calls) {
    RunResult r = shell.Run("pwd() { echo x >> " + shellQuotePosix(calls.string()) + "; command pwd; }", nullptr);
    EXPECT_TRUE(r.ok()) << r.transcript;
  }
  int calls() const {
    std::ifstream in(calls_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  std::filesystem::path calls_;
};

// `cd` into `folder`, named through a file so that nothing in the command line (whose
// blanks and line breaks are joined before sending) alters the name.
RunResult ChangeFolder(IShell& shell, const testing::TempDir& dir, const std::string& folder) {
  const auto name = dir.path() / "target";
  std::ofstream(name, std::ios::binary) << folder;
  return shell.Run("cd \"$(cat " + shellQuotePosix(name.string()) + ")\"", nullptr);
}

TerminalConfig DashTerminal() {
  TerminalConfig t;
  t.name = t.typeName = "sh";
  t.executable = "/bin/dash";
  t.rootPath = "/";
  return t;
}

// The folder a command starts in is the one the previous command's mark line printed:
// WorkingFolder asks the shell nothing, whatever the name holds. A name with a line
// break cannot be printed on the mark's line, nor one that the output's normalisation
// changes (an escape sequence, a byte that is not UTF-8): the shell is asked, and since
// `pwd` prints it no better, no folder is told rather than a wrong one.
TEST(ShellSessionTest, FolderComesFromTheLastMarkLineWithoutARoundTrip) {
  Timings t(20, 3);
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool told;
  } cases[] = {
      {"plain", true},           {"two  blanks ", true},  {" leading blank", true}, {"a:b:", true},
      {"a & b %PATH% %", true},  {"it's \"q\" `x` $HOME", true}, {"é 中文 🙂", true},
      {"line\nbreak", false},    {"carriage\rreturn", false}, {"\x1b[31mred", false},
      {"bad\xff byte", false},
  };
  for (const TerminalConfig& terminal : {BuiltinBashTerminal(), DashTerminal()}) {
    auto shell = StartBash(terminal);
    ASSERT_TRUE(shell);
    CountedPwd pwd(*shell, dir.path() / ("calls-" + terminal.name));
    for (const auto& c : cases) {
      const std::filesystem::path folder = dir.path() / terminal.name / c.name;
      std::filesystem::create_directories(folder);
      RunResult cd = ChangeFolder(*shell, dir, folder.string());
      ASSERT_TRUE(cd.ok() && cd.exitCode == 0) << c.name << ": " << cd.transcript;
      EXPECT_THAT(cd.transcript, Not(HasSubstr("BOTEND"))) << c.name;
      const int before = pwd.calls();
      EXPECT_EQ(shell->WorkingFolder(), c.told ? folder.string() : "") << terminal.name << " " << c.name;
      EXPECT_EQ(pwd.calls(), c.told ? before : before + 1) << terminal.name << " " << c.name;
    }
    // A command that prints without a final line break still tells the folder.
    ASSERT_TRUE(shell->Run("cd /; printf 'no line break'", nullptr).ok());
    const int before = pwd.calls();
    EXPECT_EQ(shell->WorkingFolder(), "/");
    EXPECT_EQ(pwd.calls(), before);
    EXPECT_TRUE(shell->Close());
  }
}

// Whenever something may have run in the shell without a mark line of its own (an
// interrupt, a time-out's recovery, a cancelled command, a typed line the command did
// not read), the shell is asked once; the answer's own mark line then serves again.
TEST(ShellSessionTest, FolderIsAskedAgainAfterAnythingRanWithoutAMark) {
  std::atomic<int> timeout{20};
  SetShellTimingsSource([&] { return ShellTimings{timeout.load(), 1}; });
  struct Restore {
    ~Restore() { SetShellTimingsSource(nullptr); }
  } restore;
  testing::TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) std::filesystem::create_directories(dir.path() / name);
  const std::string d = dir.path().string();
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  CountedPwd pwd(*shell, dir.path() / "calls");
  auto expectAsked = [&](const std::string& folder, const std::string& after) {
    const int before = pwd.calls();
    EXPECT_EQ(shell->WorkingFolder(), folder) << after;
    EXPECT_EQ(pwd.calls(), before + 1) << after;
    EXPECT_EQ(shell->WorkingFolder(), folder) << after;
    EXPECT_EQ(pwd.calls(), before + 1) << after;
  };

  ASSERT_TRUE(ChangeFolder(*shell, dir, d + "/a").ok());
  shell->Interrupt();
  expectAsked(d + "/a", "an interrupt");

  // The line typed while `b` waits is not read by it: the shell runs it after the
  // command's mark line.
  const std::string go = d + "/go";
  RunObserver observer;
  std::string typedError;
  observer.OnWaiting = [&](const WaitingEvent& e) {
    if (std::filesystem::exists(go)) return;
    auto st = shell->SubmitStdin(e.InteractiveID, "cd " + shellQuotePosix(d + "/c"), false);
    if (!st) typedError = st.error().message();
    std::ofstream{go};
  };
  RunResult typed = shell->Run("cd " + shellQuotePosix(d + "/b") + "; echo waiting; while [ ! -e " +
                                   shellQuotePosix(go) + " ]; do sleep 0.05; done",
                               &observer);
  ASSERT_TRUE(typed.ok()) << typed.transcript;
  EXPECT_EQ(typedError, "");
  expectAsked(d + "/c", "a typed line");

  RunResult cancelled = RunUntilCancelled(*shell, "cd " + shellQuotePosix(d + "/d") + "; echo started; sleep 30");
  ASSERT_FALSE(cancelled.ok());
  expectAsked(d + "/d", "a cancelled command");

  timeout = 1;
  RunResult late = shell->Run("cd " + shellQuotePosix(d + "/a") + "; sleep 5", nullptr);
  ASSERT_FALSE(late.ok());
  ASSERT_TRUE(late.error->Is(ErrorCode::kTimeout)) << late.error->message();
  timeout = 20;
  expectAsked(d + "/a", "a time-out");
}

TEST(ShellSessionTest, CommandIgnoringTheInterruptIsEndedByTheTimeOutRecovery) {
  std::atomic<int> timeout{20};
  SetShellTimingsSource([&] { return ShellTimings{timeout.load(), 1}; });
  struct Reset {
    ~Reset() { SetShellTimingsSource(nullptr); }
  } reset;
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult cancelled = RunUntilCancelled(*shell, "(trap '' INT; echo started; sleep 30)");
  ASSERT_FALSE(cancelled.ok());
  // Still busy: the next command times out and the recovery restarts the shell.
  timeout = 2;
  RunResult stuck = shell->Run("echo next", nullptr);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error->message(), "命令超时（2s）");
  RunResult after = shell->Run("echo after", nullptr);
  ASSERT_TRUE(after.ok()) << after.error->message();
  EXPECT_EQ(Output(after.transcript), "after");
}

TEST(ShellSessionTest, CloseEndsBackgroundJobs) {
  Timings t(20, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult r = shell->Run("sleep 300 > /dev/null 2>&1 & echo $!", nullptr);
  ASSERT_TRUE(r.ok());
  pid_t job = std::stoi(Output(r.transcript));
  ASSERT_EQ(::kill(job, 0), 0);
  EXPECT_TRUE(shell->Close());
  EXPECT_TRUE(testing::ProcessEndedWithin(job, std::chrono::seconds(30)));
  EXPECT_TRUE(shell->Close());  // a second Close does nothing
}

TEST(ShellSessionTest, HugeOutputIsBoundedAndStillCompletes) {
  Timings t(60, 3);
  auto shell = StartBash();
  ASSERT_TRUE(shell);
  RunResult r = shell->Run("seq 1 2000000", nullptr);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.exitCode, 0);
  std::string out = Output(r.transcript);
  EXPECT_THAT(out, StartsWith("1\n2\n3\n"));
  EXPECT_THAT(out, EndsWith("\n1999999\n2000000"));
  EXPECT_THAT(out, HasSubstr("字节）..."));
  EXPECT_LT(r.transcript.size(), size_t{8} << 20);
}

TEST(ShellSessionTest, RootIdentityIsDetectedOnce) {
  Timings t(20, 3);
  auto started = StartUserShell(BuiltinBashTerminal());
  ASSERT_TRUE(started);
  auto* session = dynamic_cast<ShellSession*>(started->shell.get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->isRoot(), ::getuid() == 0);
}

TEST(UserShellTest, ExtraEnvLaterEntryWinsAndNamesAreCaseSensitive) {
  Timings t(20, 3);
  TerminalConfig term = BuiltinBashTerminal();
  term.name = "mybash";
  term.extraEnv = {"QMT_A=1", "QMT_A=2", "path=/lower", "PATH=/usr/bin:/bin"};
  auto shell = StartBash(term);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->GetName(), "mybash");
  RunResult r = shell->Run("echo \"$QMT_A|$path|$PATH\"", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Output(r.transcript), "2|/lower|/usr/bin:/bin");
  auto* user = dynamic_cast<UserShell*>(shell.get());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->GetRootPath(), "/");
}

TEST(UserShellTest, ChildGetsUtf8LocaleWhenNoneIsSet) {
  Timings t(20, 3);
  TerminalConfig term = BuiltinBashTerminal();
  term.extraEnv = {"LC_ALL=", "LC_CTYPE=", "LANG="};
  auto shell = StartBash(term);
  ASSERT_TRUE(shell);
  RunResult r = shell->Run("echo \"[$LC_ALL][$LANG]\"", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Output(r.transcript), "[][C.UTF-8]");
}

TEST(ShellKindsTest, WindowsProgramsFailWithNotFound) {
  struct Case {
    std::function<Result<StartedShell>()> start;
    std::string program;
  } cases[] = {
      {StartCmdShell, "cmd.exe"},
      {[] { return startPsShell(false); }, "powershell.exe"},
      {StartWSLShell, "wsl.exe"},
  };
  for (const auto& c : cases) {
    auto started = c.start();
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().message(), c.program + ": No such file or directory");
  }
  // PowerShell 7 starts where it is installed, and fails the same way where not.
  auto pwsh = startPsShell(true);
  if (::access("/usr/bin/pwsh", X_OK) != 0) {
    ASSERT_FALSE(pwsh);
    EXPECT_EQ(pwsh.error().message(), "pwsh.exe: No such file or directory");
  }
}

TEST(ShellKindsTest, BuiltinBashIsTheFallbackTerminal) {
  TerminalConfig t = BuiltinBashTerminal();
  EXPECT_EQ(t.name, "bash");
  EXPECT_EQ(t.typeName, "bash");
  EXPECT_EQ(t.rootPath, "/");
  EXPECT_TRUE(t.args.empty());
  EXPECT_EQ(t.executable, ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh");
  auto resolved = ResolveUserTerminal("bash");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->executable, t.executable);
  EXPECT_FALSE(ResolveUserTerminal("zsh-not-configured"));
}

TEST(ShellKindsTest, WSLDistroNameFromTheProbe) {
  struct Case {
    std::string transcript, want;
  } cases[] = {
      {"[Command]: printf\n\n__QUILL_WSL_DISTRO_NAME=Ubuntu\n\n[Finished] Exit Code: 0", "Ubuntu"},
      {"  __QUILL_WSL_DISTRO_NAME=  Debian  \nmore", "Debian"},
      {"__QUILL_WSL_DISTRO_NAME=\n", ""},
      {"nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractWSLDistroName(c.transcript), c.want);
}

}  // namespace
}  // namespace qmt
