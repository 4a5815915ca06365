// Child processes on Windows: only the handles given to them, arguments that survive
// the command line whole, exit statuses, a job object that ends the whole tree, the
// not-found text, and the working folder and environment of the child's own.
#include <windows.h>

#include <array>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/win32/win32_support.h"
#include "support/process_wait.h"
#include "support/temp_dir.h"
#include "support/win32/windows_test.h"

namespace qmt::platform {
namespace {

using qmt::testing::TestChild;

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

// Reads until `lines` newlines have arrived (or the stream ends).
std::string ReadLines(int fd, int lines) {
  std::string out;
  std::array<char, 256> buf;
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    auto n = ReadSome(fd, buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

PipedChild StartChild(std::vector<std::string> args, std::optional<std::vector<std::string>> env = {},
                      std::string workDir = {}) {
  SpawnOptions o;
  o.argv = {TestChild()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.workDir = std::move(workDir);
  auto child = SpawnPiped(o);
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : PipedChild{};
}

// Runs the test child with `args`; returns (output, exit status).
std::pair<std::string, int> RunChild(std::vector<std::string> args) {
  PipedChild child = StartChild(std::move(args));
  if (!child.process.running()) return {"", -1};
  child.stdinWrite.Reset();
  std::string out = ReadAll(child.stdoutRead.get());
  auto status = child.process.Wait();
  EXPECT_TRUE(status);
  return {out, status.value_or(-1)};
}

TEST(ProcessTest, ChildGetsOnlyItsStandardHandles) {
  // A handle the program made inheritable must still not reach the child: only the
  // three standard handles are on its list.
  HANDLE leaky = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(leaky);
  ASSERT_TRUE(::SetHandleInformation(leaky, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  auto [out, status] = RunChild({"handle-open", std::to_string(reinterpret_cast<intptr_t>(leaky))});
  ::CloseHandle(leaky);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "closed\n");
}

TEST(ProcessTest, PipesAreNotInherited) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(win32::HandleOf(fd), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}

TEST(ProcessTest, ExitStatusesAndMergedError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"exit", "7"}, 7, ""},
      {{"out-err"}, 0, "out\nerr\n"},
  };
  for (const auto& c : cases) {
    auto [out, status] = RunChild(c.args);
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_EQ(out, c.output) << c.args[0];
  }
}

TEST(ProcessTest, ArgumentsArriveWhole) {
  const std::vector<std::string> args = {
      "plain", "two words", "", R"(say "hi")", R"(C:\dir with space\)", R"(a\\b)", R"(a\"b)", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9",
      "$(echo not run) & | < >",
  };
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [out, status] = RunChild(argv);
  EXPECT_EQ(status, 0);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out, want);
}

TEST(ProcessTest, CommandInterpreterAnswersEcho) {
  // Wine's cmd answers echo faithfully (not every command): enough to show a system
  // program found by its bare name on PATH and run through the pipes.
  SpawnOptions o;
  o.argv = {"cmd.exe", "/c", "echo", "hello"};
  auto child = SpawnPiped(o);
  ASSERT_TRUE(child) << child.error().message();
  child->stdinWrite.Reset();
  EXPECT_EQ(ReadAll(child->stdoutRead.get()), "hello\r\n");
  EXPECT_EQ(child->process.Wait().value_or(-1), 0);
}

TEST(ProcessTest, MissingProgramGivesTheSystemText) {
  SpawnOptions o;
  o.argv = {"qmt-no-such-program.exe"};
  auto child = SpawnPiped(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "qmt-no-such-program.exe: No such file or directory");
}

TEST(ProcessTest, KillGroupEndsTheWholeTree) {
  // nest 1: the child starts a grandchild, each prints its id.
  PipedChild child = StartChild({"nest", "1"});
  ASSERT_TRUE(child.process.running());
  std::istringstream ids(ReadLines(child.stdoutRead.get(), 2));
  pid_t self = 0, grandchild = 0;
  ids >> self >> grandchild;
  ASSERT_EQ(self, child.process.pid());
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child.process.KillGroup());
  EXPECT_FALSE(child.process.running());
  EXPECT_TRUE(testing::ProcessEndedWithin(grandchild, std::chrono::seconds(10)));
}

TEST(ProcessTest, WhatTheChildLeftRunningEndsWithItsOwner) {
  pid_t sleeper = 0;
  {
    PipedChild child = StartChild({"leave-sleeper"});
    ASSERT_TRUE(child.process.running());
    sleeper = std::stoi(ReadLines(child.stdoutRead.get(), 1));
    ASSERT_EQ(child.process.Wait().value_or(-1), 0);
    // Reaped, as on POSIX, the child's own child still runs...
    EXPECT_FALSE(testing::ProcessEndedWithin(sleeper, std::chrono::milliseconds(0)));
  }
  // ...until the owner lets go: the job's last handle closes and ends it.
  EXPECT_TRUE(testing::ProcessEndedWithin(sleeper, std::chrono::seconds(10)));
}

TEST(ProcessTest, SignalDescendantsSparesTheProcessItself) {
  // nest 2: child, grandchild and great-grandchild; the child reports that it carried
  // on once its descendants were ended.
  PipedChild child = StartChild({"nest", "2"});
  ASSERT_TRUE(child.process.running());
  std::istringstream ids(ReadLines(child.stdoutRead.get(), 3));
  pid_t self = 0, second = 0, third = 0;
  ids >> self >> second >> third;
  ASSERT_GT(third, 0);
  EXPECT_EQ(Descendants(self), (std::vector<pid_t>{second, third}));

  ASSERT_TRUE(SignalDescendants(self, 15));
  EXPECT_TRUE(testing::ProcessEndedWithin(second, std::chrono::seconds(10)));
  EXPECT_TRUE(testing::ProcessEndedWithin(third, std::chrono::seconds(10)));
  child.stdinWrite.Reset();
  EXPECT_NE(ReadAll(child.stdoutRead.get()).find("carried-on 2"), std::string::npos);
  EXPECT_EQ(child.process.Wait().value_or(-1), 0);
  EXPECT_TRUE(SignalDescendants(0, 15));
}

TEST(ProcessTest, DestroyingAnUnreapedChildEndsIt) {
  pid_t pid = 0;
  {
    PipedChild child = StartChild({"sleep", "300"});
    ASSERT_TRUE(child.process.running());
    pid = child.process.pid();
  }
  EXPECT_TRUE(testing::ProcessEndedWithin(pid, std::chrono::milliseconds(0)));
}

TEST(ProcessTest, WaitForTimesOutThenReaps) {
  PipedChild child = StartChild({"read-exit", "4"});
  ASSERT_TRUE(child.process.running());
  auto early = child.process.WaitFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  child.stdinWrite.Reset();  // end of input: the child exits 4
  auto done = child.process.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, 4);
}

TEST(ProcessTest, WorkDirAndEnvironmentAreTheChildsOnly) {
  qmt::testing::TempDir dir;
  // A folder whose name is not ASCII: the path must reach the system unchanged.
  std::filesystem::path work = dir.path() / win32::Widen("\xe5\xb7\xa5\xe4\xbd\x9c-\xc3\xa9");
  std::filesystem::create_directory(work);
  std::string workDir = win32::Narrow(work.wstring());
  PipedChild child = StartChild({"cwd-env", "QMT_X"}, std::vector<std::string>{"QMT_X=given \xc3\xa9"}, workDir);
  ASSERT_TRUE(child.process.running());
  child.stdinWrite.Reset();
  EXPECT_EQ(ReadAll(child.stdoutRead.get()), workDir + "\ngiven \xc3\xa9\n");
  EXPECT_EQ(child.process.Wait().value_or(-1), 0);
}

}  // namespace
}  // namespace qmt::platform
