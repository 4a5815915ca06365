// Child processes: only their own descriptors, a session of their own, default signal
// handling, exit statuses, process-group kills, and the not-found text.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/posix/proc_text.h"
#include "platform/process.h"
#include "platform/stdin_wait.h"
#include "support/process_wait.h"

namespace qmt::platform {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = ReadSome(fd, buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Runs argv with pipes; returns (output, exit status).
std::pair<std::string, int> RunPiped(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  auto child = SpawnPiped(o);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {"", -1};
  child->stdinWrite.Reset();
  std::string out = ReadAll(child->stdoutRead.get());
  auto status = child->process.Wait();
  EXPECT_TRUE(status);
  return {out, status.value_or(-1)};
}

TEST(ProcessTest, SeparateErrorsKeepsStandardErrorOffTheOutput) {
  // A child whose output is a protocol must not have its diagnostics mixed into it.
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo out; echo err >&2"};
  o.separateErrors = true;
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->stderrRead.valid());
  child->stdinWrite.Reset();
  EXPECT_EQ(ReadAll(child->stdoutRead.get()), "out\n");
  EXPECT_EQ(ReadAll(child->stderrRead.get()), "err\n");
  EXPECT_EQ(child->process.Wait().value_or(-1), 0);
}

TEST(ProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor the program opened without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto [out, status] = RunPiped({"ls", "-1", "/proc/self/fd"});
  ::close(leaky);
  EXPECT_EQ(status, 0);
  std::set<std::string> fds;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  // 0-2 are the pipes; 3 is the directory ls itself is listing.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << out;
}

TEST(ProcessTest, ChildLeadsItsOwnSessionWithDefaultSignals) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto [out, status] = RunPiped({"sh", "-c", "cat /proc/$$/stat; grep SigIgn /proc/$$/status"});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(status, 0);
  // pid (comm) state ppid pgrp session ...
  std::istringstream in(out.substr(out.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  std::string pid = out.substr(0, out.find(' '));
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  // SIGPIPE (13) is bit 12 of the ignored mask: the child must not inherit SIG_IGN.
  std::string mask = out.substr(out.find("SigIgn:") + 7);
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & (1ULL << (SIGPIPE - 1)), 0u) << mask;
}

TEST(ProcessTest, ExitStatusesAndMergedError) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 7"}, 7, ""},
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n"},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
  };
  for (const auto& c : cases) {
    auto [out, status] = RunPiped(c.argv);
    EXPECT_EQ(status, c.status) << c.argv[2];
    EXPECT_EQ(out, c.output) << c.argv[2];
  }
}

TEST(ProcessTest, MissingProgramGivesTheSystemText) {
  SpawnOptions o;
  o.argv = {"qmt-no-such-program.exe"};
  auto child = SpawnPiped(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "qmt-no-such-program.exe: No such file or directory");
}

TEST(ProcessTest, KillGroupEndsBackgroundChildren) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 300 & echo $!; wait"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child) << child.error().message();
  std::string line;
  std::array<char, 64> buf;
  while (line.find('\n') == std::string::npos) {
    auto n = ReadSome(child->stdoutRead.get(), buf);
    ASSERT_TRUE(n && *n > 0);
    line.append(buf.data(), *n);
  }
  pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(child->process.KillGroup());
  EXPECT_FALSE(child->process.running());
  EXPECT_TRUE(testing::ProcessEndedWithin(grandchild, std::chrono::seconds(30)));
}

TEST(ProcessTest, SignalDescendantsSparesTheProcessItself) {
  // A child and a grandchild each print their pid once started; the shell itself
  // reports that it carried on after both were ended.
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 300 & echo $!; sh -c 'sleep 300 & echo $!; wait' & wait; echo carried-on"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  std::array<char, 256> buf;
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    auto n = ReadSome(child->stdoutRead.get(), buf);
    ASSERT_TRUE(n && *n > 0) << out;
    out.append(buf.data(), *n);
  }
  std::istringstream lines(out);
  pid_t first = 0, second = 0;
  lines >> first >> second;
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  ASSERT_TRUE(SignalDescendants(child->process.pid(), SIGTERM));
  EXPECT_TRUE(testing::ProcessEndedWithin(first, std::chrono::seconds(30)));
  EXPECT_TRUE(testing::ProcessEndedWithin(second, std::chrono::seconds(30)));
  child->stdinWrite.Reset();
  out += ReadAll(child->stdoutRead.get());
  EXPECT_NE(out.find("carried-on"), std::string::npos) << out;
  auto status = child->process.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  // No process given: nothing to do.
  EXPECT_TRUE(SignalDescendants(0, SIGTERM));
}

TEST(ProcessTest, DestroyingAnUnreapedChildEndsIt) {
  pid_t pid = 0;
  {
    SpawnOptions o;
    o.argv = {"sleep", "300"};
    auto child = SpawnPiped(o);
    ASSERT_TRUE(child);
    pid = child->process.pid();
  }
  // Reaped by the destructor: no such process any more (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A process that ends between opening its /proc file and reading it: the read fails
// with ESRCH, which must read as "gone", not throw.
TEST(ProcessTest, ProcFileOfAProcessThatEndedReadsAsEmpty) {
  SpawnOptions o;
  o.argv = {"sleep", "300"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child);
  UniqueFd stat(::open(("/proc/" + std::to_string(child->process.pid()) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(stat);
  ASSERT_TRUE(child->process.KillGroup());
  EXPECT_EQ(ReadProcText(stat), "");
  EXPECT_EQ(ReadProcText("/proc/" + std::to_string(child->process.pid()) + "/stat"), "");
  EXPECT_NE(ReadProcText("/proc/self/stat"), "");
}

// The silent-input check walks the process table while the command keeps starting
// short processes; every walk ends normally whatever vanishes under it.
TEST(ProcessTest, ProcessTableWalksSurviveProcessesEndingMeanwhile) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo started; while :; do /bin/true; /bin/true & wait; done"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child) << child.error().message();
  std::array<char, 64> buf;
  ASSERT_TRUE(ReadSome(child->stdoutRead.get(), buf));
  const auto pipe = PipeIdentity(child->stdinWrite.get());
  ASSERT_TRUE(pipe);
  size_t seenChildren = 0;
  for (int i = 0; i < 400; ++i) {
    seenChildren += Descendants(child->process.pid()).size();
    EXPECT_FALSE(ProcessTreeReadsPipe(child->process.pid(), *pipe));
  }
  EXPECT_GT(seenChildren, 0u);  // the walks did meet the short-lived processes
  ASSERT_TRUE(child->process.KillGroup());
}

TEST(ProcessTest, WaitForTimesOutThenReaps) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read x; exit 4"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child);
  auto early = child->process.WaitFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  child->stdinWrite.Reset();  // end of input: read fails, the shell exits 4
  auto done = child->process.WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, 4);
}

TEST(ProcessTest, WorkDirAndEnvironmentAreTheChildsOnly) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "pwd; echo \"$QMT_X\""};
  o.workDir = "/tmp";
  o.env = std::vector<std::string>{"QMT_X=given", "PATH=/usr/bin:/bin"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child);
  child->stdinWrite.Reset();
  EXPECT_EQ(ReadAll(child->stdoutRead.get()), "/tmp\ngiven\n");
  EXPECT_EQ(child->process.Wait().value_or(-1), 0);
}

}  // namespace
}  // namespace qmt::platform
