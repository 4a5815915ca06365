/*
 * Checks the command rewriting by comparing whole output strings with tables of expected ones. The
 * PrepareCommand tables send each line through trimming, joining, the sudo step and the git step
 * together, so an expected value shows the combined effect of them all. The git option, the cmd
 * quoting and the directory change are also called directly, and the directory change is run in a
 * real bash as well. EXPECT checks do not stop a test, so one wrong row leaves the later rows
 * checked and the clean-up done.
 */
#include "shell/command_prep.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; RunBash passes it on so that bash inherits the
// test's environment.
extern char** environ;

namespace qmt {
namespace {

// Written out again because the constants in command_prep.cpp sit in an unnamed namespace; a
// change of prefix there has to be repeated here. The final blank counts, as Env joins the parts
// with nothing between them.
constexpr std::string_view kGitEnv = "GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0 ";
constexpr std::string_view kGitExport = "export GIT_PAGER=cat PAGER=cat GIT_TERMINAL_PROMPT=0; ";

// Rows fill the fields by position, kind first, while PrepareCommand takes the command first.
struct PrepCase {
  std::string kind;
  bool root;
  std::string in;
  std::string want;
};

std::string Env(std::string_view rest) { return std::string(kGitEnv) + std::string(rest); }
std::string Export(std::string_view rest) { return std::string(kGitExport) + std::string(rest); }

TEST(PrepareCommand, ExamplesAndEdgeCases) {
  // In the "cd repo" row "git diff" is what calls for the option, yet it lands before "add", since
  // it goes after the first git word. "git log --no-pager" also matches the pager list but is left
  // alone because the option is already there.
  const std::vector<PrepCase> cases = {
      {"wsl", false, "git log -5", Env("git --no-pager log -5")},
      {"wsl", false, "sudo apt install x", "sudo -n apt install x"},
      {"ssh", true, "sudo -E make install", "make install"},
      {"ssh", true, "sudo -i", "true"},
      {"cmd", false, "git status", "set GIT_PAGER=cat&& set PAGER=cat&& set GIT_TERMINAL_PROMPT=0&& git status"},
      {"powershell", false, "sudo apt install x", "sudo apt install x"},
      {"pwsh", false, "git diff",
       "$env:GIT_PAGER='cat'; $env:PAGER='cat'; $env:GIT_TERMINAL_PROMPT='0'; git --no-pager diff"},
      {"bash", false, "cd repo && git add . && git diff", Env("cd repo && git --no-pager add . && git diff")},
      {"bash", false, "git log --no-pager", Env("git log --no-pager")},
      {"bash", false, "git -c core.pager=less log", Env("git -c core.pager=less log")},
      {"bash", false, "GIT show HEAD", Env("GIT --no-pager show HEAD")},
      {"bash", false, "git status", Env("git status")},
      // Lines joined, blanks merged (inside quotes too), tabs kept.
      {"bash", false, "  echo a\r\necho  b\n  echo   c  ", "echo a echo b echo c"},
      {"cmd", false, "echo 'x  y'", "echo 'x y'"},
      {"pwsh", false, "echo 'x  y'", "echo 'x y'"},
      {"ssh", false, "echo 'x  y'", "echo 'x y'"},
      {"bash", false, "a\t\tb", "a\t\tb"},
      {"bash", false, "", ""},
      {"bash", false, " \r\n \n ", ""},
      // Kind names are compared exactly.
      {"CMD", false, "sudo ls", "sudo -n ls"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareCommand(c.in, c.kind, c.root), c.want) << c.kind << (c.root ? " root: " : ": ") << c.in;
  }
}

TEST(PrepareCommand, SudoRules) {
  // For "sudo -i -u bob id" the root rules drop "-i" and start again with "sudo -u bob id", which
  // keeps sudo because the user changes. "sudo -E -u bob ls" steps over "-E", meets "-u" and keeps
  // all the options. "sudo -C 3 ls" skips "3" as the value of "-C", leaving "ls".
  const std::vector<PrepCase> cases = {
      // Not root: non-interactive sudo everywhere in the line.
      {"bash", false, "Sudo apt update", "sudo -n apt update"},
      {"bash", false, "sudo a && sudo b", "sudo -n a && sudo -n b"},
      {"bash", false, "sudo -n a && sudo b", "sudo -n a && sudo b"},
      {"bash", false, "visudo -c", "visudo -c"},
      {"cmd", false, "sudo x", "sudo x"},
      // Root.
      {"bash", true, "sudo", "true"},
      {"bash", true, "SUDO", "true"},
      {"bash", true, "sudo -u www-data ls", "sudo -n -u www-data ls"},
      {"bash", true, "sudo -u www-data -n ls", "sudo -u www-data -n ls"},
      {"bash", true, "sudo --user=bob id", "sudo -n --user=bob id"},
      {"bash", true, "sudo -u\tbob id", "sudo -n -u\tbob id"},
      {"bash", true, "sudo -l", "true"},
      {"bash", true, "sudo -l ls", "true"},
      {"bash", true, "sudo -- ls -la", "ls -la"},
      {"bash", true, "sudo -E", "true"},
      {"bash", true, "sudo -E -H make", "make"},
      {"bash", true, "echo sudo", "echo sudo"},
      {"bash", true, "apt update && sudo reboot", "apt update && sudo reboot"},
      // A shell or login shell followed by a command: the command runs; alone: true.
      {"bash", true, "sudo -i apt update", "apt update"},
      {"bash", true, "sudo -s ls -la", "ls -la"},
      {"bash", true, "sudo --login whoami", "whoami"},
      {"ssh", true, "sudo -s", "true"},
      {"ssh", true, "sudo --login", "true"},
      {"bash", true, "sudo -i -u bob id", "sudo -n -u bob id"},
      {"bash", true, "sudo -i -- ls", "ls"},
      // Options that take a value do not leave the value behind as the command, and a
      // change of user or group anywhere keeps sudo.
      {"bash", true, "sudo -C 3 ls", "ls"},
      {"bash", true, "sudo -D /tmp ls", "ls"},
      {"bash", true, "sudo -g wheel ls", "sudo -n -g wheel ls"},
      {"bash", true, "sudo -E -u bob ls", "sudo -n -E -u bob ls"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareCommand(c.in, c.kind, c.root), c.want) << c.kind << (c.root ? " root: " : ": ") << c.in;
  }
}

TEST(PrepareCommand, GitBeforeCompoundCommandsIsExported) {
  // The first word must equal a reserved word in full: "iff" is not "if", and "format=x" does not
  // count as "for". The cmd row begins with "for" too, but the kind is tested before the compound
  // check.
  const std::vector<PrepCase> cases = {
      {"bash", false, "for f in a b; do git log $f; done", Export("for f in a b; do git --no-pager log $f; done")},
      {"ssh", false, "if git diff --quiet; then echo same; fi", Export("if git --no-pager diff --quiet; then echo same; fi")},
      {"wsl", false, "(cd x && git log)", Export("(cd x && git --no-pager log)")},
      {"bash", false, "{ git status; }", Export("{ git status; }")},
      {"bash", false, "! git diff --quiet", Export("! git --no-pager diff --quiet")},
      {"bash", false, "while read l; do git show $l; done < list", Export("while read l; do git --no-pager show $l; done < list")},
      {"bash", false, "time git status", Export("time git status")},
      // Ordinary commands keep the assignment prefix.
      {"bash", false, "format=x git log", Env("format=x git --no-pager log")},
      {"bash", false, "iff git log", Env("iff git --no-pager log")},
      // Windows kinds keep their own prefixes.
      {"cmd", false, "for %f in (a) do git log", "set GIT_PAGER=cat&& set PAGER=cat&& set GIT_TERMINAL_PROMPT=0&& for %f in (a) do git --no-pager log"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrepareCommand(c.in, c.kind, c.root), c.want) << c.in;
}

TEST(InjectGitNoPager, OptionGoesAfterTheFirstGitWord) {
  // The first "git " is at offset 7, inside "digit "; the "i" before it rules it out, and the
  // search goes on to offset 14. In "/usr/bin/git" the preceding "/" is no word character, so that
  // one counts.
  EXPECT_EQ(injectGitNoPager("echo digit && git log"), "echo digit && git --no-pager log");
  EXPECT_EQ(injectGitNoPager("legit logs"), "legit logs");
  EXPECT_EQ(injectGitNoPager("/usr/bin/git log"), "/usr/bin/git --no-pager log");
  EXPECT_EQ(injectGitNoPager("git tag -l"), "git --no-pager tag -l");
  EXPECT_EQ(injectGitNoPager("git tag v1"), "git tag v1");
  EXPECT_EQ(injectGitNoPager("git reflog"), "git --no-pager reflog");
  EXPECT_EQ(injectGitNoPager("git branch -a"), "git --no-pager branch -a");
}

// The quoting is checked by real bash as well: the directory must arrive unchanged.
std::string RunBash(const std::string& script) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Bash's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {"bash", "-c", script};
  std::vector<char*> argv;
  // The pointers refer to the strings held in args, so args must stay unchanged until the spawn
  // call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before the read loop; while it is open, read would
  // wait for ever instead of reporting the end of the output.
  close(fds[1]);
  std::string out;
  char buf[256];
  // Reading to the end comes before waitpid, since bash could block on a full pipe and never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Tested only after both pipe ends are closed, so a failed start leaks no descriptor; there is
  // no child to wait for then.
  if (rc != 0) return "bash not started";
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(CdCommand, Table) {
  struct Case {
    std::string dir;
    std::string kind;
    std::string want;
  };
  // CdCommand lower-cases the kind, so "CMD" gets the cmd form here, whereas PrepareCommand treats
  // it as a POSIX kind.
  const std::vector<Case> cases = {
      {"", "bash", ""},
      {"   ", "cmd", ""},
      {"C:\\work", "cmd", "cd /d C:\\work"},
      {"C:\\Program Files", "CMD", "cd /d \"C:\\Program Files\""},
      {"C:\\a&b", "cmd", "cd /d \"C:\\a&b\""},
      {"/srv/it's", "ssh", "cd '/srv/it'\\''s'"},
      {"/srv/it's", "bash", "cd '/srv/it'\\''s'"},
      {"  /home/u  ", "BASH", "cd '/home/u'"},
      {"C:\\it's", "PowerShell", "Set-Location -LiteralPath 'C:\\it''s'"},
      {"C:\\work", "pwsh", "Set-Location -LiteralPath 'C:\\work'"},
      {"C:\\work", "wsl", "cd \"$(wslpath 'C:\\work')\""},
      {"\\\\server\\share", "wsl", "cd \"$(wslpath '\\\\server\\share')\""},
      {"/home/it's", "wsl", "cd '/home/it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(CdCommand(c.dir, c.kind), c.want) << c.kind << ": " << c.dir;
}

TEST(CdCommand, BashReachesDirectoriesWithQuotes) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  const std::filesystem::path base = std::filesystem::temp_directory_path() / ("qmt_cd_" + std::to_string(getpid()));
  // If the quoting let the last name expand, bash would run the touch and leave a file x in the
  // directory it was started in, which the check after the loop looks for.
  for (std::string name : {"it's", "a 'b' c", "$(touch x)"}) {
    const std::filesystem::path dir = base / name;
    std::filesystem::create_directories(dir);
    // "&&" lets pwd run only after a successful cd, so a failed cd gives empty output and a
    // mismatch.
    EXPECT_EQ(RunBash(CdCommand(dir.string(), "bash") + " && pwd"), dir.string() + "\n") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
  std::filesystem::remove_all(base);
}

TEST(ShellQuoteCmd, Table) {
  EXPECT_EQ(shellQuoteCmd("C:\\work"), "C:\\work");
  EXPECT_EQ(shellQuoteCmd("a b"), "\"a b\"");
  EXPECT_EQ(shellQuoteCmd("a\tb"), "\"a\tb\"");
  EXPECT_EQ(shellQuoteCmd("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(shellQuoteCmd("a|b"), "\"a|b\"");
  // Empty text holds no character that calls for quotes, so it comes back empty and not as a pair
  // of quotes.
  EXPECT_EQ(shellQuoteCmd(""), "");
}

}  // namespace
}  // namespace qmt
