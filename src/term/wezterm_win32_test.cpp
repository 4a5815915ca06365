// WezTerm found by its Windows install locations: the per-user install under
// %LOCALAPPDATA% first, then %ProgramFiles% and %ProgramFiles(x86)%, with the window
// program beside the command-line one, in folders whose names are not ASCII (a user
// named in Chinese).
#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/utf8_path.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/windows_test.h"
#include "term/wezterm.h"

namespace qmt::term {
namespace {

namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using qmt::testing::ScopedVariable;

// A stand-in program at `path` (a copy of the test child), its folders made.
void Install(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(PathFromUtf8(qmt::testing::TestChild()), path, fs::copy_options::overwrite_existing);
}

class WezTermWindowsTest : public ::testing::Test {
 protected:
  qmt::testing::TempDir dir;
  const fs::path local = dir.path() / PathFromUtf8("\xe5\xbc\xa0\xe4\xb8\x89") / "AppData" / "Local";  // 张三
  const fs::path programFiles = dir.path() / "Program Files";
  const fs::path programFilesX86 = dir.path() / "Program Files (x86)";
  // Nothing on the search path: only the install locations can be found.
  ScopedVariable path{L"PATH", Utf8FromPath(dir.path() / "empty")};
  ScopedVariable localAppData{L"LOCALAPPDATA", Utf8FromPath(local)};
  ScopedVariable pf{L"ProgramFiles", Utf8FromPath(programFiles)};
  ScopedVariable pf86{L"ProgramFiles(x86)", Utf8FromPath(programFilesX86)};
};

TEST_F(WezTermWindowsTest, InstallLocationsInOrder) {
  EXPECT_EQ(ResolveWezTerm().error().message(), "wezterm_not_installed");

  Install(programFilesX86 / "WezTerm" / "wezterm.exe");
  EXPECT_EQ(ResolveWezTerm().value_or(""), Utf8FromPath(programFilesX86 / "WezTerm" / "wezterm.exe"));
  Install(programFiles / "WezTerm" / "wezterm.exe");
  EXPECT_EQ(ResolveWezTerm().value_or(""), Utf8FromPath(programFiles / "WezTerm" / "wezterm.exe"));
  // The per-user install wins, under a folder named in Chinese.
  const fs::path user = local / "Programs" / "WezTerm";
  Install(user / "wezterm.exe");
  EXPECT_EQ(ResolveWezTerm().value_or(""), Utf8FromPath(user / "wezterm.exe"));

  // The window program only beside the one found.
  EXPECT_EQ(resolveWezTermGui().error().message(), "wezterm_not_installed");
  Install(programFiles / "WezTerm" / "wezterm-gui.exe");
  EXPECT_EQ(resolveWezTermGui().error().message(), "wezterm_not_installed");
  Install(user / "wezterm-gui.exe");
  EXPECT_EQ(resolveWezTermGui().value_or(""), Utf8FromPath(user / "wezterm-gui.exe"));
}

TEST_F(WezTermWindowsTest, WindowProgramShownCommandLineProgramHidden) {
  const fs::path user = local / "Programs" / "WezTerm";
  Install(user / "wezterm.exe");
  Install(user / "wezterm-gui.exe");
  auto start = planWezTermLaunch(wezTermLocalArgs("cmd.exe", "C:\\work", {}));
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->executable, Utf8FromPath(user / "wezterm-gui.exe"));
  EXPECT_FALSE(start->hidden);
  auto ssh = planWezTermLaunch({"ssh", "-oStrictHostKeyChecking=yes", "root@h:22"});
  ASSERT_TRUE(ssh) << ssh.error().message();
  EXPECT_EQ(ssh->executable, Utf8FromPath(user / "wezterm.exe"));
  EXPECT_TRUE(ssh->hidden);
  // Started for real: the stand-in runs and is not waited for.
  EXPECT_TRUE(launchWezTerm({"ssh", "-oStrictHostKeyChecking=yes", "root@h:22"}));
}

TEST(WezTermWindowsCandidatesTest, EmptyVariablesAreSkipped) {
  EXPECT_EQ(wezTermCandidates("", "C:\\Program Files", "C:\\Program Files (x86)"),
            (std::vector<std::string>{"C:\\Program Files\\WezTerm\\wezterm.exe",
                                      "C:\\Program Files (x86)\\WezTerm\\wezterm.exe"}));
  EXPECT_TRUE(wezTermCandidates("", "", "").empty());
}

}  // namespace
}  // namespace qmt::term
