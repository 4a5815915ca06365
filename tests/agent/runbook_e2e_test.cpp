// Runbooks end to end: a task whose commands were approved, rejected, run by hand and
// answered with a typed password, exported in both forms through the API; the script
// run by bash; the runbook replayed into a second local task (asking before each
// step) and into an SSH task, with steps that behave differently shown as different.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/runbook.h"
#include "agent/runbook_replay.h"
#include "agent_harness.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace qmt::testing {
namespace {

// Nine characters, and the tests rely on that length: the asking command prints "length 9" for it,
// while the shorter inputs "other" and "abc" give 5 and 3.
constexpr const char* kPassword = "s3cret-pw";
constexpr auto kDeadline = std::chrono::seconds(60);

// The cd runs in the task's own shell and outlasts the command, so the steps after it are recorded
// in the folder "work" although this one starts in its parent.
const char* kMake = "mkdir -p work && cd work && printf 'alpha\\n' > a.txt && cat a.txt";
const char* kRemove = "rm -rf work";
const char* kByHand = "printf 'beta\\n' > b.txt && ls";
// Only the length of the typed line is echoed and saved, so the exports can be searched for the
// password itself. The prompt ends without a newline, which is why "Password: " and "length 9"
// share one output line.
const char* kAskPassword = "printf 'Password: '; read -r pw; echo \"length ${#pw}\"; printf '%s\\n' \"${#pw}\" > len.txt";
// ls exits with status 2 here, which makes this the recorded step with a non-zero status. It stays
// that way until a file of this name exists in "work".
const char* kMissing = "ls missing-file";

// Tool arguments travel as JSON text inside the answer, so dump() is needed to escape the quotes
// and backslashes of the commands.
std::string callArgs(const std::string& command) { return json{{"command", command}}.dump(); }

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string readFile(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// A final newline adds no empty entry: "a\n" and "a" both give one line, so comparing two results
// doesn't check how the texts end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

class RunbookE2E : public AgentE2E {
 protected:
  // A test left early by a fatal assertion can still have a replay going; it is ended before the
  // base fixture takes down what it runs on.
  void TearDown() override {
    StopAllReplays();
    AgentE2E::TearDown();
  }

  // Returns the n-th event of this kind, counted from 1 over the whole test and not from the last
  // call. A timeout is a non-fatal failure and gives an empty object, since a function that
  // returns a value can't use ASSERT.
  json WaitEvent(const std::string& kind, size_t n = 1) {
    EXPECT_TRUE(push_->WaitKind(kind, n, kDeadline)) << kind << " #" << n;
    size_t seen = 0;
    for (const auto& e : push_->Events()) {
      if (e.value("msg_type", "") == kind && ++seen == n) return e;
    }
    return json::object();
  }

  // Answers exactly the request carried by the given event, through its approval_id; the action is
  // "approve" or "reject".
  void Approve(const json& approval, const std::string& action) {
    auto answer = Api("/api/shell/approval", {{"task_id", taskId_},
                                              {"approval_id", approval["ai_meta"]["approval_id"]},
                                              {"action", action}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }

  // The range is appended to the query as it stands, so it must bring its own leading ampersand,
  // as in "&from=3&to=4".
  json Export(const std::string& task, const std::string& format, const std::string& range = "") {
    return Api("/api/runbook/export?task_id=" + task + "&format=" + format + range, json::object(), "GET");
  }

  // The first task's session: approved, rejected, by hand, a typed password, a failure.
  void RunTheSession() {
    json connected = ConnectBash();
    ASSERT_FALSE(connected.contains("error")) << connected.dump();
    ASSERT_TRUE(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}).value("ok", false));
    // The three answers are queued before the command starts the run: the model asks for the first
    // command, then the second, then ends with plain text.
    fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", callArgs(kMake)}}, "I will make the folder."));
    fake_->OnChat(fake::ToolCallAnswer({{"c2", "run_command", callArgs(kRemove)}}, "Now remove it."));
    fake_->OnChat(fake::ChatAnswer("Made it."));
    Command("make a folder");
    Approve(WaitEvent("approval_required", 1), "approve");
    Approve(WaitEvent("approval_required", 2), "reject");
    ASSERT_TRUE(push_->WaitDone(1, kDeadline));

    ASSERT_TRUE(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", false}}).value("ok", false));
    auto ran = Api("/api/shell/run", {{"task_id", taskId_}, {"command", kByHand}});
    ASSERT_FALSE(ran.contains("error")) << ran.dump();
    // The manual command must be finished before the next run starts, because the exports expect
    // it as step 3, ahead of the two commands the model asks for next.
    WaitEvent("manual_result");

    fake_->OnChat(fake::ToolCallAnswer({{"c3", "run_command", callArgs(kAskPassword)}}, "Checking the password."));
    fake_->OnChat(fake::ToolCallAnswer({{"c4", "run_command", callArgs(kMissing)}}));
    fake_->OnChat(fake::ChatAnswer("Done."));
    Command("check the password");
    // The command blocks in read, so the run can't go on to the "ls" call until the line below is
    // typed. The interactive_id of this event ties the input to that waiting command.
    json waiting = WaitEvent("shell_waiting");
    ASSERT_EQ(waiting["ai_meta"].value("waiting_hint", ""), "password") << waiting.dump();
    auto typed = Api("/api/shell/stdin", {{"task_id", taskId_},
                                          {"interactive_id", waiting["ai_meta"]["interactive_id"]},
                                          {"line", kPassword},
                                          {"is_password", true}});
    ASSERT_FALSE(typed.contains("error")) << typed.dump();
    ASSERT_TRUE(push_->WaitDone(3, kDeadline));  // the manual command's result is Done too
  }

  // A second task of the same project, connected to `shell`.
  std::string SecondTask(const json& shell) {
    // The task gets its own id and record while taskId_ keeps naming the first one, so both can be
    // exported and compared within one test.
    std::string id = NewUUID();
    TaskRecord task;
    task.TaskID = id;
    task.ProjectID = projectId_;
    task.Title = "again";
    EXPECT_TRUE(db_->CreateTask(task));
    json connected = Api("/api/shell/connect", {{"shell", shell}, {"task_id", id}, {"project_id", projectId_}});
    EXPECT_FALSE(connected.contains("error")) << connected.dump();
    return id;
  }

  // Null when the task has no replay; callers must check for that before reading steps.
  json ReplayState(const std::string& task) {
    return Api("/api/runbook/replay/state?task_id=" + task, json::object(), "GET")["replay"];
  }

  // Polls the replay's state (read back as a reloaded page does) until `pred`.
  json WaitReplay(const std::string& task, const std::function<bool(const json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    json state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = ReplayState(task);
      if (state.is_object() && pred(state)) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the page's read-back route
    }
    ADD_FAILURE() << "replay state never matched: " << state.dump(2);
    return state;
  }

  // The index counts from 0, while runbook texts and messages count from 1: index 3 is "Step 4".
  // Both the current position and the step's status must match, so an earlier step in the same
  // status doesn't satisfy it.
  static bool StepIs(const json& state, int index, const std::string& status) {
    return state["current"] == index && state["steps"][index]["status"] == status;
  }

  // Answers the password prompt of the replayed step 4 with `line`.
  void TypePassword(const std::string& task, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto bot = GetBotByID(task);
      auto waiting = bot ? bot->ReadRunState().waiting : std::nullopt;
      if (waiting && waiting->AiMeta) {
        auto st = Api("/api/shell/stdin", {{"task_id", task},
                                           {"interactive_id", waiting->AiMeta->InteractiveID},
                                           {"line", line},
                                           {"is_password", true}});
        ASSERT_FALSE(st.contains("error")) << st.dump();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the replayed step never asked for its password";
  }
};

TEST_P(RunbookE2E, ExportsBothFormsAndReplaysThem) {
  // A fatal assertion inside the helper returns only from the helper; this wrapper ends the test
  // as well, since everything below needs the recorded session.
  ASSERT_NO_FATAL_FAILURE(RunTheSession());
  const std::string dir = fs::current_path().string();

  // ---- Markdown, line by line (durations vary: only their form is checked) ----
  json md = Export(taskId_, "markdown");
  ASSERT_TRUE(md.contains("text")) << md.dump();
  EXPECT_EQ(md["file_name"], "t.md");
  // The rejected command counts as a step: approved, rejected, by hand, password, failed.
  EXPECT_EQ(md["total"], 5);
  const std::string text = md["text"];
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  // Step 2 has no folder, status, duration or output because it never ran. From step 3 on the
  // folder is "work", left by the cd of step 1. Step 4 shows a marker where the password was
  // typed.
  std::string expected = "# Runbook: t\n\nTask `" + taskId_ +
                         "`, steps 1–5 of 5.\n"
                         "\n## Step 1\n\n> I will make the folder.\n\n```bash\n" +
                         kMake +
                         "\n```\n\n- Shell: `bash`\n- Host: `bash`\n- Folder: `" + dir +
                         "`\n- How: approved by the user\n- Exit status: 0\n- Duration: N ms\n"
                         "\nOutput (last lines):\n\n```text\nalpha\n```\n"
                         "\n## Step 2\n\n> Now remove it.\n\n```bash\n" +
                         kRemove +
                         "\n```\n\n- Shell: `bash`\n- Host: `bash`\n- How: rejected by the user, not run\n"
                         "\n## Step 3\n\n```bash\n" +
                         kByHand + "\n```\n\n- Shell: `bash`\n- Host: `bash`\n- Folder: `" + dir +
                         "/work`\n- How: run by hand\n- Exit status: 0\n- Duration: N ms\n"
                         "\nOutput (last lines):\n\n```text\na.txt\nb.txt\n```\n"
                         "\n## Step 4\n\n> Checking the password.\n\n```bash\n" +
                         kAskPassword + "\n```\n\n- Shell: `bash`\n- Host: `bash`\n- Folder: `" + dir +
                         "/work`\n- How: run without asking\n- Exit status: 0\n- Duration: N ms\n"
                         "- Typed input: password\n"
                         "\nOutput (last lines):\n\n```text\nPassword:\n(password typed by the user)\nPassword: length 9\n```\n"
                         "\n## Step 5\n\n```bash\n" +
                         kMissing + "\n```\n\n- Shell: `bash`\n- Host: `bash`\n- Folder: `" + dir +
                         "/work`\n- How: run without asking\n- Exit status: 2\n- Duration: N ms\n"
                         "\nOutput (last lines):\n\n```text\nls: cannot access 'missing-file': No such file or "
                         "directory\n```\n";
  // Durations change from run to run, so each one is replaced by "N" before comparing; a duration
  // that isn't a whole number of ms stays as it is and fails.
  auto got = lines(std::regex_replace(text, std::regex("- Duration: [0-9]+ ms"), "- Duration: N ms"));
  auto want = lines(expected);
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i + 1;
  }

  // A range, and the errors of bad ones.
  json part = Export(taskId_, "markdown", "&from=3&to=4");
  // A part keeps the numbers of the full runbook: its title says steps 3 to 4 of 5 and doesn't
  // start again at 1.
  EXPECT_NE(std::string(part.value("text", "")).find("steps 3–4 of 5"), std::string::npos) << part.dump();
  EXPECT_EQ(Export(taskId_, "markdown", "&from=6").value("error", ""), kRunbookRangeText);
  EXPECT_EQ(Export(taskId_, "markdown", "&from=x").value("error", ""), kRunbookRangeText);
  EXPECT_NE(Export(taskId_, "pdf").value("error", ""), "");

  // ---- the script, run by bash in a fresh folder, reproduces the files ----
  json sh = Export(taskId_, "script");
  ASSERT_TRUE(sh.contains("text")) << sh.dump();
  EXPECT_EQ(sh["file_name"], "t.sh");
  const std::string script = sh["text"];
  EXPECT_EQ(script.find(kPassword), std::string::npos);
  // Steps that aren't replayed stay in the script as shell comments, which leaves steps 1, 3 and 4
  // to run.
  EXPECT_NE(script.find("# Step 2: rejected by the user, not run; not replayed:\n#   rm -rf work\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("# Step 5: exited with status 2; not replayed:\n#   ls missing-file\n"), std::string::npos);
  {
    TempDir fresh;
    // The temporary streams close at the end of their statements, so both files are complete on
    // disk before bash reads them.
    std::ofstream(fresh.path() / "runbook.sh") << script;
    std::ofstream(fresh.path() / "typed.txt") << "other\n";
    std::string cmd = "cd " + ShellQuote(fresh.path().string()) + " && RUNBOOK_DIR=" + ShellQuote(fresh.path().string()) +
                      " bash runbook.sh < typed.txt > out.txt 2>&1";
    int status = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(fresh.path() / "out.txt");
    EXPECT_EQ(readFile(fresh.path() / "work/a.txt"), "alpha\n");
    EXPECT_EQ(readFile(fresh.path() / "work/b.txt"), "beta\n");
    EXPECT_EQ(readFile(fresh.path() / "work/len.txt"), "5\n");
    // "other" has 5 characters, so the prompt line ends in "length 5". The listing has no len.txt,
    // since that file is written only by the step after it.
    EXPECT_EQ(readFile(fresh.path() / "out.txt"),
              "alpha\na.txt\nb.txt\nPassword: length 5\nRunbook done: 3 steps ran as recorded.\n");
  }

  // ---- replay into a second local task, asking before each step ----
  std::string local = SecondTask({{"type", "bash"}});
  ASSERT_TRUE(Api("/api/shell/ask-mode", {{"task_id", local}, {"enabled", true}}).value("ok", false));
  json started = Api("/api/runbook/replay/start", {{"task_id", local}, {"markdown", text}});
  ASSERT_TRUE(started.contains("replay")) << started.dump();
  // The first replay can't have ended by now, because it needs an approval for its first step; a
  // second start on the same task is refused.
  EXPECT_EQ(Api("/api/runbook/replay/start", {{"task_id", local}, {"markdown", text}}).value("error", ""),
            kReplayRunningText);
  for (int index : {0, 2, 3, 4}) {  // step 2 was rejected when recorded: skipped
    // Waiting for this very step to ask makes the approval reach the right one. For index 3 the
    // prompt appears only after the approval, hence the typing comes last.
    WaitReplay(local, [&](const json& s) { return StepIs(s, index, "approval"); });
    auto answered = Api("/api/runbook/replay/answer", {{"task_id", local}, {"action", "approve"}});
    ASSERT_FALSE(answered.contains("error")) << answered.dump();
    if (index == 3) TypePassword(local, "abc");
  }
  json done = WaitReplay(local, [](const json& s) { return s["status"] != "running"; });
  // Different output alone doesn't end a replay as diverged: steps 3 and 4 differ below and the
  // whole still counts as done. Step 5 fails with status 2 again, as recorded.
  EXPECT_EQ(done["status"], "done") << done.dump(2);
  const auto& steps = done["steps"];
  EXPECT_EQ(steps[1]["status"], "skipped");
  for (int i : {0, 2, 3, 4}) {
    EXPECT_EQ(steps[i]["status"], "done") << i;
    EXPECT_FALSE(steps[i]["exit_differs"].get<bool>()) << i;
  }
  EXPECT_FALSE(steps[0]["output_differs"].get<bool>());
  // The first task's files are there now: ls shows one more, the password is shorter.
  EXPECT_TRUE(steps[2]["output_differs"].get<bool>());
  EXPECT_NE(steps[2]["diff"].get<std::string>().find("+len.txt"), std::string::npos) << steps[2].dump();
  EXPECT_TRUE(steps[3]["output_differs"].get<bool>());
  EXPECT_NE(steps[3]["diff"].get<std::string>().find("-Password: length 9\n+Password: length 3"), std::string::npos) << steps[3].dump();
  EXPECT_EQ(steps[3]["output"].get<std::string>().find("abc"), std::string::npos);
  // The replayed steps are the second task's own records, in its own runbook.
  json again = Export(local, "markdown");
  // Four and not five, because the skipped step leaves no record in the second task.
  EXPECT_EQ(again["total"], 4) << again.dump();
  EXPECT_NE(again.value("text", "").find("- How: replayed from a runbook"), std::string::npos);

  // ---- replay of the first task's records into an SSH task; one step made to differ ----
  auto sshd = SshdServer::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
    c.sshList = {(*sshd)->RootHost("test host")};
    return {};
  }));
  fs::create_directories(fs::path((*sshd)->Home()) / "work");
  // Makes step 5 succeed on this host: ls finds the file and exits with 0 where 2 was recorded.
  // "mkdir -p" in step 1 accepts the folder that is already there.
  std::ofstream(fs::path((*sshd)->Home()) / "work" / "missing-file") << "now here\n";
  std::string remote = SecondTask({{"type", "ssh"}, {"ssh_index", 0}});
  // The work on the next host goes into the server's own folder, chosen by hand first
  // (the manual command holds the shell from its start, so the replay runs after it).
  ASSERT_FALSE(Api("/api/shell/run", {{"task_id", remote}, {"command", "cd " + ShellQuote((*sshd)->Home())}})
                   .contains("error"));
  EXPECT_TRUE(ReplayState(remote).is_null());
  // Takes the steps from the first task's records instead of from Markdown text. Ask mode was not
  // switched on for this task, so nothing has to be approved, only the password typed.
  started = Api("/api/runbook/replay/start", {{"task_id", remote}, {"source_task_id", taskId_}});
  ASSERT_TRUE(started.contains("replay")) << started.dump();
  TypePassword(remote, kPassword);
  json ssh = WaitReplay(remote, [](const json& s) { return s["status"] != "running"; });
  // The changed exit status is what makes the replay diverge. The same password gives "length 9"
  // again, so step 4 matches its record this time.
  EXPECT_EQ(ssh["status"], "diverged") << ssh.dump(2);
  EXPECT_EQ(ssh["message"], "Step 5 exited with status 0; the recorded status is 2.");
  ASSERT_EQ(ssh["steps"].size(), 5u);
  EXPECT_FALSE(ssh["steps"][0]["exit_differs"].get<bool>());
  EXPECT_FALSE(ssh["steps"][0]["output_differs"].get<bool>());
  EXPECT_EQ(ssh["steps"][1]["status"], "skipped");
  EXPECT_FALSE(ssh["steps"][3]["output_differs"].get<bool>()) << ssh["steps"][3].dump();
  EXPECT_TRUE(ssh["steps"][4]["exit_differs"].get<bool>());
  EXPECT_EQ(ssh["steps"][4]["exit_code"], 0);
  EXPECT_EQ(ssh["steps"][4]["expected_exit"], 2);
  EXPECT_EQ(readFile(fs::path((*sshd)->Home()) / "work" / "b.txt"), "beta\n");
  EXPECT_EQ(Api("/api/runbook/replay/stop", {{"task_id", remote}}).value("error", ""), kNoReplayText);
}

TEST_P(RunbookE2E, StopEndsAReplayAndBadRunbooksAreRefused) {
  json connected = ConnectBash();
  ASSERT_FALSE(connected.contains("error")) << connected.dump();
  // Text without a fenced command block gives no steps to replay.
  EXPECT_EQ(Api("/api/runbook/replay/start", {{"task_id", taskId_}, {"markdown", "no commands"}}).value("error", ""),
            kRunbookParseText);
  // Connecting a shell is not a step, so there is nothing to export yet.
  EXPECT_EQ(Export(taskId_, "markdown").value("error", ""), kRunbookNoStepsText);
  EXPECT_EQ(Api("/api/runbook/replay/start", {{"task_id", NewUUID()}, {"markdown", "```sh\ntrue\n```"}}).value("error", ""),
            "请先连接 Shell");
  // The step names PowerShell while the task is connected to bash, so the replay is refused at the
  // start.
  EXPECT_NE(Api("/api/runbook/replay/start",
                {{"task_id", taskId_}, {"markdown", "## Step 1\n\n```powershell\nGet-Date\n```\n\n- Shell: `powershell`\n"}})
                .value("error", ""),
            "");

  // Bare fenced blocks are enough to make a runbook. The long sleep keeps the first step running
  // while the checks below are made and the replay is stopped.
  json started =
      Api("/api/runbook/replay/start", {{"task_id", taskId_}, {"markdown", "```sh\nsleep 50\n```\n\n```sh\necho never\n```"}});
  ASSERT_TRUE(started.contains("replay")) << started.dump();
  WaitReplay(taskId_, [](const json& s) { return StepIs(s, 0, "running"); });
  // No agent run beside it: its commands and approvals would interleave with the steps.
  EXPECT_EQ(Command("do something else").value("error", ""), "任务执行中，请稍后再试");
  ASSERT_FALSE(Api("/api/runbook/replay/stop", {{"task_id", taskId_}}).contains("error"));
  json stopped = WaitReplay(taskId_, [](const json& s) { return s["status"] != "running"; });
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["steps"][0]["status"], "stopped");
  // The second step never started, yet it ends as stopped too and not as pending.
  EXPECT_EQ(stopped["steps"][1]["status"], "stopped");
  // The shell is free again at once.
  auto ran = Api("/api/shell/run", {{"task_id", taskId_}, {"command", "echo free"}});
  EXPECT_FALSE(ran.contains("error")) << ran.dump();
  WaitEvent("manual_result", 2);  // the stopped step's, then this one's

  // The commands by hand and the replayed steps are the task's command log, not its
  // messages, and they go with the task.
  EXPECT_TRUE(Stored().empty());
  const fs::path log = fs::path("data/runbook/task") / (taskId_ + ".jsonl");
  EXPECT_TRUE(fs::exists(log));
  // The stopped sleep and "echo free"; "echo never" didn't run and left no record.
  EXPECT_EQ(Export(taskId_, "markdown")["total"], 2);
  EXPECT_EQ(Api("/api/task/delete", {{"task_id", taskId_}})["rows_affected"], 1);
  // Means something only together with the earlier check that the log existed: deleting the task
  // removes it.
  EXPECT_FALSE(fs::exists(log));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RunbookE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
