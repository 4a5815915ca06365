// Programs on a Windows pseudo console: start errors, and Close ending the tree,
// unblocking every call and freeing what it held; under Windows also the byte stream
// both ways and the console's close event. Wine's pseudo console does not pass the
// program's output on, so the tests that need the output are skipped there.
#include <windows.h>

#include <array>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pty.h"
#include "platform/win32/win32_support.h"
#include "support/process_wait.h"
#include "support/temp_dir.h"
#include "support/win32/windows_test.h"

namespace qmt::platform {
namespace {

using ::testing::HasSubstr;
using qmt::testing::TestChild;
using qmt::testing::UnderWine;

constexpr const char* kNoOutputUnderWine = "Wine's pseudo console does not pass the program's output on";

// Searches everything gathered so far after each read, so `text` is found even when two reads
// split it. Output that arrives behind `text` in the same read is returned too and cannot be read
// again. A failed read ends the loop just as the end of the stream does, so callers check the
// returned string.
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

// The explicit length 7 (NUL, five letters, NUL) keeps the embedded NULs. Built from the bare
// literal, the view would be empty, match at once and read nothing.
std::string ReadToEnd(PtyProcess& p) { return ReadUntil(p, std::string_view("\0never\0", 7)); }

DWORD OpenHandles() {
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return n;
}

// A failed start is recorded without stopping the test and gives null, so callers assert the
// pointer before using it.
std::unique_ptr<PtyProcess> StartOrFail(std::vector<std::string> args) {
  PtyProcessOptions o;
  o.argv = {TestChild()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto p = PtyProcess::Start(o);
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(PtyProcessTest, StartErrorsCarryTheSystemText) {
  ASSERT_TRUE(IsConPtyAvailable());
  qmt::testing::TempDir dir;
  const std::string base = win32::Narrow(dir.path().wstring());
  // A plain file named as the working directory brings out the "Not a directory" case, as opposed
  // to the missing folder.
  const std::string file = base + "\\file";
  ::CloseHandle(::CreateFileW(win32::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    std::string want;
  } cases[] = {
      {{"qmt-no-such-program"}, "", "qmt-no-such-program: No such file or directory"},
      {{TestChild()}, base + "\\none", "chdir " + base + "\\none: No such file or directory"},
      {{TestChild()}, file, "chdir " + file + ": Not a directory"},
  };
  // Counted after the setup above, so that only handles left behind by the failed starts can
  // change the number.
  DWORD before = OpenHandles();
  for (const auto& c : cases) {
    PtyProcessOptions o;
    o.argv = c.argv;
    o.workDir = c.workDir;
    auto p = PtyProcess::Start(o);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  EXPECT_EQ(OpenHandles(), before);
}

TEST(PtyProcessTest, CloseEndsTheTreeUnblocksEveryCallAndFreesHandles) {
  DWORD before = OpenHandles();
  // nest 1 under a console: the child and its grandchild sleep until ended.
  auto p = StartOrFail({"nest", "1"});
  ASSERT_TRUE(p);
  std::thread reader([&] { (void)ReadToEnd(*p); });
  // Starts as a failure, so the assertion after the join passes only if Wait really delivered a
  // status.
  Result<int> code = Fail("not waited");
  std::thread waiter([&] { code = p->Wait(); });
  // Close may run before or after the two threads enter their calls; they must return in either
  // order.
  p->Close();
  reader.join();
  waiter.join();
  ASSERT_TRUE(code) << code.error().message();
  // 137: a forced end is reported as on POSIX, 128 plus the number of SIGKILL.
  EXPECT_EQ(*code, 128 + 9);
  EXPECT_TRUE(qmt::testing::ProcessEndedWithin(p->Pid(), std::chrono::seconds(10)));

  std::array<char, 16> buf;
  // The fallback 99 keeps a failed read from passing for the end of the stream, which is 0.
  EXPECT_EQ(p->Read(buf).value_or(99), 0u);
  auto w = p->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pty closed");
  EXPECT_FALSE(p->Resize(80, 24));
  p->Close();  // again: nothing happens
  // The object must be gone before the count, and both threads, which use it by reference, are
  // already joined.
  p.reset();
  EXPECT_EQ(OpenHandles(), before);
}

TEST(PtyProcessTest, StreamCarriesTheProgramsOutputAndEndsWithIt) {
  if (UnderWine()) GTEST_SKIP() << kNoOutputUnderWine;
  auto p = StartOrFail({"args", "two words", "\xe4\xb8\xad"});
  ASSERT_TRUE(p);
  std::string out = ReadToEnd(*p);
  EXPECT_THAT(out, HasSubstr("[two words]"));
  EXPECT_THAT(out, HasSubstr("[\xe4\xb8\xad]"));
  EXPECT_EQ(p->Wait().value_or(-1), 0);
}

TEST(PtyProcessTest, TypedInputReachesTheProgram) {
  if (UnderWine()) GTEST_SKIP() << kNoOutputUnderWine;
  auto p = StartOrFail({"read-exit", "5"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Resize(100, 30));
  ASSERT_TRUE(p->Write("hello\r"));
  EXPECT_THAT(ReadUntil(*p, "hello"), HasSubstr("hello"));  // the console's echo
  ASSERT_TRUE(p->Write("\x1a\r"));                           // Ctrl+Z: the end of the input
  EXPECT_EQ(p->Wait().value_or(-1), 5);
}

TEST(PtyProcessTest, CloseSendsTheCloseEventFirst) {
  if (UnderWine()) GTEST_SKIP() << kNoOutputUnderWine;
  qmt::testing::TempDir dir;
  const std::string mark = win32::Narrow((dir.path() / "cleaned").wstring());
  auto p = StartOrFail({"on-close", mark});
  ASSERT_TRUE(p);
  // Closing before the child reports "armed" could end it before it is ready for the event.
  ASSERT_THAT(ReadUntil(*p, "armed"), HasSubstr("armed"));
  p->Close();
  // 7 is the child's own exit status; a forced end would give 137.
  EXPECT_EQ(p->Wait().value_or(-1), 7);
  EXPECT_TRUE(std::filesystem::exists(win32::Widen(mark)));
}

}  // namespace
}  // namespace qmt::platform
