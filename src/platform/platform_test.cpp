// PATH lookup, environment merging, the locale rule, OpenURL and descriptors.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/find_executable.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace qmt::platform {
namespace {

// A temporary folder to put small scripts in.
class ScriptDir {
 public:
  const std::string& path() const { return path_; }
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  testing::TempDir dir_;
  std::string path_ = dir_.path().string();
};

TEST(FindExecutableTest, SearchOrderAndExeFallback) {
  ScriptDir a, b;
  a.Script("tool", "");
  b.Script("tool", "");
  b.Script("only.exe", "");
  std::ofstream(a.path() + "/plain") << "not executable";
  std::string path = a.path() + ":" + b.path();
  struct Case {
    std::string name;
    std::string want;  // "" = not found
  } cases[] = {
      {"tool", a.path() + "/tool"},          // first PATH entry wins
      {"tool.exe", a.path() + "/tool"},      // ".exe" not found: looked up again without it
      {"TOOL.EXE", ""},                      // names stay case-sensitive here
      {"only.exe", b.path() + "/only.exe"},  // an existing .exe name is used as it is
      {"plain", ""},                         // not executable
      {"missing", ""},
      {a.path() + "/tool", a.path() + "/tool"},  // a path is checked as given
  };
  for (const auto& c : cases) {
    auto got = FindExecutableIn(c.name, path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.name + ": No such file or directory");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(EnvironmentTest, MergeLaterEntryWins) {
  struct Case {
    std::vector<std::string> base, extra;
    bool ignoreCase;
    std::vector<std::string> want;
  } cases[] = {
      {{"A=1", "PATH=/bin"}, {}, false, {"A=1", "PATH=/bin"}},
      {{"A=1", "PATH=/bin"}, {"PATH=/opt", "B=2"}, false, {"A=1", "PATH=/opt", "B=2"}},
      {{"A=1"}, {"B=1", "B=2"}, false, {"A=1", "B=2"}},
      // POSIX: PATH and path are two variables.
      {{"PATH=/bin"}, {"path=/x"}, false, {"PATH=/bin", "path=/x"}},
      // Windows rule: one variable.
      {{"Path=C:\\w"}, {"PATH=C:\\x"}, true, {"PATH=C:\\x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeEnvironment(c.base, c.extra, c.ignoreCase), c.want);
}

TEST(EnvironmentTest, FindGivesTheValueOfTheLastEntry) {
  const std::vector<std::string> env = {"PATH=/first:/second", "EMPTY=", "BARE", "X=1", "X=a=b", "Path=C:\\w"};
  struct Case {
    std::string_view name;
    bool ignoreCase;
    std::optional<std::string_view> want;
  } cases[] = {
      {"PATH", false, "/first:/second"},
      {"EMPTY", false, ""},
      {"BARE", false, ""},
      {"X", false, "a=b"},  // the last entry is what a child sees; "=" inside the value stays
      {"MISSING", false, std::nullopt},
      {"path", false, std::nullopt},
      {"path", true, "C:\\w"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindEnv(env, c.name, c.ignoreCase), c.want) << c.name;
}

TEST(EnvironmentTest, Utf8LocaleOnlyWhenNoneIsSet) {
  struct Case {
    std::vector<std::string> env, want;
  } cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", "LANG=C.UTF-8"}},
      {{"LANG="}, {"LANG=C.UTF-8"}},
      {{"LANG=de_DE.UTF-8"}, {"LANG=de_DE.UTF-8"}},
      {{"LC_ALL=C"}, {"LC_ALL=C"}},
      {{"LC_CTYPE=en_US.UTF-8"}, {"LC_CTYPE=en_US.UTF-8"}},
  };
  for (auto c : cases) {
    EnsureUtf8Locale(c.env);
    EXPECT_EQ(c.env, c.want);
  }
}

TEST(OpenURLTest, StartsTheOpenerWithTheURLAsOneArgument) {
  ScriptDir bin;
  std::string record = bin.path() + "/args";
  bin.Script("xdg-open", "printf '%s|' \"$#\" \"$@\" > " + record + "\n");
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", bin.path().c_str(), 1);
  // Shell syntax in the link must reach the opener untouched.
  std::string url = "https://example.com/a?b=1&c=$(id);d";
  auto opened = OpenURL(url);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().message();
  std::string got;
  // The opener runs detached; the file it writes has no event to wait on.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       got.empty() && std::chrono::steady_clock::now() < end;) {
    std::ifstream f(record);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "1|" + url + "|");
}

TEST(OpenURLTest, MissingOpenerIsAnError) {
  ScriptDir empty;
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  auto opened = OpenURL("https://example.com");
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "xdg-open: No such file or directory");
}

TEST(FdTest, PipesAreCloseOnExec) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace qmt::platform

namespace qmt::platform {
namespace {

// A write the disk has no room for says so by its code (the device that is always full).
TEST(FdTest, NoRoomOnTheDiskIsItsOwnKind) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto st = WriteAll(full.get(), "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kDiskFull)) << st.error().message();
  EXPECT_EQ(st.error().message(), "write: No space left on device");
  EXPECT_FALSE(ErrnoError("open", ENOENT).Is(ErrorCode::kDiskFull));
}

TEST(FdTest, WriteToAClosedPipeIsAnErrorNotASignal) {
  struct sigaction old {};
  struct sigaction def {};
  def.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &def, &old);
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  pipe->read.Reset();
  auto written = WriteAll(pipe->write.get(), "x");
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write: Broken pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace qmt::platform
