// Pseudo-terminals: a program started on one has it as its controlling terminal and
// sees the window size; PtyProcess carries the byte stream both ways, ends its stream
// with the program, and Close ends the whole tree and frees every descriptor.
#include <dirent.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pty.h"
#include "support/process_wait.h"
#include "support/temp_dir.h"

namespace qmt::platform {
namespace {

using ::testing::HasSubstr;

TEST(PtyTest, ChildRunsOnItsControllingTerminal) {
  auto pty = OpenPty(100, 30);
  ASSERT_TRUE(pty) << pty.error().message();
  SpawnOptions o;
  o.argv = {"sh", "-c", "tty; stty size; [ -t 0 ] && echo isatty; exec 0</dev/tty && echo ctty"};
  auto child = SpawnOnTerminal(o, pty->slavePath);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  std::array<char, 512> buf;
  // The slave closes when the child exits: reading the master then fails with EIO.
  for (;;) {
    auto n = ReadSome(pty->master.get(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(child->Wait().value_or(-1), 0);
  EXPECT_THAT(out, HasSubstr(pty->slavePath));
  EXPECT_THAT(out, HasSubstr("30 100"));
  EXPECT_THAT(out, HasSubstr("isatty"));
  EXPECT_THAT(out, HasSubstr("ctty"));
}

// Reads until `text` has arrived or the stream ends; everything read.
std::string ReadUntil(PtyProcess& p, std::string_view text) {
  std::string out;
  std::array<char, 4096> buf;
  while (out.find(text) == std::string::npos) {
    auto n = p.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

std::string ReadToEnd(PtyProcess& p) { return ReadUntil(p, std::string_view("\0never\0", 7)); }

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptors open once the program's lasting ones exist: the first child started
// makes the channel to the children's guardian, which stays for the program's life.
size_t SteadyDescriptors() {
  PtyProcessOptions o;
  o.argv = {"true"};
  if (auto p = PtyProcess::Start(o)) (void)(*p)->Wait();
  return OpenDescriptors();
}

std::unique_ptr<PtyProcess> StartOrFail(PtyProcessOptions o) {
  auto p = PtyProcess::Start(o);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(PtyProcessTest, TypedInputIsEchoedAndResizeIsSeen) {
  PtyProcessOptions o;
  o.argv = {"sh", "-c", "stty size; read line; echo \"got:$line\"; stty size; read line"};
  o.columns = 120;
  o.rows = 32;
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  EXPECT_THAT(ReadUntil(*p, "32 120"), HasSubstr("32 120"));
  ASSERT_TRUE(p->Resize(100, 30));
  ASSERT_TRUE(p->Write("hello\r"));
  std::string out = ReadUntil(*p, "30 100");
  EXPECT_THAT(out, HasSubstr("hello"));      // the terminal's echo
  EXPECT_THAT(out, HasSubstr("got:hello"));  // the program read the line
  EXPECT_THAT(out, HasSubstr("30 100"));
  p->Close();
}

TEST(PtyProcessTest, StreamEndsWithTheProgramAfterItsLastOutput) {
  PtyProcessOptions o;
  // A background job keeps the terminal open after the program ends; the stream still
  // ends with the program, and its last line is not lost.
  o.argv = {"sh", "-c", "sleep 300 & echo \"job:$!\"; echo last line; exit 3"};
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  std::string out = ReadToEnd(*p);
  EXPECT_THAT(out, HasSubstr("last line"));
  EXPECT_EQ(p->Wait().value_or(-1), 3);
  size_t at = out.find("job:");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t job = std::atoi(out.c_str() + at + 4);
  ASSERT_GT(job, 0);
  p->Close();
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(job, std::chrono::seconds(10))) << "the job outlived Close";
}

TEST(PtyProcessTest, CloseHangsUpAndProgramsMayCleanUp) {
  qmt::testing::TempDir dir;
  std::string mark = (dir.path() / "cleaned").string();
  PtyProcessOptions o;
  o.argv = {"sh", "-c", "trap 'echo > " + mark + "; exit 7' HUP; echo armed; while :; do sleep 1; done"};
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  ASSERT_THAT(ReadUntil(*p, "armed"), HasSubstr("armed"));
  p->Close();
  EXPECT_EQ(p->Wait().value_or(-1), 7);
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(PtyProcessTest, CloseEndsTheTreeUnblocksEveryCallAndFreesDescriptors) {
  size_t before = SteadyDescriptors();
  PtyProcessOptions o;
  // The whole tree ignores the hang-up (an ignored signal stays ignored across exec).
  o.argv = {"sh", "-c", "trap '' HUP; sleep 300 & echo \"job:$!\"; wait"};
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  std::string out = ReadUntil(*p, "\n");
  size_t at = out.find("job:");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t job = std::atoi(out.c_str() + at + 4);

  // A reader and a waiter blocked in their calls return once Close runs.
  std::thread reader([&] { (void)ReadToEnd(*p); });
  Result<int> code = Fail("not waited");
  std::thread waiter([&] { code = p->Wait(); });
  p->Close();
  reader.join();
  waiter.join();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(job, std::chrono::seconds(10)));

  std::array<char, 16> buf;
  EXPECT_EQ(p->Read(buf).value_or(99), 0u);
  auto w = p->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pty closed");
  EXPECT_FALSE(p->Resize(80, 24));
  p->Close();  // again: nothing happens
  p.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PtyProcessTest, StartErrorsCarryTheSystemText) {
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    std::string want;
  } cases[] = {
      {{"qmt-no-such-program"}, "", "qmt-no-such-program: No such file or directory"},
      {{"sh"}, "/qmt/no/such/dir", "chdir /qmt/no/such/dir: No such file or directory"},
      {{"sh"}, "/etc/hostname", "chdir /etc/hostname: Not a directory"},
  };
  size_t before = SteadyDescriptors();
  for (const auto& c : cases) {
    PtyProcessOptions o;
    o.argv = c.argv;
    o.workDir = c.workDir;
    auto p = PtyProcess::Start(o);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(IsConPtyAvailable());
}

TEST(PtyProcessTest, ArgumentsStayWholeAndTheDirectoryIsUsed) {
  PtyProcessOptions o;
  o.argv = {"sh", "-c", "printf '[%s]' \"$1\"; pwd", "sh", "two words; $(echo not run)"};
  o.workDir = "/usr";
  auto p = StartOrFail(o);
  ASSERT_TRUE(p);
  std::string out = ReadToEnd(*p);
  EXPECT_THAT(out, HasSubstr("[two words; $(echo not run)]"));
  EXPECT_THAT(out, HasSubstr("/usr\r\n"));
}

}  // namespace
}  // namespace qmt::platform
