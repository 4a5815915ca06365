/*
 * Checks how Chrome is found and started, and how its DevTools address is derived. Discovery runs
 * on temporary folders holding stub executables, the command line is compared as a whole list, and
 * the profile folder's mode is read back with stat. The endpoint tests rewrite sample addresses
 * and then ask a local HTTP server that plays Chrome's /json/version page, changing its answer
 * between steps.
 */
#include "browser/chrome_launch.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "browser/devtools_endpoint.h"
#include "support/fake_provider.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qmt::browser {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void writeExecutable(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  // A file written through ofstream gets no execute bit, which the PATH search needs to see it as
  // a program. The stream is a temporary, so the file is already closed here.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(ChromeLaunchTest, DiscoveryTakesTheFirstNameOnPathThenTheFirstFixedFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "fixed-dir");
  writeExecutable(dir.path() / "b" / "google-chrome");
  writeExecutable(dir.path() / "a" / "chromium");
  writeExecutable(dir.path() / "fixed");
  // PATH lists "a" before "b", but "a" holds only the second name, chromium, and "b" the first,
  // google-chrome. A search by folder would return a/chromium, a search by name b/google-chrome.
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
  const ChromeLocations where{{"google-chrome", "chromium"}, {dir.path() / "fixed-dir", dir.path() / "fixed"}};

  // The order of the names wins over the order of PATH.
  auto found = resolveChromePathIn(path, where);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (dir.path() / "b" / "google-chrome").string());

  // Nothing on PATH: the first fixed path that is a file, not a folder.
  found = resolveChromePathIn((dir.path() / "empty").string(), where);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (dir.path() / "fixed").string());

  // The folder "empty" is never created, and the only fixed path is a directory, so neither stage
  // has a match and the error text is reached.
  auto missing = resolveChromePathIn((dir.path() / "empty").string(), ChromeLocations{{"chromium"}, {dir.path() / "fixed-dir"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到 Google Chrome，请安装后重试");
}

// The program's own PATH, value only: its first folder is searched like every other.
TEST(ChromeLaunchTest, DiscoverySearchesTheFirstFolderOfTheProgramsPath) {
  TempDir dir;
  writeExecutable(dir.path() / "google-chrome");
  const char* before = ::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  auto found = resolveChromePath();
  ::setenv("PATH", saved.c_str(), 1);
  // Asserted only after PATH has been put back, because a failing ASSERT leaves the test at once
  // and later tests would inherit the changed value.
  ASSERT_TRUE(found) << found.error().message();
  // The stub bears the first program name and lies in the first folder, so it wins even on a
  // machine with a Chromium installed in /usr/bin.
  EXPECT_EQ(*found, (dir.path() / "google-chrome").string());
}

TEST(ChromeLaunchTest, LinuxLocationsIncludeDebianChromium) {
  const auto& where = chromeLocations();
  // Compared as ordered lists, since the first match wins: reordering the names changes which
  // browser is started on machines with several.
  EXPECT_EQ(where.programNames, (std::vector<std::string>{"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}));
  EXPECT_EQ(where.fixedPaths, (std::vector<fs::path>{"/opt/google/chrome/chrome", "/usr/bin/chromium"}));
}

TEST(ChromeLaunchTest, CommandLineIsExactlyTheFourArgumentsPlusNoSandboxForRootAndHeadlessWithoutADisplay) {
  const std::vector<std::string> user = chromeLaunchArgs("/usr/bin/chromium", "/data/cache/chrome", false);
  EXPECT_EQ(user, (std::vector<std::string>{"/usr/bin/chromium", "--remote-debugging-pipe",
                                            "--user-data-dir=/data/cache/chrome", "--no-first-run",
                                            "--no-default-browser-check"}));
  const std::vector<std::string> root =
      chromeLaunchArgs("/usr/bin/chromium", "/data/cache/chrome", true, ChromeWindow::kShown, {"--mute-audio"});
  // --no-sandbox comes before the caller's extra arguments, and the order is part of the
  // comparison.
  EXPECT_EQ(root, (std::vector<std::string>{"/usr/bin/chromium", "--remote-debugging-pipe",
                                            "--user-data-dir=/data/cache/chrome", "--no-first-run",
                                            "--no-default-browser-check", "--no-sandbox", "--mute-audio"}));
  const std::vector<std::string> server =
      chromeLaunchArgs("/usr/bin/chromium", "/data/cache/chrome", false, ChromeWindow::kHeadless);
  // Without extra arguments the headless switch is the last one.
  EXPECT_EQ(server.back(), "--headless=new");
  // A debugging port would be open to other local users, so no argument may ask for one beside the
  // pipe.
  for (const auto& arg : server) EXPECT_FALSE(arg.starts_with("--remote-debugging-port")) << arg;
}

TEST(ChromeLaunchTest, ProfileFolderIsAbsoluteAndCreatedWith0755) {
  EXPECT_TRUE(ChromeProfileDir().is_absolute());
  // Both sides resolve against the current working directory, so the test holds wherever it is
  // run.
  EXPECT_EQ(ChromeProfileDir(), fs::absolute("data/cache/chrome"));

  TempDir dir;
  const fs::path profile = dir.path() / "data" / "cache" / "chrome";
  ASSERT_TRUE(ensureChromeProfileDir(profile));
  struct stat st{};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The result has to be 0755
  // whatever umask the test runs under.
  EXPECT_EQ(st.st_mode & 0777, 0755);

  // A regular file as the parent makes creation fail even for root, whom missing write permission
  // would not stop.
  std::ofstream(dir.path() / "file") << "x";
  auto failed = ensureChromeProfileDir(dir.path() / "file" / "chrome");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("创建 Chrome 数据目录失败: ")) << failed.error().message();
}

TEST(DevToolsEndpointTest, DebuggerAddressAlwaysPointsAtLoopbackAndTheDebugPort) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", "ws://127.0.0.1:9333/devtools/browser/abc"},
      {"ws://localhost/devtools/browser/abc", "ws://127.0.0.1:9333/devtools/browser/abc"},
      {"ws://203.0.113.9:1234/devtools/browser/x?y", "ws://127.0.0.1:9333/devtools/browser/x?y"},
      {"ws://[::1]:9222/devtools/browser/abc", "ws://127.0.0.1:9333/devtools/browser/abc"},
      {"wss://example.com/devtools/browser/abc", nullptr},
      {"ws://example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = rewriteDebuggerURL(c.in, 9333);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(DevToolsEndpointTest, ReadinessAndControlAddressComeFromJsonVersion) {
  auto server = testing::FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->Port();
  // No answer is set for the path yet, so the server is reachable but does not count as ready.
  EXPECT_FALSE(ChromeDebugReady(port));  // 404 is not ready

  (*server)->SetDefault("/json/version",
                        testing::fake::JsonAnswer({{"Browser", "Chrome/1"},
                                                   {"webSocketDebuggerUrl", "ws://198.51.100.7:4444/devtools/browser/b1"}}));
  EXPECT_TRUE(ChromeDebugReady(port));
  auto url = browserControlURL(port);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/b1");
  auto requests = (*server)->Requests();
  ASSERT_FALSE(requests.empty());
  // The latest request is the one browserControlURL made; its Host header must carry the loopback
  // address and port.
  EXPECT_EQ(requests.back().Header("host"), "127.0.0.1:" + std::to_string(port));

  (*server)->SetDefault("/json/version", testing::fake::JsonAnswer({{"Browser", "Chrome/1"}}));
  // The page answers but lacks webSocketDebuggerUrl, which has to be an error and not an empty
  // address.
  EXPECT_FALSE(browserControlURL(port));

  auto closed = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  // With no listener on the port the connection fails, and that too is reported as plain "not
  // ready".
  EXPECT_FALSE(ChromeDebugReady(*closed));
  EXPECT_EQ(chromeDebugVersionURL(9222), "http://127.0.0.1:9222/json/version");
}

}  // namespace
}  // namespace qmt::browser
