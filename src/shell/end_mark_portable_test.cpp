// The printed mark line (mark plus exit status) and completion parsing per kind.
#include <gtest/gtest.h>

#include "shell/end_mark.h"
#include "shell/session.h"

namespace qmt {
namespace {

constexpr std::string_view kMark = "BOTEND123";

TEST(EndMarkTest, ParseMarkLine) {
  struct Case {
    std::string line;
    std::optional<int> want;
  } cases[] = {
      {"BOTEND123", 0},          {"BOTEND123:0", 0},     {"BOTEND123:127", 127},
      {"BOTEND123:-1", -1},      {"BOTEND1234:0", {}},   {"BOTEND123:", {}},
      {"BOTEND123:1x", {}},      {"xBOTEND123:0", {}},   {"BOTEND123 0", {}},
      {"BOTEND123:99999999999", {}}, {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMarkLine(c.line, kMark), c.want) << c.line;
  EXPECT_FALSE(ParseMarkLine("BOTEND123", ""));
}

TEST(EndMarkTest, EndsWithMarkAndLineSeen) {
  size_t at = 0;
  EXPECT_TRUE(EndsWithMark("Password: BOTEND123:0", kMark, &at));
  EXPECT_EQ(at, 10u);
  EXPECT_TRUE(EndsWithMark("abcBOTEND123", kMark));
  EXPECT_FALSE(EndsWithMark("BOTEND123:0 tail", kMark));
  EXPECT_FALSE(EndsWithMark("BOTEND1234", kMark));

  EXPECT_TRUE(MarkLineSeen("out\r\n  BOTEND123:2  \r\n", kMark));
  EXPECT_TRUE(MarkLineSeen("out\rBOTEND123", kMark));
  EXPECT_FALSE(MarkLineSeen("echo BOTEND123", kMark));
  EXPECT_FALSE(MarkLineSeen("", kMark));
  EXPECT_FALSE(MarkLineSeen("BOTEND123", ""));
}

TEST(EndMarkTest, MarkCommandsPerKind) {
  EXPECT_EQ(MarkEchoCommand("cmd", kMark), "echo:& call echo BOTEND123:%^ERRORLEVEL%");
  EXPECT_EQ(MarkEchoCommand("bash", kMark), "printf '\\n%s:%s\\n' 'BOTEND123' \"$?\"");
  EXPECT_EQ(MarkEchoCommand("ssh", kMark), MarkEchoCommand("wsl", kMark));
  EXPECT_EQ(MarkEchoCommand("fish", kMark), "printf '\\n%s:%s\\n' 'BOTEND123' $status");
  EXPECT_EQ(MarkEchoCommand("pwsh", kMark),
            "$__qmtOk = $?; Write-Output ('BOTEND123:' + $(if ($__qmtOk) { 0 } elseif ($LASTEXITCODE) "
            "{ $LASTEXITCODE } else { 1 }))");
  EXPECT_EQ(MarkEchoCommand("powershell", kMark), MarkEchoCommand("pwsh", kMark));
  EXPECT_EQ(RandPromptMark().substr(0, 6), "BOTEND");
  EXPECT_GT(RandPromptMark().size(), 20u);
}

TEST(EndMarkTest, CommandLinePerKind) {
  struct Case {
    std::string kind, command, line;
  } cases[] = {
      {"cmd", "", "(call ) & echo:& call echo BOTEND123:%^ERRORLEVEL%"},
      {"cmd", "dir x", "(call ) & dir x & echo:& call echo BOTEND123:%^ERRORLEVEL%"},
      {"bash", "", "printf '\\n%s:%s\\n' 'BOTEND123' \"$?\""},
      {"bash", "ls", "ls ; printf '\\n%s:%s\\n' 'BOTEND123' \"$?\""},
      {"pwsh", "dir", "dir ; " + MarkEchoCommand("pwsh", kMark)},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkedCommandLine(c.kind, c.command, kMark), c.line) << c.kind << " " << c.command;
}

TEST(ParseOutputTest, CompletionPerKind) {
  const std::string mark(kMark);
  struct Case {
    std::string kind, snapshot;
    bool complete;
    std::string output, prompt;
    int exitCode;
  } cases[] = {
      {"bash", "", false, "", "", 0},
      {"bash", "a\nb\n\nBOTEND123:3\n", true, "a\nb\n\n", "", 3},
      {"bash", "BOTEND123:0\n", true, "", "", 0},
      {"bash", "a\nb", false, "", "", 0},
      // The mark after output without a line break: complete once a prompt follows.
      {"bash", "abcBOTEND123:1\n", false, "", "", 0},
      {"bash", "x\nabcBOTEND123:1\n$ ", true, "x\n", "$ ", 1},
      // The first mark line wins; a longer number is another mark.
      {"ssh", "BOTEND1234:0\nout\nBOTEND123:0\nBOTEND123:5\n", true, "BOTEND1234:0\nout\n", "", 0},
      {"cmd", "C:\\>dir & call echo BOTEND123:%^ERRORLEVEL%\nfile\nBOTEND123:2\n\nC:\\>", true, "file", "C:\\>", 2},
      {"cmd", "file\nBOTEND123:0\n", false, "", "", 0},
      // Output without a final line break: the mark command's own line break keeps the
      // mark on a line of its own.
      {"cmd", "C:\\>(call ) & <nul set /p =Password: & echo:& call echo BOTEND123:%^ERRORLEVEL%\nPassword: \nBOTEND123:0\n\nC:\\>",
       true, "Password:", "C:\\>", 0},
      {"pwsh", "out\nBOTEND123:0\nPS C:\\> ", true, "out", "PS C:\\> ", 0},
      {"pwsh", "out\nBOTEND123:0\nPS C:\\>", false, "", "", 0},
  };
  for (const auto& c : cases) {
    ParsedOutput p = parseMarkedOutput(c.kind, c.snapshot, mark);
    EXPECT_EQ(p.complete, c.complete) << c.kind << ": " << c.snapshot;
    if (!c.complete) continue;
    EXPECT_EQ(p.output, c.output) << c.snapshot;
    EXPECT_EQ(p.prompt, c.prompt) << c.snapshot;
    EXPECT_EQ(p.exitCode, c.exitCode) << c.snapshot;
  }
}

}  // namespace
}  // namespace qmt
