// The printed mark line (mark plus exit status) and completion parsing per kind.
#include <gtest/gtest.h>

#include "shell/end_mark.h"
#include "shell/output.h"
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

// The folder field: "<mark>:<status>:<folder>:<mark>". Whatever the folder holds lies
// between the status and the closing mark; without the closing mark there is no folder.
TEST(EndMarkTest, ReadMarkLineFolderField) {
  const std::string m(kMark);
  struct Case {
    std::string line;
    bool isMark;
    int status;
    bool hasField;
    std::optional<std::string> folder;
  } cases[] = {
      {m, true, 0, false, {}},
      {m + ":3", true, 3, false, {}},
      {m + ":0:/home/a b:" + m, true, 0, true, "/home/a b"},
      {m + ":2:/x:y::" + m, true, 2, true, "/x:y:"},
      {m + ":0:/a & b/%PATH%/'q'/\"d\"/$HOME:" + m, true, 0, true, "/a & b/%PATH%/'q'/\"d\"/$HOME"},
      {m + ":0:/tmp/é 中文:" + m, true, 0, true, "/tmp/é 中文"},
      // A folder may even hold the mark.
      {m + ":0:/a:" + m + ":" + m, true, 0, true, "/a:" + m},
      {m + ":0::" + m, true, 0, true, ""},
      // Open fields: the first part of a folder with a line break, or a line cut short.
      {m + ":0:/tmp/a", true, 0, true, {}},
      {m + ":0:", true, 0, true, {}},
      {m + ":0:/x:" + m.substr(0, 7), true, 0, true, {}},
      {m + ":0:/x" + m, true, 0, true, {}},
      {m + ":0:/x:" + m + "4", true, 0, true, {}},
      // Not mark lines at all.
      {m + ":x:/a:" + m, false, 0, false, {}},
      {m + "::/a:" + m, false, 0, false, {}},
      {"b:" + m, false, 0, false, {}},
  };
  for (const auto& c : cases) {
    auto got = ReadMarkLine(c.line, kMark);
    ASSERT_EQ(got.has_value(), c.isMark) << c.line;
    EXPECT_EQ(IsMarkLine(c.line, kMark), c.isMark) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->status, c.status) << c.line;
    EXPECT_EQ(got->hasFolderField, c.hasField) << c.line;
    EXPECT_EQ(got->folder.has_value(), c.folder.has_value()) << c.line;
    if (got->folder && c.folder) {
      EXPECT_EQ(*got->folder, *c.folder) << c.line;
    }
  }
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
  EXPECT_EQ(MarkEchoCommand("bash", kMark), "printf '\\r%s:%s:%s:%s\\n' 'BOTEND123' \"$?\" \"$PWD\" 'BOTEND123'");
  EXPECT_EQ(MarkEchoCommand("ssh", kMark), MarkEchoCommand("wsl", kMark));
  EXPECT_EQ(MarkEchoCommand("sh", kMark), MarkEchoCommand("bash", kMark));
  EXPECT_EQ(MarkEchoCommand("fish", kMark), "printf '\\r%s:%s:%s:%s\\n' 'BOTEND123' $status \"$PWD\" 'BOTEND123'");
  for (std::string_view kind : {"bash", "sh", "zsh", "fish", "ssh", "wsl", "msys2"}) EXPECT_TRUE(MarkCarriesFolder(kind)) << kind;
  for (std::string_view kind : {"cmd", "powershell", "pwsh"}) EXPECT_FALSE(MarkCarriesFolder(kind)) << kind;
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
      {"bash", "", MarkEchoCommand("bash", kMark)},
      {"bash", "ls", "ls ; " + MarkEchoCommand("bash", kMark)},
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
    EXPECT_FALSE(p.folder) << c.snapshot;
  }
}

// What the POSIX mark command prints for `folder` (printf '\r%s:%s:%s:%s\n').
std::string PrintedMarkLine(int status, const std::string& folder) {
  const std::string m(kMark);
  return "\r" + m + ":" + std::to_string(status) + ":" + folder + ":" + m + "\n";
}

TEST(ParseOutputTest, FolderOfTheMarkLinePerKind) {
  struct Case {
    std::string name, folder;
    bool readable;  // false: a line break in the name, the folder is not told
  } cases[] = {
      {"plain", "/home/alice", true},
      {"blanks, also at the ends", " /tmp/a  b ", true},
      {"colons", "/srv/a:b:", true},
      {"ampersand and percent", "/tmp/a&b/%PATH%", true},
      {"quotes", "/tmp/it's \"here\"", true},
      {"non-ASCII", "/tmp/é/中文/🙂", true},
      {"root", "/", true},
      {"line break", "/tmp/a\nb", false},
      {"carriage return", "/tmp/a\rb", false},
  };
  for (std::string kind : {"bash", "sh", "fish", "ssh", "wsl"}) {
    for (const auto& c : cases) {
      const std::string printed = PrintedMarkLine(5, c.folder);
      ParsedOutput p = parseMarkedOutput(kind, normalizeTerminalOutput("out\n" + printed), std::string(kMark));
      ASSERT_TRUE(p.complete) << kind << " " << c.name;
      EXPECT_EQ(p.exitCode, 5) << kind << " " << c.name;
      EXPECT_EQ(p.output, "out\n\n") << kind << " " << c.name;
      EXPECT_EQ(p.folder.has_value(), c.readable) << kind << " " << c.name;
      if (p.folder) {
        EXPECT_EQ(*p.folder, c.folder) << kind << " " << c.name;
      }
      EXPECT_EQ(p.folderBroken, !c.readable) << kind << " " << c.name;

      // Every cut of the line by a read boundary: complete only once the line is whole
      // (or, with a line break in the folder, once its first part has ended).
      for (size_t cut = 1; cut < printed.size(); ++cut) {
        ParsedOutput part =
            parseMarkedOutput(kind, normalizeTerminalOutput("out\n" + printed.substr(0, cut)), std::string(kMark));
        if (!part.complete) continue;
        EXPECT_EQ(part.output, "out\n\n") << kind << " " << c.name << " cut " << cut;
        if (part.folder) {
          EXPECT_EQ(*part.folder, c.folder) << kind << " " << c.name << " cut " << cut;
        }
        if (c.readable) {
          EXPECT_TRUE(part.folder) << kind << " " << c.name << " cut " << cut;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qmt
