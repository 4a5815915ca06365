// The external terminal: the WezTerm command line per shell kind, never a password on
// it, the window rule, and a detached start of stand-in wezterm programs on a test PATH.
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/test_helpers.h"
#include "shell/kinds.h"
#include "support/kind_shell.h"
#include "term/wezterm.h"

namespace qmt::term {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using qmt::testing::KindShell;

// A folder of stand-in programs put in front of PATH for the test's life.
class StandInPath {
 public:
  StandInPath() : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~StandInPath() { setenv("PATH", old_.c_str(), 1); }
  // Only the stand-ins, nothing of the system (for "not installed").
  void Isolate() { setenv("PATH", dir_.path().c_str(), 1); }
  void Add(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  // A stand-in that records its arguments, its open descriptors and its /proc stat.
  void AddRecorder(const std::string& name) {
    std::string rec = (dir_.path() / (name + ".rec")).string();
    Add(name, "{ printf '%s\\n' \"$@\"; echo ==; ls -l /proc/$$/fd; echo ==; cat /proc/$$/stat; } > " + rec +
                  ".tmp && mv " + rec + ".tmp " + rec + "\n");
  }
  // What the recorder of `name` wrote, once it has run.
  std::string Record(const std::string& name) {
    fs::path rec = dir_.path() / (name + ".rec");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !fs::exists(rec) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a file has no event to wait on
    }
    return qmt::testing::ReadFileText(rec);
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  qmt::testing::TempDir dir_;
  std::string old_;
};

class WezTermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmt::testing::WriteFileText(dir_.path() / "data/config/config.json", R"({
      "ssh_list": [
        {"name": "web", "host": "10.0.0.5:22", "user": "root", "password": "secret-pw",
         "private_key_path": "/keys/id_ed25519", "fingerprint": "SHA256:abc"},
        {"host": " h:2222 ", "user": " u ", "password": "other-secret"},
        {"host": "h:22", "user": ""}],
      "user_terminals": [{"name": "MSYS2", "executable": "/bin/bash", "args": ["--noprofile", "two words"],
                          "type_name": "msys2"}]})");
    ASSERT_TRUE(InitConfig(dir_.path()));
  }
  qmt::testing::TempDir dir_;
};

TEST_F(WezTermTest, CommandLinePerKind) {
  struct Case {
    std::string kind;
    int sshIndex;
    std::string dir;
    Result<Args> want;
  } cases[] = {
      {"cmd", -1, "C:\\work", Args{"start", "--cwd", "C:\\work", "--", "cmd.exe"}},
      {"cmd", -1, "", Args{"start", "--", "cmd.exe"}},
      {"pwsh", -1, "", Args{"start", "--", "pwsh.exe"}},
      {"powershell", -1, "D:\\x y", Args{"start", "--cwd", "D:\\x y", "--", "powershell.exe"}},
      {"wsl", -1, "/w", Args{"start", "--cwd", "/w", "--", "wsl.exe"}},
      {"ssh", 0, "/ignored",
       Args{"ssh", "-oIdentityFile=/keys/id_ed25519", "-oStrictHostKeyChecking=yes", "root@10.0.0.5:22"}},
      {"ssh", 1, "", Args{"ssh", "-oStrictHostKeyChecking=accept-new", "u@h:2222"}},
      {"ssh", 2, "", Fail("SSH 配置缺少 user 或 host")},
      {"ssh", 3, "", Fail("SSH 索引无效，无法打开 WezTerm")},
      {"ssh", -1, "", Fail("SSH 索引无效，无法打开 WezTerm")},
      {"zsh", -1, "", Fail("暂不支持为该 shell 类型打开 WezTerm: zsh")},
  };
  for (const auto& c : cases) {
    auto got = wezTermArgsForShell(KindShell(c.kind), c.sshIndex, c.dir);
    if (!c.want) {
      ASSERT_FALSE(got) << c.kind;
      EXPECT_EQ(got.error().message(), c.want.error().message());
      continue;
    }
    ASSERT_TRUE(got) << c.kind << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.kind;
    for (const auto& a : *got) EXPECT_THAT(a, ::testing::Not(::testing::HasSubstr("secret")));
  }
  EXPECT_EQ(LaunchForShell(nullptr, 0, "").error().message(), "shell 未连接");
  EXPECT_EQ(wezTermCandidates("C:\\Users\\u\\AppData\\Local", "C:\\Program Files", ""),
            (Args{"C:\\Users\\u\\AppData\\Local\\Programs\\WezTerm\\wezterm.exe",
                  "C:\\Program Files\\WezTerm\\wezterm.exe"}));
}

TEST_F(WezTermTest, SessionsThatKnowMoreThanTheirKind) {
  // A user terminal opens its own program with its arguments, whole.
  auto user = StartUserShell(*GetUserTerminal("msys2"));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(wezTermArgsForShell(*user->shell, -1, "/srv"),
            (Args{"start", "--cwd", "/srv", "--", "/bin/bash", "--noprofile", "two words"}));
  (void)user->shell->Close();

  // A WSL session opens its own distribution (wsl.exe is a stand-in running bash).
  StandInPath path;
  path.Add("wsl.exe", "export WSL_DISTRO_NAME=Ubuntu\nexec /bin/bash\n");
  auto wsl = StartWSLShell();
  ASSERT_TRUE(wsl) << wsl.error().message();
  EXPECT_EQ(wezTermArgsForShell(*wsl->shell, -1, "C:\\work"),
            (Args{"start", "--cwd", "C:\\work", "--", "wsl.exe", "-d", "Ubuntu"}));
  (void)wsl->shell->Close();
}

TEST_F(WezTermTest, StartsTheRightProgramDetached) {
  StandInPath path;
  path.AddRecorder("wezterm");
  path.AddRecorder("wezterm-gui");
  // A descriptor of this program that a careless start would hand down.
  fs::path marker = path.dir() / "inherited-marker";
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);

  auto ssh = planWezTermLaunch({"ssh", "u@h:22"});
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->executable, (path.dir() / "wezterm").string());
  EXPECT_TRUE(ssh->hidden);
  auto start = planWezTermLaunch({"start", "--", "x"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->executable, (path.dir() / "wezterm-gui").string());
  EXPECT_FALSE(start->hidden);

  ASSERT_TRUE(LaunchSSH("web", "10.0.0.5:22", "root", "secret-pw", "", ""));
  ASSERT_TRUE(LaunchLocal("/bin/bash", "/srv app", {"-l"}));
  std::string cli = path.Record("wezterm"), gui = path.Record("wezterm-gui");
  ::close(fd);
  EXPECT_THAT(cli, ::testing::StartsWith("ssh\n-oStrictHostKeyChecking=accept-new\nroot@10.0.0.5:22\n==\n"));
  EXPECT_THAT(cli, ::testing::Not(::testing::HasSubstr("secret-pw")));
  EXPECT_THAT(gui, ::testing::StartsWith("start\n--cwd\n/srv app\n--\n/bin/bash\n-l\n==\n"));
  for (const std::string& rec : {cli, gui}) {
    EXPECT_THAT(rec, ::testing::Not(::testing::HasSubstr(marker.string())));
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
    std::string stat = rec.substr(rec.rfind("==\n") + 3);
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    in >> state >> ppid >> pgrp >> session;
    long pid = std::atol(stat.c_str());
    EXPECT_EQ(session, pid) << "not in a session of its own: " << stat;
  }
}

TEST_F(WezTermTest, NotInstalledIsTheSentinel) {
  StandInPath path;
  path.Isolate();
  EXPECT_EQ(ResolveWezTerm().error().message(), "wezterm_not_installed");
  EXPECT_EQ(LaunchLocal("/bin/bash", "", {}).error().message(), "wezterm_not_installed");
  EXPECT_EQ(LaunchSSH("", "h:22", "u", "", "", "").error().message(), "wezterm_not_installed");
  EXPECT_EQ(OpenWezTerm(nullptr, 0, "").error().message(), "wezterm_not_installed");
  // The command-line program alone does not open windows.
  path.AddRecorder("wezterm");
  EXPECT_EQ(LaunchLocal("/bin/bash", "", {}).error().message(), "wezterm_not_installed");
  EXPECT_TRUE(LaunchSSH("", "h:22", "u", "", "", ""));
}

}  // namespace
}  // namespace qmt::term
