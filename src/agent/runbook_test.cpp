// Runbooks without a task: the Markdown form read back into the same steps, the script's
// quoting as bash reads it, the kept output tail and the choice of steps.
#include "agent/runbook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qmt {
namespace {

// A bash step; an empty `exit` stands for a command without a recorded status. Cases for other
// shells overwrite the kind and name.
RunbookStep step(int number, std::string command, std::string how, std::optional<int> exit) {
  RunbookStep s;
  s.number = number;
  s.shellKind = "bash";
  s.shellName = "bash";
  s.run.how = std::move(how);
  s.run.command = std::move(command);
  s.run.exitCode = exit;
  return s;
}

struct RoundTripCase {
  const char* name;
  RunbookStep step;
};

// Each case holds content or a gap that the Markdown form could lose or misread.
std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases;
  cases.push_back({"plain", step(1, "mkdir -p demo", "unasked", 0)});
  {
    // The command holds three backticks and the output both kinds of fence, so a fixed
    // three-character fence would close too early. The folder has backticks and a trailing space
    // that must survive.
    auto s = step(2, "printf '%s\\n' \"$HOME\" | grep -c ```", "approved", 1);
    // Written without its quoting, the second paragraph would read as the heading of another step.
    s.explanation = "First line.\n\n## Step 9 is not a heading here\n> nor a quote";
    s.run.workDir = "/tmp/with `ticks` and spaces ";
    s.run.durationMs = 1234;
    s.run.outputTail = "line 1\n```\n~~~\nlast";
    cases.push_back({"backticks_headings_and_fences_inside", s});
  }
  {
    auto s = step(3, "sudo -k; sudo true", "manual", 0);
    s.run.inputs = {"password", "text"};
    s.run.outputTail = "[sudo] password for me:\n(password typed by the user)";
    cases.push_back({"typed_input", s});
  }
  // The missing status must come back missing, not as 0.
  cases.push_back({"rejected_not_run", step(4, "rm -rf /tmp/x", "rejected", std::nullopt)});
  cases.push_back({"ended_by_the_user", step(5, "reboot", "terminated", std::nullopt)});
  {
    // A duration without a status: the one must not be dropped or made up because of the other.
    auto s = step(6, "sleep 100", "unasked", std::nullopt);
    s.run.durationMs = 30000;
    cases.push_back({"timed_out_without_status", s});
  }
  {
    // Two lines in one block must stay one step.
    auto s = step(7, "uname -a\nid", "replayed", 0);
    s.shellKind = "ssh";
    s.shellName = "alice@build-2:2222";
    cases.push_back({"ssh_two_lines", s});
  }
  {
    auto s = step(8, "Get-ChildItem", "approved", 0);
    s.shellKind = "powershell";
    s.shellName = "powershell";
    cases.push_back({"powershell", s});
  }
  return cases;
}

// Steps are compared as wholes through the defaulted operator==, so a field added to RunbookStep
// is checked here too. The title and the total are not compared.
TEST(RunbookMarkdown, ReadsBackTheStepsItWrote) {
  Runbook book{"Fix the build", "t-1", 9, {}};
  for (auto& c : roundTripCases()) book.steps.push_back(c.step);
  std::string md = RenderRunbookMarkdown(book);
  auto parsed = ParseRunbookMarkdown(md);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), book.steps.size()) << md;
  for (size_t i = 0; i < book.steps.size(); ++i) {
    SCOPED_TRACE(roundTripCases()[i].name);
    EXPECT_EQ((*parsed)[i], book.steps[i]) << md;
  }
}

TEST(RunbookMarkdown, TakesEveryShellBlockOfOtherMarkdown) {
  auto parsed = ParseRunbookMarkdown(
      "# Notes\n\nInstall it:\n\n```sh\napt-get install -y jq\n```\n\n```json\n{\"a\": 1}\n```\n\n"
      "~~~powershell\nGet-Date\n~~~\n\n    indented code is not a step\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].run.command, "apt-get install -y jq");
  EXPECT_EQ((*parsed)[0].number, 1);
  // Without a status a replay has nothing to compare with, and ran() must hold or the replay would
  // skip the step.
  EXPECT_FALSE((*parsed)[0].run.exitCode.has_value());
  EXPECT_TRUE((*parsed)[0].run.ran());
  EXPECT_EQ((*parsed)[1].run.command, "Get-Date");
  EXPECT_EQ((*parsed)[1].shellKind, "powershell");

  // Empty text, prose, a block of another language and a step whose command is only blanks all
  // give the error, not an empty list.
  for (const char* none : {"", "no code at all", "```json\n{}\n```", "## Step 1\n\n```bash\n   \n```"}) {
    auto p = ParseRunbookMarkdown(none);
    ASSERT_FALSE(p) << none;
    EXPECT_EQ(p.error().message(), kRunbookParseText);
  }
}

// Runs `script` with bash in `dir`; its standard output and exit status.
std::pair<std::string, int> runBash(const std::filesystem::path& dir, const std::string& script) {
  // The temporary stream closes at the end of this statement, so the script is on disk before bash
  // reads it.
  std::ofstream(dir / "s.sh") << script;
  std::string cmd = "cd " + ShellQuote(dir.string()) + " && bash s.sh > out.txt 2> err.txt";
  int status = std::system(cmd.c_str());
  std::stringstream out;
  // An empty out.txt sets the stream's fail bit but still yields "", which the empty-text case
  // relies on.
  out << std::ifstream(dir / "out.txt").rdbuf();
  // std::system returns a wait status, not the exit code, so the code has to be extracted.
  return {out.str(), WEXITSTATUS(status)};
}

TEST(RunbookScript, QuotesNamesSoBashReadsThemAsWritten) {
  testing::TempDir dir;
  // If either substitution were run, it would leave a file named pwned, which the loop at the end
  // of the test looks for.
  const std::string nasty[] = {"plain", "it's", "a b", "$(touch pwned)", "`touch pwned`", "\\n\"'\"", "; rm -rf x #",
                               "line\nbreak", "'", "", "ünï €"};
  for (const auto& text : nasty) {
    auto [out, status] = runBash(dir.path(), "printf '%s' " + ShellQuote(text));
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(out, text);
  }
  // A title, task id or folder that tries to leave its comment or its quotes.
  auto s = step(1, "printf 'ran\\n'", "unasked", 0);
  s.run.workDir = dir.path().string();
  // Two lines, because commenting out only the first would let "echo two" run and show in the
  // output.
  auto notRun = step(2, "touch rejected\necho two", "rejected", std::nullopt);
  // If a line break survived in the title or id comment, the touch after it would run as code.
  Runbook book{"evil\ntouch title-pwned", "id\ntouch id-pwned", 2, {s, notRun}};
  auto script = RenderRunbookScript(book);
  ASSERT_TRUE(script);
  auto [out, status] = runBash(dir.path(), *script);
  EXPECT_EQ(status, 0) << *script;
  // The count covers replayed steps only: 1, though the book holds two.
  EXPECT_EQ(out, "ran\nRunbook done: 1 steps ran as recorded.\n");
  for (const char* f : {"title-pwned", "id-pwned", "rejected", "pwned"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f << "\n" << *script;
  }
}

// Step 3 is recorded with 0, but the file is missing, so `test` gives 1 and "echo four" must not
// run.
TEST(RunbookScript, StopsAtTheFirstStepThatExitsOtherwise) {
  testing::TempDir dir;
  Runbook book{"t", "id", 4,
               {step(1, "echo one", "unasked", 0), step(2, "false", "unasked", 1),
                step(3, "test -e missing-file", "manual", 0), step(4, "echo four", "unasked", 0)}};
  auto script = RenderRunbookScript(book);
  ASSERT_TRUE(script);
  auto [out, status] = runBash(dir.path(), *script);
  EXPECT_EQ(out, "one\n");  // step 2 failed when recorded: not replayed; step 3 differs now
  EXPECT_EQ(status, 1);
  std::stringstream err;
  err << std::ifstream(dir.path() / "err.txt").rdbuf();
  // The notice goes to standard error, so standard output holds only what the commands printed.
  EXPECT_EQ(err.str(), "Step 3 exited with status 1; the recorded status is 0. Stopping.\n");

  auto windows = step(1, "dir", "unasked", 0);
  windows.shellKind = "cmd";
  auto refused = RenderRunbookScript(Runbook{"t", "id", 1, {windows}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRunbookScriptKindText);
}

TEST(RunbookOutputTail, ReplacesTypedLinesAndKeepsTheTail) {
  std::string transcript =
      "[Command]: sudo -k; sudo true; read name\n\n[sudo] password for me:\n> ******\n> alice\n"
      "> alice\n\n[Finished] Exit Code: 0";
  // Each typed line accounts for one echo. The masked line becomes the password placeholder and
  // the first "> alice" the text one; the second "> alice" has no input left to match and stays as
  // output.
  EXPECT_EQ(RunbookOutputTail(transcript, {{"secret", true}, {"alice", false}}),
            "[sudo] password for me:\n(password typed by the user)\n(input typed by the user)\n> alice");
  EXPECT_EQ(RunbookOutputTail("[Command]: true\n\n[Finished] Exit Code: 0", {}), "");

  std::string many = "[Command]: seq 100\n\n";
  for (int i = 1; i <= 100; ++i) many += std::to_string(i) + "\n";
  many += "\n[Finished] Exit Code: 0";
  std::string tail = RunbookOutputTail(many, {});
  // Of 100 lines the last 40 are kept, 61 to 100.
  EXPECT_TRUE(tail.starts_with("61\n")) << tail;
  EXPECT_TRUE(tail.ends_with("\n100")) << tail;
}

TEST(RunbookSteps, FollowTheRecordsAndTheirRange) {
  // With no `run` the record carries no command metadata, which is what keeps it from becoming a
  // step.
  auto rec = [](std::string_view kind, std::string content, std::optional<CommandRun> run) {
    TaskMessageRecord r;
    r.MsgType = std::string(kind);
    r.Content = std::move(content);
    r.ShellType = "bash";
    r.ShellName = "bash";
    if (run) {
      AiMeta m;
      m.CommandRunMeta = ToJson(*run);
      r.AiMeta = m;
    }
    return r;
  };
  auto run = [](std::string how, std::string command) {
    CommandRun c;
    c.how = std::move(how);
    c.command = std::move(command);
    c.exitCode = 0;
    return c;
  };
  // Seven records give three steps. The calculator result has the same type as a shell command's
  // but no metadata, so it is left out.
  std::vector<TaskMessageRecord> records = {
      rec(MsgType::kUser, "make a folder", std::nullopt),
      rec(MsgType::kAssistant, " I will make it. ", std::nullopt),
      rec(MsgType::kCommandResult, "[Command]: mkdir a", run("unasked", "mkdir a")),
      rec(MsgType::kCommandResult, "[Command]: ls", run("unasked", "ls")),
      rec(MsgType::kCommandResult, "calculator result", std::nullopt),
      rec(MsgType::kResult, "done", std::nullopt),
      rec(MsgType::kManualResult, "[Command]: pwd", run("manual", "pwd")),
  };
  auto steps = RunbookSteps(records);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].explanation, "I will make it.");
  EXPECT_EQ(steps[1].explanation, "");  // an answer's words go with its first command
  EXPECT_EQ(steps[2].run.how, "manual");
  // Numbers count commands, not records: pwd is the seventh record but step 3.
  EXPECT_EQ(steps[2].number, 3);

  struct RangeCase {
    int from, to;
    std::vector<int> want;  // empty: refused
  };
  // The refused ranges are a reversed one, one past the last step and one with a negative bound; 0
  // leaves that end open.
  for (const auto& c : std::vector<RangeCase>{{0, 0, {1, 2, 3}}, {2, 0, {2, 3}}, {0, 1, {1}}, {2, 2, {2}},
                                              {3, 2, {}}, {4, 9, {}}, {-1, 0, {}}}) {
    auto got = SelectRunbookSteps(steps, c.from, c.to);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.from << ".." << c.to;
      EXPECT_EQ(got.error().message(), kRunbookRangeText);
      continue;
    }
    ASSERT_TRUE(got);
    std::vector<int> numbers;
    for (const auto& s : *got) numbers.push_back(s.number);
    EXPECT_EQ(numbers, c.want) << c.from << ".." << c.to;
  }
  // An empty list has its own message, even though 0 to 0 is a valid range.
  EXPECT_EQ(SelectRunbookSteps({}, 0, 0).error().message(), kRunbookNoStepsText);
  // The colon and space together give one "-", and the final "!" leaves none behind.
  EXPECT_EQ(RunbookFileName("Fix the build: v2!", ".md"), "Fix-the-build-v2.md");
  // Neither character counts as a letter here, so the fallback name is used.
  EXPECT_EQ(RunbookFileName("修复", ".sh"), "runbook.sh");
}

}  // namespace
}  // namespace qmt
