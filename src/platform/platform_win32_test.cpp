// The Windows side of the platform layer beside processes: PATH look-up with PATHEXT,
// the environment, pipes, files with names that
// are not ASCII, atomic replace, the user's folders, the program's own path, shared
// libraries and stop requests.
#include <windows.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/file_system.h"
#include "platform/find_executable.h"
#include "platform/self_path.h"
#include "platform/shared_library.h"
#include "platform/stop_signals.h"
#include "platform/user_dirs.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/windows_test.h"

namespace qmt::platform {
namespace {

using win32::Narrow;
using win32::Widen;
using qmt::testing::ScopedVariable;

// The UTF-8 form of a path below a test folder.
std::string Utf8(const std::filesystem::path& p) { return Narrow(p.wstring()); }

void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FindExecutableTest, PathextAndSearchOrder) {
  qmt::testing::TempDir a, b;
  WriteFile(a.path() / "tool.exe", "");
  WriteFile(b.path() / "tool.exe", "");
  WriteFile(b.path() / "only.cmd", "");
  WriteFile(a.path() / "notes.txt", "");
  std::filesystem::create_directory(a.path() / "folder.exe");
  const std::string da = Utf8(a.path()), db = Utf8(b.path());
  const std::string path = da + ";" + db;
  ScopedVariable pathext(L"PATHEXT", ".COM;.EXE;.BAT;.CMD");
  struct Case {
    std::string name, want;  // want "" = not found
  } cases[] = {
      {"tool", da + "\\tool.exe"},         // the first folder wins; the extension added
      {"tool.exe", da + "\\tool.exe"},     // a listed extension is used as it is
      {"only", db + "\\only.cmd"},         // each extension of PATHEXT in turn
      {"notes.txt", ""},                   // not an executable extension
      {"notes", ""},
      {"folder", ""},                      // a folder named like a program
      {"missing", ""},
      {da + "\\tool", da + "\\tool.exe"},  // a path is checked as given, with extensions
  };
  for (const auto& c : cases) {
    auto got = FindExecutableIn(c.name, path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name << " found " << *got;
      EXPECT_EQ(got.error().message(), c.name + ": No such file or directory");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(std::filesystem::equivalent(Widen(*got), Widen(c.want))) << c.name << ": " << *got;
    }
  }
  // PATHEXT decides which extensions count.
  ScopedVariable exeOnly(L"PATHEXT", ".EXE");
  EXPECT_FALSE(FindExecutableIn("only", path));
}

TEST(EnvironmentTest, TheProgramsVariablesInUtf8) {
  ScopedVariable v(L"QMT_WIDE", "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9");
  auto env = CurrentEnvironment();
  auto found = FindEnv(env, "qmt_wide", EnvNamesIgnoreCase());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9");
  // The interpreter's per-drive entries ("=C:=C:\...") are no variables.
  for (const auto& e : env) EXPECT_NE(e.front(), '=') << e;
  EXPECT_TRUE(EnvNamesIgnoreCase());
}

TEST(FdTest, PipeEndsAndBrokenPipes) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(WriteAll(pipe->write.get(), "last"));
  pipe->write.Reset();
  // What was written before the writer closed is read, then the end of the stream.
  std::array<char, 16> buf;
  auto n = ReadSome(pipe->read.get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "last");
  EXPECT_EQ(ReadSome(pipe->read.get(), buf).value_or(99), 0u);

  // In no-wait mode an empty pipe answers at once, as a non-blocking POSIX pipe does.
  auto idle = MakePipe();
  ASSERT_TRUE(idle);
  auto nb = SetNonBlocking(idle->read.get(), true);
  ASSERT_TRUE(nb) << nb.error().message();
  auto none = ReadSome(idle->read.get(), buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "read: " + ErrnoText(EAGAIN));
  ASSERT_TRUE(SetNonBlocking(idle->read.get(), false));
  ASSERT_TRUE(WriteAll(idle->write.get(), "y"));
  EXPECT_EQ(ReadSome(idle->read.get(), buf).value_or(0), 1u);

  auto other = MakePipe();
  ASSERT_TRUE(other);
  other->read.Reset();
  auto written = WriteAll(other->write.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write: Broken pipe");
}

TEST(FileSystemTest, NamesThatAreNotAscii) {
  qmt::testing::TempDir dir;
  const std::string folder = Utf8(dir.path()) + "\\\xe6\x95\xb0\xe6\x8d\xae-\xc3\xa9";
  ASSERT_TRUE(::CreateDirectoryW(Widen(folder).c_str(), nullptr));
  const std::string file = folder + "\\\xe6\x96\x87\xe4\xbb\xb6 \xe2\x9c\x93.txt";
  {
    auto f = RegularFile::OpenAppend(file, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Append("line one\n"));
    ASSERT_TRUE(f->Append("\xe4\xb8\xad\n"));
  }
  auto st = StatPath(file, FollowLinks::kYes);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->type, FileType::kRegular);
  EXPECT_EQ(st->size, 13u);

  auto entries = ReadDirEntries(folder);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "\xe6\x96\x87\xe4\xbb\xb6 \xe2\x9c\x93.txt");
  EXPECT_EQ((*entries)[0].type, FileType::kRegular);

  auto f = RegularFile::OpenRead(file);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->ReadUpTo(100).value_or(""), "line one\n\xe4\xb8\xad\n");
  auto d = StatPath(folder, FollowLinks::kNo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, FileType::kDirectory);
}

TEST(FileSystemTest, OnlyRegularFilesOpen) {
  qmt::testing::TempDir dir;
  const std::string base = Utf8(dir.path());
  struct Case {
    std::string path, want;
  } cases[] = {
      {"NUL", "open NUL: not a regular file"},
      {base + "\\con.txt", "open " + base + "\\con.txt: not a regular file"},  // a device in every folder
      {"\\\\.\\pipe\\qmt-none", "open \\\\.\\pipe\\qmt-none: not a regular file"},
      {base, "open " + base + ": not a regular file"},
      {base + "\\missing", "open " + base + "\\missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = RegularFile::OpenRead(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.want);
  }
  auto st = StatPath(base + "\\missing", FollowLinks::kYes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + base + "\\missing: No such file or directory");
}

TEST(FileSystemTest, AtomicReplaceWhileTheOldFileIsOpen) {
  qmt::testing::TempDir dir;
  const auto target = dir.path() / L"config \x00e9.json";
  const auto source = dir.path() / L"config \x00e9.json.tmp-1";
  // A reader that holds the old file open (sharing deletion, as the program's own
  // readers do) does not keep it from being replaced, and keeps reading the old one.
  WriteFile(target, "held");
  HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  WriteFile(source, "newer");
  auto replaced = AtomicReplace(Utf8(source), Utf8(target));
  std::array<char, 16> buf{};
  DWORD got = 0;
  ::ReadFile(reader, buf.data(), buf.size(), &got, nullptr);
  ::CloseHandle(reader);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(std::string(buf.data(), got), "held");
  EXPECT_EQ(ReadFile(target), "newer");
  EXPECT_FALSE(std::filesystem::exists(source));
}

TEST(UserDirsTest, AppDataAndLocalAppData) {
  ScopedVariable roaming(L"APPDATA", "C:\\users\\\xc3\xa9\\AppData\\Roaming");
  ScopedVariable local(L"LOCALAPPDATA", "C:\\users\\\xc3\xa9\\AppData\\Local");
  EXPECT_EQ(UserDataDir().value_or(""), "C:\\users\\\xc3\xa9\\AppData\\Roaming");
  EXPECT_EQ(UserLocalDataDir().value_or(""), "C:\\users\\\xc3\xa9\\AppData\\Local");
}

TEST(SelfPathTest, TheProgramAndItsFolder) {
  auto path = ProgramPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->ends_with("\\qmt_platform_tests.exe")) << *path;
  auto dir = ProgramDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir + "\\qmt_platform_tests.exe", *path);
}

TEST(SharedLibraryTest, LoadsAndLooksUp) {
  auto kernel = SharedLibrary::Open("kernel32.dll");
  ASSERT_TRUE(kernel) << kernel.error().message();
  auto tick = kernel->Symbol("GetTickCount64");
  ASSERT_TRUE(tick);
  EXPECT_GT(reinterpret_cast<ULONGLONG (*)()>(*tick)(), 0u);
  auto missing = kernel->Symbol("QmtNoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("QmtNoSuchFunction: ", 0), 0u) << missing.error().message();
  auto none = SharedLibrary::Open("qmt-no-such-library.dll");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "qmt-no-such-library.dll: No such file or directory");
}

TEST(StopSignalsTest, ConsoleBreakReachesTheWatcher) {
  if (qmt::testing::UnderWine()) GTEST_SKIP() << "under Wine a program started from a POSIX shell can neither make a console nor send Ctrl+Break";
  BlockStopSignals();
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  auto watcher = StopSignalWatcher::Start([&] {
    std::lock_guard lock(mu);
    ++stops;
    cv.notify_all();
  });
  ASSERT_TRUE(watcher);
  // Ctrl+Break goes to every process on a console: only on a console of the test's own
  // (made when its output goes to pipes) does no other program see it.
  if (!::AllocConsole()) GTEST_SKIP() << "the test program shares a console with other programs";
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stops == 1; }));
}

}  // namespace
}  // namespace qmt::platform
