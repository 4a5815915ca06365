/*
 * Tests the path rewriting from its pure helpers up to a live shell. The RewriteToolPathArgs tests
 * use FakeSession, which answers with a fixed directory in the transcript layout and records the
 * commands it was given, so they can also show when the shell must not be asked. The last test
 * goes through ValidPathInArgs with a real bash session, where an earlier "cd" has to be visible
 * to the later "pwd".
 */
#include "shell/tool_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/kinds.h"

namespace qmt {
namespace {

// The near misses mark the edges of the drive rule: "C:" is too short, "C:foo" has no separator,
// "1:\x" has no letter, and a single leading backslash is not a UNC path.
TEST(IsRelativePath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/etc/hosts", false}, {"C:\\x\\y.txt", false}, {"c:/x", false},  {"\\\\server\\share\\f", false},
      {"", true},            {".", true},             {"C:", true},     {"C:foo", true},
      {"src\\a.txt", true},  {"1:\\x", true},         {"\\x", true},    {"a/b", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isRelativePath(path), want) << path;
}

// Covers the plain layout, "\r\n" line ends, a PowerShell header above the directory, the
// single-line fallback, and input with no line that has text.
TEST(ParsePwdOut, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Command]: pwd\n\n/home/u\n\n[Finished] Exit Code: 0", "/home/u"},
      {"[Command]: cd\r\n\r\nC:\\work\r\n\r\n[Finished] Exit Code: 0\r\n", "C:\\work"},
      {"[Command]: pwd\n\nPath\n----\nC:\\work\n\n[Finished] Exit Code: 0", "C:\\work"},
      {"only line\n", "only line"},
      {"\n\r\n\n", ""},
      {"", ""},
  };
  for (const auto& [transcript, want] : cases) EXPECT_EQ(parsePwdOut(transcript), want) << transcript;
}

// A session that answers "cd"/"pwd" from a table and records what was run.
class FakeSession {
 public:
  explicit FakeSession(std::string kind, std::string cwd) : cwd_(std::move(cwd)) { info.kind = std::move(kind); }
  PathSession info;
  std::vector<std::string> ran;
  // When set, a run returns this error, but the command is still recorded in `ran`.
  std::optional<Error> failWith;

  // Installs `run` before handing out `info`, so tests pass session() and not `info` itself. The
  // lambda captures `this`: the fake must stay alive and in place while the session is used.
  const PathSession& session() {
    info.run = [this](const std::string& command) {
      ran.push_back(command);
      RunResult r;
      if (failWith) {
        r.error = failWith;
        return r;
      }
      r.exitCode = 0;
      // With an empty cwd_ only blank lines stand between the command and status lines, which is
      // how a shell that prints nothing looks.
      r.transcript = "[Command]: " + command + "\n\n" + cwd_ + "\n\n[Finished] Exit Code: 0";
      return r;
    };
    return info;
  }

 private:
  std::string cwd_;
};

// `ran` lists the exact commands expected, in order; an empty list means that the shell must not
// be asked at all.
struct RewriteCase {
  std::string name;
  std::string kind;
  std::string cwd;
  std::string args;
  std::string want;
  std::vector<std::string> ran;
};

// The odd spacing in "no path key" shows that untouched arguments come back as the original text,
// while a rewritten object is encoded compactly with sorted keys. "..\b.txt" under C:\work also
// shows that joining resolves "..", giving C:\b.txt.
TEST(RewriteToolPathArgs, Table) {
  const std::vector<RewriteCase> cases = {
      {"powershell relative", "powershell", "C:\\work", R"({"path":"src\\a.txt"})", R"({"path":"C:\\work\\src\\a.txt"})",
       {"pwd"}},
      {"cmd relative", "cmd", "C:\\work", R"({"path":"..\\b.txt"})", R"({"path":"C:\\b.txt"})", {"cd"}},
      {"cmd absolute untouched", "cmd", "C:\\work", R"({"path":"C:\\x\\y.txt"})", R"({"path":"C:\\x\\y.txt"})", {}},
      {"pwsh UNC untouched", "pwsh", "C:\\work", R"({"path":"\\\\server\\share\\f"})",
       R"({"path":"\\\\server\\share\\f"})", {}},
      {"other keys kept and sorted", "powershell", "C:\\w", R"({"path":"a","content":"x  y","append":true})",
       R"({"append":true,"content":"x  y","path":"C:\\w\\a"})", {"pwd"}},
      {"no path key", "powershell", "C:\\w", R"({ "pattern" : "x" })", R"({ "pattern" : "x" })", {}},
      {"path not a string", "powershell", "C:\\w", R"({"path":5})", R"({"path":5})", {}},
  };
  for (const auto& c : cases) {
    FakeSession fake(c.kind, c.cwd);
    EXPECT_EQ(rewriteToolPathArgs(c.args, fake.session()), c.want) << c.name;
    EXPECT_EQ(fake.ran, c.ran) << c.name;
  }
}

TEST(RewriteToolPathArgs, WslSessions) {
  FakeSession wsl("wsl", "/home/u");
  wsl.info.isWslSession = true;
  wsl.info.distroName = "Ubuntu";
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"a.txt"})", wsl.session()),
            R"({"path":"\\\\wsl.localhost\\Ubuntu\\home\\u\\a.txt"})");
  EXPECT_EQ(wsl.ran, std::vector<std::string>{"pwd"});
  // An absolute path of the distribution maps under its root, without asking the shell.
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"/etc/hosts"})", wsl.session()),
            R"({"path":"\\\\wsl.localhost\\Ubuntu\\etc\\hosts"})");
  // The same fake serves both calls, so a count still at 1 means that the second call ran nothing.
  EXPECT_EQ(wsl.ran.size(), 1u);
  // A Windows path is already a path of the program's own file system.
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"C:\\x.txt"})", wsl.session()), R"({"path":"C:\\x.txt"})");

  // The kind says "wsl" but isWslSession stays false, so the arguments must come back unchanged
  // with a message on stdout.
  FakeSession notWsl("wsl", "/home/u");
  testing::internal::CaptureStdout();
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"a.txt"})", notWsl.session()), R"({"path":"a.txt"})");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("不是一个wsl shell"), std::string::npos);
}

// `want` is pasted into JSON text, so its backslashes are escaped twice: four in the source are
// two in the JSON and one in the path. `path` is pasted unescaped, which works because its values
// hold no backslash or quote.
TEST(RewriteToolPathArgs, UserTerminals) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;
    size_t runs;
  };
  // "../x/./y" from /home/u resolves to /home/x/y under root "/". Paths that start with "/" expect
  // 0 runs, since they hang from the root and not from the current directory.
  const std::vector<Case> cases = {
      {"C:\\msys64", "a.txt", "C:\\\\msys64\\\\home\\\\u\\\\a.txt", 1},
      {"C:\\msys64", "/etc/hosts", "C:\\\\msys64\\\\etc\\\\hosts", 0},
      {"/", "a.txt", "/home/u/a.txt", 1},
      {"/", "../x/./y", "/home/x/y", 1},
      {"/", "/etc/hosts", "/etc/hosts", 0},
      {"/srv/root", "/etc/hosts", "/srv/root/etc/hosts", 0},
  };
  for (const auto& c : cases) {
    FakeSession user("bash", "/home/u");
    user.info.isUserTerminal = true;
    user.info.rootPath = c.root;
    EXPECT_EQ(rewriteToolPathArgs(R"({"path":")" + std::string(c.path) + R"("})", user.session()),
              R"({"path":")" + c.want + R"("})")
        << c.root << " " << c.path;
    EXPECT_EQ(user.ran.size(), c.runs) << c.root << " " << c.path;
  }
}

TEST(RewriteToolPathArgs, FailuresLeaveTheArgumentsAndLog) {
  struct Case {
    std::string kind;
    std::string args;
    std::string log;
  };
  // These stop before a command is run: "ssh" is refused before parsing, "[1,2]" parses but is no
  // object, and the cut-off text does not parse.
  const std::vector<Case> cases = {
      {"ssh", R"({"path":"a.txt"})", "ssh 不应该使用本地文件操作函数"},
      {"powershell", "[1,2]", "解析参数失败: "},
      {"powershell", "{\"path\":", "解析参数失败: "},
  };
  for (const auto& c : cases) {
    FakeSession fake(c.kind, "C:\\w");
    testing::internal::CaptureStdout();
    EXPECT_EQ(rewriteToolPathArgs(c.args, fake.session()), c.args) << c.args;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_TRUE(fake.ran.empty());
  }
  FakeSession failing("powershell", "C:\\w");
  failing.failWith = Error("命令超时（30s）");
  testing::internal::CaptureStdout();
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"a"})", failing.session()), R"({"path":"a"})");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("命令超时（30s）"), std::string::npos);
  // A shell that prints no directory leaves the path alone.
  FakeSession silent("powershell", "");
  // Here the second-to-last line with text is "[Command]: pwd", which must not be taken for a
  // directory.
  EXPECT_EQ(rewriteToolPathArgs(R"({"path":"a"})", silent.session()), R"({"path":"a"})");
}

// The whole road on a real bash session: the shell's own directory decides.
TEST(ValidPathInArgs, RealBashSession) {
  auto started = StartUserShell(BuiltinBashTerminal());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  IShell& shell = *started->shell;
  // The space and the apostrophe check that a directory name survives the trip through the
  // transcript into the JSON. The process id keeps parallel runs apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qmt_tool_path_" + std::to_string(getpid())) / "it's here";
  std::filesystem::create_directories(dir);
  // The last part stands in double quotes because its apostrophe would end a single-quoted string.
  std::string cd = "cd '" + dir.parent_path().string() + "' && cd \"it's here\"";
  RunResult r = shell.Run(cd, nullptr);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(ValidPathInArgs(R"({"path":"sub/a.txt"})", shell),
            R"({"path":")" + (dir / "sub/a.txt").string() + R"("})");
  EXPECT_EQ(ValidPathInArgs(R"({"path":"/etc/hosts"})", shell), R"({"path":"/etc/hosts"})");
  // Joining resolves ".." in the text, so the expected path is b.txt beside the "it's here"
  // directory.
  EXPECT_EQ(ValidPathInArgs(R"({"path":"../b.txt"})", shell),
            R"({"path":")" + (dir.parent_path() / "b.txt").string() + R"("})");
  // The shell's current directory lies inside the tree, so the shell is closed before the tree is
  // removed.
  EXPECT_TRUE(shell.Close().has_value());
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace qmt
