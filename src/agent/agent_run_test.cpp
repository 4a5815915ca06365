// The agent loop through its seam: a scripted chat client, a recording shell and a
// fixed history drive every path of a run without sockets or processes.
#include "agent/agent_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/approval.h"
#include "agent/history.h"
#include "agent/shell_lease.h"
#include "agent/tools.h"
#include "agent/tools/browser_tools.h"
#include "core/config.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One scripted model call: given the run's token (and, for a streamed call, the
// callback), what the client answers.
using Turn = std::function<Result<LLMAnswer>(CancelToken*, const AskStreamCallback*)>;

// `arguments` is the raw JSON text as a model would send it; it is passed on unparsed, so a row
// can hold arguments of the wrong type.
struct CallSpec {
  std::string id, name, arguments;
};

// The answering model is "m-answer" while the runs request "m", so a test can tell which of the
// two names reached a tool or a record. Each call's index is its position in the list.
LLMAnswer response(std::string content, std::vector<CallSpec> calls = {}) {
  LLMAnswer r;
  r.Model = "m-answer";
  r.Message.Role = "assistant";
  r.Message.Content = std::move(content);
  for (size_t i = 0; i < calls.size(); ++i) {
    LLMToolCall c;
    c.ID = calls[i].id;
    c.Type = "function";
    c.Function.Index = static_cast<int64_t>(i);
    c.Function.Name = calls[i].name;
    c.Function.Arguments = calls[i].arguments;
    r.Message.ToolCalls.push_back(std::move(c));
  }
  return r;
}
// An answer without calls, which is what ends a task run normally.
Turn Answer(std::string text) {
  return [text](CancelToken*, const AskStreamCallback*) -> Result<LLMAnswer> { return response(text); };
}
// The answer text is empty, hence the "" expected for the assistant records in the table below.
Turn Calls(std::vector<CallSpec> calls) {
  return [calls](CancelToken*, const AskStreamCallback*) -> Result<LLMAnswer> { return response("", calls); };
}
Turn Failing(std::string text) {
  return [text](CancelToken*, const AskStreamCallback*) -> Result<LLMAnswer> { return Fail(text); };
}
// The user cancels while the call is in flight: the call ends with the token's error.
Turn CancelledWhileWaiting() {
  // Cancel comes first because Err is dereferenced on the next line and needs the token to have
  // fired.
  return [](CancelToken* t, const AskStreamCallback*) -> Result<LLMAnswer> {
    t->Cancel();
    return Fail(*t->Err());
  };
}

// Plays the scripted turns in order, one per call. Ask and Stream share the script and differ only
// in the callback: a turn receives null from Ask, so a turn used for both must test it.
class ScriptedChat final : public ChatClient {
 public:
  void Then(Turn t) { turns_.push_back(std::move(t)); }
  Result<LLMAnswer> Ask(CancelToken* token, const ChatRequest& request) override {
    return next(token, request, nullptr);
  }
  Result<LLMAnswer> Stream(CancelToken* token, const ChatRequest& request,
                                 const AskStreamCallback& onText) override {
    return next(token, request, &onText);
  }
  // The conversations the client was sent, one per call.
  std::vector<std::vector<LLMMessage>> sent;
  // The catalogue of each call, at the same index as `sent`; empty when the request has no tools.
  std::vector<std::vector<nlohmann::json>> tools;

 private:
  Result<LLMAnswer> next(CancelToken* token, const ChatRequest& request, const AskStreamCallback* cb) {
    // Copied at the time of the call, since the run keeps appending to the same vector and a
    // pointer would show only its final state. Recording comes before the turn runs, so failed and
    // cancelled calls are counted too.
    sent.push_back(*request.conversation);
    tools.push_back(request.tools ? *request.tools : std::vector<nlohmann::json>{});
    // A run that asks more often than scripted gets an error answer, which ends it with an error
    // record that the expected kinds then expose.
    if (turns_.empty()) return Fail("no scripted answer left");
    Turn t = std::move(turns_.front());
    turns_.erase(turns_.begin());
    return t(token, cb);
  }
  std::vector<Turn> turns_;
};

// A shell that records the commands it is given and answers each with a transcript of
// its own, or what the test's script says.
class RecordingShell final : public IShell {
 public:
  using Script = std::function<std::optional<RunResult>(const std::string&, const RunObserver*, CancelToken*)>;
  // Returning nullopt leaves the command to the default answer, so a script handles only the
  // commands it cares about.
  Script script;
  std::string type = "bash";

  Status Close() override { return {}; }
  std::string GetName() const override { return type; }
  std::string GetPrompt() const override { return ""; }
  std::string GetType() const override { return type; }
  void Interrupt() override {}
  RunResult Run(const std::string& command, const RunObserver* observer, CancelToken* token) override {
    {
      // The lock covers only the list, not the script: a script may call commands() without
      // deadlocking on this non-recursive mutex.
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    if (script) {
      if (auto r = script(command, observer, token)) return *r;
    }
    // For "echo a" the transcript contains "out of echo a", which lets a test recognise the output
    // of one particular command.
    RunResult r;
    r.exitCode = 0;
    r.transcript = "[Command]: " + command + "\n\nout of " + command + "\n\n[Finished] Exit Code: 0";
    return r;
  }
  Status SubmitStdin(const std::string&, const std::string&, bool) override { return {}; }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;  // guarded by mu_
};

// Gives the same records for whatever task ID it is asked about, so a test sets the history by
// filling `records` before the run.
class FixedHistory final : public HistorySource {
 public:
  std::vector<TaskMessageRecord> records;
  std::vector<TaskMessageRecord> ContextWindow(const std::string&) override { return records; }
};

// One run's world. `onRecord` may act when a record is published (answer an approval,
// cancel): it runs on the run's thread, at that exact point of the run.
struct RunWorld {
  ScriptedChat chat;
  FixedHistory history;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  // Built from `shell`, which must therefore be declared above it: members are initialised in the
  // order of declaration.
  ShellLease lease{shell};
  ApprovalGate gate;
  // Each world has a table of its own, so a row added by one test is not seen by another.
  ToolTable tools = BuildToolTable();
  CancelTokenPtr token = CancelToken::Create();
  std::vector<TaskMessageRecord> records;
  std::function<void(TaskMessageRecord&)> onRecord;
  // False passes a null lease to the run, as for a bot without a shell.
  bool withShell = true;

  // The environment borrows the members by address, which is enough because Run returns only when
  // the input is complete and the world outlives it.
  void Run(InputMessage input) {
    AgentRunEnv env;
    env.projectId = "p";
    env.taskId = "t";
    env.chat = &chat;
    env.history = &history;
    env.shell = withShell ? &lease : nullptr;
    env.approval = &gate;
    env.tools = &tools;
    env.emit = [this](TaskMessageRecord& r) {
      // Stored before the hook acts, so the list keeps the record as published and the hook can
      // already count on it being there.
      records.push_back(r);
      if (onRecord) onRecord(r);
    };
    env.token = token.get();
    env.systemText = [](bool ask) { return std::string(ask ? "ASK SYSTEM" : "TASK SYSTEM"); };
    // With the default MaxSteps of 0 this gives a limit of 100, far above the length of the
    // scripts; a test of the limit passes its own value.
    env.configuredMaxSteps = 0;
    AgentRun(std::move(env)).Run(input);
  }
  void Run(int64_t maxSteps = 0) {
    InputMessage in;
    in.ProviderID = "p1";
    in.Model = "m";
    in.Mode = InputMode::kTask;
    in.MaxSteps = maxSteps;
    Run(std::move(in));
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.MsgType);
    return out;
  }
};

class AgentRunTest : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test. AgentRunPaths is a suite of its own, so the
  // directory is made and the configuration loaded again for it.
  static void SetUpTestSuite() {
    // Model capability look-ups remember new model names in a models.json of their own.
    configDir_ = std::make_unique<qmt::testing::TempDir>();
    ASSERT_TRUE(InitConfig(configDir_->path()));
  }
  static void TearDownTestSuite() { configDir_.reset(); }
  static inline std::unique_ptr<qmt::testing::TempDir> configDir_;
};

// One row of the table. The number of turns is also the number of model calls the run must make,
// and maxSteps 0 means the limit of 100 described at RunWorld.
struct LoopCase {
  std::string name;
  std::vector<Turn> turns;
  int64_t maxSteps;
  std::vector<std::string> kinds;     // the kinds published, in order
  std::vector<std::string> contents;  // the start of each record's content
  std::vector<std::string> commands;  // what the shell was given
};

class AgentRunPaths : public AgentRunTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(AgentRunPaths, PublishesEachStepAndRunsTheCallsInOrder) {
  const LoopCase& c = GetParam();
  RunWorld w;
  // A tool that fails without content, and one that shows the arguments it was given
  // after the shell's path rewriting.
  w.tools.Add("fails", ToolArgs::Raw,
              [](const ToolContext&, std::string_view) { return ToolOutcome::Failure(Error("disk full")); });
  // "lost" ends with an error and an empty transcript; the other commands get the default answer.
  w.shell->script = [](const std::string& command, const RunObserver*, CancelToken*) -> std::optional<RunResult> {
    RunResult r;
    if (command == "lost") {
      r.error = Error("终端输出读取已断开");
      return r;
    }
    return std::nullopt;
  };
  // Copied, because the parameter is const and playing a turn consumes it.
  for (const auto& t : c.turns) w.chat.Then(t);
  w.Run(c.maxSteps);

  // Fatal on a mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(w.kinds(), c.kinds);
  ASSERT_EQ(c.contents.size(), w.records.size());
  for (size_t i = 0; i < w.records.size(); ++i) {
    // Only the beginning is compared, so a row can leave out the variable part of a message, such
    // as a parser's own text. An expected "" matches any content.
    EXPECT_THAT(w.records[i].Content, StartsWith(c.contents[i])) << "record " << i;
    // Only the last record of the input ends it.
    EXPECT_EQ(w.records[i].Done, i + 1 == w.records.size()) << "record " << i;
  }
  // Compared whole and in order: a command that ran twice, or one that should not have run, fails
  // the row.
  EXPECT_EQ(w.shell->commands(), c.commands);
  // Each scripted turn was used and no further call was made.
  EXPECT_EQ(w.chat.sent.size(), c.turns.size());
}

const std::string kCmdA = R"({"command":"echo a"})";
const std::string kCmdB = R"({"command":"echo b"})";

// The rows differ in where a failure ends up. An unknown tool or bad arguments yield text, so they
// are command results, and the model is asked again. A handler that fails without text gives an
// error record that quotes the call, and the run still goes on. A model error ends the run.
// run_command turns a lost terminal into text of its own, so that row expects a command result,
// while "{}" reaches the shell as an empty command.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentRunPaths,
    ::testing::Values(
        LoopCase{"answer_without_tools", {Answer("done")}, 0, {"result"}, {"done"}, {}},
        LoopCase{"calls_answered_in_order",
                 {Calls({{"c1", "run_command", kCmdA}, {"c2", "run_command", kCmdB}}), Answer("ok")},
                 0,
                 {"assistant", "command_result", "command_result", "result"},
                 {"", "[Command]: echo a", "[Command]: echo b", "ok"},
                 {"echo a", "echo b"}},
        LoopCase{"step_limit_one_runs_nothing",
                 {Calls({{"c1", "run_command", kCmdA}})},
                 1,
                 {"error"},
                 {"已达到最大步数限制"},
                 {}},
        LoopCase{"unknown_tool_is_its_result",
                 {Calls({{"c1", "nope", "{}"}}), Answer("ok")},
                 0,
                 {"assistant", "command_result", "result"},
                 {"", "未知的工具调用: nope", "ok"},
                 {}},
        LoopCase{"bad_arguments_are_their_result",
                 {Calls({{"c1", "run_command", R"({"command":5})"}}), Answer("ok")},
                 0,
                 {"assistant", "command_result", "result"},
                 {"", "解析 run_command 参数 command 失败: ", "ok"},
                 {}},
        LoopCase{"missing_command_is_the_empty_command",
                 {Calls({{"c1", "run_command", "{}"}}), Answer("ok")},
                 0,
                 {"assistant", "command_result", "result"},
                 {"", "[Command]: ", "ok"},
                 {""}},
        LoopCase{"model_error_ends_the_run",
                 {Failing("OpenAI 兼容 API HTTP 500: boom")},
                 0,
                 {"error"},
                 {"OpenAI 兼容 API HTTP 500: boom"},
                 {}},
        LoopCase{"tool_failure_without_content_is_an_error_record",
                 {Calls({{"c1", "fails", R"({"a":1})"}}), Answer("ok")},
                 0,
                 {"assistant", "error", "result"},
                 {"", R"(调用: {"index":0,"name":"fails","arguments":{"a":1}}, 错误: disk full)", "ok"},
                 {}},
        LoopCase{"command_error_with_empty_transcript",
                 {Calls({{"c1", "run_command", R"({"command":"lost"})"}}), Answer("ok")},
                 0,
                 {"assistant", "command_result", "result"},
                 {"", "执行命令出错: lost\n错误信息: 终端输出读取已断开", "ok"},
                 {"lost"}}),
    [](const auto& info) { return info.param.name; });

// The second request must hold five entries: system, the earlier user message, the assistant with
// its two calls, then one tool entry for each call. The unknown tool is included to show that a
// call which cannot run is answered too.
TEST_F(AgentRunTest, ToolResultsGoBackToTheModelPairedWithTheirCalls) {
  RunWorld w;
  TaskMessageRecord earlier;
  earlier.ID = 1;
  earlier.MsgType = std::string(MsgType::kUser);
  earlier.Content = "list things";
  // Stands for the stored task history; the user's message reaches the model from here, as the run
  // does not add the input's own text.
  w.history.records = {earlier};
  w.chat.Then(Calls({{"c1", "run_command", kCmdA}, {"c2", "nope", "{}"}}));
  w.chat.Then(Answer("ok"));
  w.Run();
  ASSERT_EQ(w.chat.sent.size(), 2u);
  const auto& first = w.chat.sent[0];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Role, "system");
  EXPECT_EQ(first[0].Content, "TASK SYSTEM");
  EXPECT_EQ(first[1].Content, "list things");
  // run_command, calculate, the six file tools, then the browser tools
  ASSERT_EQ(w.chat.tools[0].size(), 8u + BrowserToolEntries(false).size());
  EXPECT_EQ(w.chat.tools[0][0]["function"]["name"], "run_command");
  const auto& second = w.chat.sent[1];
  ASSERT_EQ(second.size(), 5u);
  // The assistant entry has to come before its results, and the results follow in the order of the
  // calls, matched by ID.
  EXPECT_EQ(second[2].Role, "assistant");
  ASSERT_EQ(second[2].ToolCalls.size(), 2u);
  EXPECT_EQ(second[3].ToolCallID, "c1");
  EXPECT_THAT(second[3].Content, HasSubstr("out of echo a"));
  EXPECT_EQ(second[4].ToolCallID, "c2");
  EXPECT_EQ(second[4].Content, "未知的工具调用: nope");
}

// With a cmd shell the rewriting learns the directory by running "cd". The scripted transcript
// names C:\work, so "notes.txt" becomes C:\work\notes.txt, with its backslashes doubled in the
// JSON text.
TEST_F(AgentRunTest, ShellPathRowsGetTheirArgumentsRewrittenFirst) {
  RunWorld w;
  w.shell->type = "cmd";
  w.shell->script = [](const std::string& command, const RunObserver*, CancelToken*) -> std::optional<RunResult> {
    if (command != "cd") return std::nullopt;
    RunResult r;
    r.exitCode = 0;
    r.transcript = "[Command]: cd\n\nC:\\work\n\n[Finished] Exit Code: 0";
    return r;
  };
  std::string seen;
  // The handler runs nothing in the shell, so the single "cd" expected below can come only from
  // the rewriting. It also checks that the context carries the call's ID and the answering model.
  w.tools.Add("peek", ToolArgs::ShellPaths, [&](const ToolContext& ctx, std::string_view args) {
    EXPECT_EQ(ctx.callId, "c1");
    EXPECT_EQ(ctx.model, "m-answer");
    seen = std::string(args);
    return ToolOutcome::Text("looked");
  });
  w.chat.Then(Calls({{"c1", "peek", R"({"path":"notes.txt"})"}}));
  w.chat.Then(Answer("ok"));
  w.Run();
  EXPECT_EQ(seen, R"({"path":"C:\\work\\notes.txt"})");
  EXPECT_EQ(w.shell->commands(), std::vector<std::string>{"cd"});
  // Record 0 is the assistant's; the tool's result follows it.
  EXPECT_EQ(w.records[1].Content, "looked");
}

// The scripted answer stays unused: an empty `sent` shows that the run stopped before it reached
// the model.
TEST_F(AgentRunTest, TaskModeWithoutShellAsksNothing) {
  RunWorld w;
  w.withShell = false;
  w.chat.Then(Answer("never"));
  w.Run();
  EXPECT_EQ(w.kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(w.records[0].Content, "请先连接 Shell 再使用任务模式");
  EXPECT_TRUE(w.chat.sent.empty());
}

// ---- cancellation at each point ----------------------------------------------------

TEST_F(AgentRunTest, CancelledBeforeTheModelCall) {
  RunWorld w;
  // Fired before the run starts, so the check at the top of the first step ends it and nothing is
  // sent.
  w.token->Cancel();
  w.chat.Then(Answer("never"));
  w.Run();
  EXPECT_EQ(w.kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(w.records[0].Content, "任务已由用户终止");
  EXPECT_TRUE(w.chat.sent.empty());
}

TEST_F(AgentRunTest, CancelledDuringTheModelCall) {
  RunWorld w;
  // The token fires inside the call, after the check at the top of the step has passed, so this
  // covers the handling of a failed answer.
  w.chat.Then(CancelledWhileWaiting());
  w.Run();
  EXPECT_EQ(w.kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(w.records[0].Content, "任务已由用户终止");
}

// The first command keeps its real result. The second was running when the cancel came, so its
// outcome is dropped and it is reported as stopped together with the third, which never reaches
// the shell. The final record follows, and the model is not asked again.
TEST_F(AgentRunTest, CancelledDuringTheSecondOfThreeCommands) {
  RunWorld w;
  w.shell->script = [&](const std::string& command, const RunObserver*, CancelToken* token) -> std::optional<RunResult> {
    if (command != "second") return std::nullopt;
    EXPECT_EQ(token, w.token.get());  // the command runs under the run's token
    token->Cancel();                  // the user cancels while it runs
    RunResult r;
    r.error = Error::Cancelled("命令已取消：second");
    return r;
  };
  w.chat.Then(Calls({{"c1", "run_command", R"({"command":"first"})"},
                     {"c2", "run_command", R"({"command":"second"})"},
                     {"c3", "run_command", R"({"command":"third"})"}}));
  w.chat.Then(Answer("never"));
  w.Run();
  EXPECT_EQ(w.kinds(),
            (std::vector<std::string>{"assistant", "command_result", "command_result", "command_result", "error"}));
  EXPECT_THAT(w.records[1].Content, HasSubstr("out of first"));
  // Records 2 and 3 belong to c2 and c3; the IDs show that each stopped record names its own call.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(w.records[i].Content, "任务已由用户终止，该工具未执行。");
    EXPECT_EQ(w.records[i].AiMeta->ToolCallID, i == 2 ? "c2" : "c3");
  }
  EXPECT_EQ(w.records[4].Content, "任务已由用户终止");
  EXPECT_EQ(w.shell->commands(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(w.chat.sent.size(), 1u);
}

// The hook runs on the run's thread while the approval request is being published, so the token
// has already fired when the wait for an answer would begin. Neither command may run, yet both
// calls get a stopped record.
TEST_F(AgentRunTest, CancelledWhileWaitingForApprovalRunsNothing) {
  RunWorld w;
  w.gate.SetAskBeforeRun(true);
  w.onRecord = [&](TaskMessageRecord& r) {
    if (r.MsgType == MsgType::kApprovalRequired) w.token->Cancel();
  };
  w.chat.Then(Calls({{"c1", "run_command", kCmdA}, {"c2", "run_command", kCmdB}}));
  w.Run();
  EXPECT_EQ(w.kinds(), (std::vector<std::string>{"assistant", "approval_required", "command_result", "command_result",
                                                 "error"}));
  EXPECT_EQ(w.records[2].Content, "任务已由用户终止，该工具未执行。");
  EXPECT_EQ(w.records[4].Content, "任务已由用户终止");
  EXPECT_TRUE(w.shell->commands().empty());
  // The wait is over: a late answer finds nothing pending.
  auto late = w.gate.Submit({w.records[1].AiMeta->ApprovalID, ApprovalAction::kApprove, ""});
  EXPECT_EQ(late.error().message(), "当前没有待确认的命令");
}

// The user ends the task at the first approval. That call and the two after it each get a result
// telling the model so, and the run makes one more model call for the closing answer.
TEST_F(AgentRunTest, SoftTerminationSkipsTheRestAndAsksForASummary) {
  RunWorld w;
  w.gate.SetAskBeforeRun(true);
  w.onRecord = [&](TaskMessageRecord& r) {
    if (r.MsgType == MsgType::kApprovalRequired) {
      // Submitted from inside emit, before the run can wait. This works only if the request is
      // already pending when its record is published. The blanks around the note are trimmed in
      // the records below.
      ASSERT_TRUE(w.gate.Submit({r.AiMeta->ApprovalID, ApprovalAction::kTerminate, " enough "}));
    }
  };
  w.chat.Then(Calls({{"c1", "run_command", kCmdA}, {"c2", "run_command", kCmdB}, {"c3", "calc", "{}"}}));
  w.chat.Then(Answer("summary"));
  w.Run();
  EXPECT_EQ(w.kinds(), (std::vector<std::string>{"assistant", "approval_required", "user", "command_result",
                                                 "command_result", "command_result", "result"}));
  EXPECT_EQ(w.records[2].Content, "【命令确认-终止】\n命令: echo a\n补充说明: enough");
  EXPECT_THAT(w.records[3].Content, StartsWith("[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止）"));
  EXPECT_THAT(w.records[3].Content, HasSubstr("用户说明: enough"));
  EXPECT_EQ(w.records[4].Content, "[USER_SOFT_TERMINATE]\n用户已终止任务，工具 run_command 已跳过未执行。");
  // The skip is decided before the tool table is searched, so the third call gets the skip text
  // whatever its name.
  EXPECT_EQ(w.records[5].Content, "[USER_SOFT_TERMINATE]\n用户已终止任务，工具 calc 已跳过未执行。");
  EXPECT_TRUE(w.shell->commands().empty());
  ASSERT_EQ(w.chat.sent.size(), 2u);
  // The model must see the same text as the record, and the last skipped call must be the last
  // entry before it is asked again.
  EXPECT_EQ(w.chat.sent[1].back().Content, w.records[5].Content);
}

// A rejection concerns one call only: the user's note is published as a user record, the denial
// becomes the call's result, and the model is asked again as after any other tool.
TEST_F(AgentRunTest, RejectionWithNoteIsTheResultAndTheRunGoesOn) {
  RunWorld w;
  w.gate.SetAskBeforeRun(true);
  w.onRecord = [&](TaskMessageRecord& r) {
    if (r.MsgType == MsgType::kApprovalRequired) {
      ASSERT_TRUE(w.gate.Submit({r.AiMeta->ApprovalID, ApprovalAction::kReject, "not now"}));
    }
  };
  w.chat.Then(Calls({{"c1", "run_command", kCmdA}}));
  w.chat.Then(Answer("fine"));
  w.Run();
  EXPECT_EQ(w.kinds(),
            (std::vector<std::string>{"assistant", "approval_required", "user", "command_result", "result"}));
  EXPECT_EQ(w.records[3].Content,
            "[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: echo a\n用户说明: not now\n"
            "请根据用户说明调整方案，勿重复执行相同命令。");
  EXPECT_TRUE(w.shell->commands().empty());
}

// ---- ask mode ----------------------------------------------------------------------

TEST_F(AgentRunTest, AskModeStreamsTransientRecordsThenTheStoredAnswer) {
  RunWorld w;
  // The callback receives the whole text so far, not the new piece: "Hel" is followed by "Hello".
  // Each callback is expected to give one transient record.
  w.chat.Then([](CancelToken*, const AskStreamCallback* cb) -> Result<LLMAnswer> {
    (*cb)("", "hmm", "m");
    (*cb)("Hel", "hmm", "m");
    (*cb)("Hello", "hmm", "m-2");
    LLMAnswer r = response("Hello");
    r.Message.Thinking = "hmm";
    r.Model = "m-2";
    r.PromptEvalCount = 7;
    return r;
  });
  InputMessage in;
  in.Model = "m";
  in.Mode = InputMode::kAsk;
  in.EnableWebSearch = true;
  w.Run(in);
  EXPECT_EQ(w.kinds(), (std::vector<std::string>{"result", "result", "result", "result"}));
  // The transient records are marked as streaming and not to be stored; only the fourth, with Done
  // set, is meant to be kept.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.records[i].SkipPersist);
    EXPECT_TRUE(w.records[i].AiMeta->Streaming);
  }
  // The model name follows the callback, which changed from "m" to "m-2" at the third piece.
  EXPECT_EQ(w.records[2].AiMeta->Model, "m-2");
  const auto& done = w.records[3];
  EXPECT_TRUE(done.Done);
  EXPECT_FALSE(done.SkipPersist);
  EXPECT_EQ(done.Content, "Hello");
  EXPECT_EQ(done.AiMeta->Thinking, "hmm");
  EXPECT_EQ(done.AiMeta->PromptEvalCount, 7);
  // Ask mode offers no tools and gets the web-search note after the ask system text.
  ASSERT_EQ(w.chat.sent.size(), 1u);
  EXPECT_TRUE(w.chat.tools[0].empty());
  EXPECT_THAT(w.chat.sent[0][0].Content, StartsWith("ASK SYSTEM\n\n【联网】"));
}

// What was streamed before the cancel stays published as a transient record, but the run closes
// with the cancellation text and not with the partial answer.
TEST_F(AgentRunTest, AskModeCancelledWhileStreaming) {
  RunWorld w;
  w.chat.Then([](CancelToken* t, const AskStreamCallback* cb) -> Result<LLMAnswer> {
    (*cb)("part", "", "m");
    t->Cancel();
    return Fail(*t->Err());
  });
  InputMessage in;
  in.Model = "m";
  in.Mode = InputMode::kAsk;
  w.Run(in);
  EXPECT_EQ(w.kinds(), (std::vector<std::string>{"result", "error"}));
  EXPECT_EQ(w.records[1].Content, "任务已由用户终止");
  EXPECT_TRUE(w.records[1].Done);
}

// ---- durations -------------------------------------------------------------------

// The answer records carry how long the model took. The scripted model holds each call
// for a known time; the records must account for at least that, and in a stream the
// generation time (from the first piece) must leave out the wait before it.
TEST_F(AgentRunTest, AnswersCarryTheDurationOfTheModelCall) {
  using namespace std::chrono_literals;
  constexpr auto kHeld = 30ms;
  // Wraps a turn in two waits with one streamed piece between them. In task mode there is no
  // callback, so only the waits matter.
  auto held = [](Turn turn, std::chrono::milliseconds before, std::chrono::milliseconds after) -> Turn {
    return [=](CancelToken* t, const AskStreamCallback* cb) -> Result<LLMAnswer> {
      std::this_thread::sleep_for(before);
      if (cb) (*cb)("Hi", "", "m");
      std::this_thread::sleep_for(after);
      return turn(t, cb);
    };
  };
  // sleep_for waits at least the time given, so lower bounds hold on a slow machine as well; no
  // test here sets a fixed upper bound.
  const auto atLeast = [](int64_t ns, std::chrono::milliseconds d) {
    return ns >= std::chrono::nanoseconds(d).count();
  };

  RunWorld task;
  task.chat.Then(held(Calls({{"c1", "run_command", kCmdA}}), 0ms, kHeld));
  task.chat.Then(held(Answer("done"), 0ms, kHeld));
  task.Run();
  ASSERT_EQ(task.kinds(), (std::vector<std::string>{"assistant", "command_result", "result"}));
  // Records 0 and 2 come from the model; record 1 is the tool's result and has no model call to
  // time.
  for (int i : {0, 2}) {
    const AiMeta& m = *task.records[i].AiMeta;
    EXPECT_TRUE(atLeast(m.TotalDuration, kHeld)) << i << ": " << m.TotalDuration;
    // An answer that arrives in one piece has no separate generation time, so both durations are
    // the whole call.
    EXPECT_EQ(m.EvalDuration, m.TotalDuration) << i;
  }

  RunWorld ask;
  // The first piece comes after 30 ms and the answer ends at least 30 ms later, so the total is at
  // least 60 ms and the generation time at least 30 ms.
  ask.chat.Then(held(Answer("Hi"), kHeld, kHeld));
  InputMessage in;
  in.Model = "m";
  in.Mode = InputMode::kAsk;
  ask.Run(in);
  ASSERT_EQ(ask.kinds(), (std::vector<std::string>{"result", "result"}));
  const AiMeta& m = *ask.records[1].AiMeta;
  EXPECT_TRUE(atLeast(m.TotalDuration, 2 * kHeld)) << m.TotalDuration;
  EXPECT_TRUE(atLeast(m.EvalDuration, kHeld)) << m.EvalDuration;
  // Relates the two measured values, so it holds however long the waits really took: with a total
  // of 65 ms, the generation time may be at most 35 ms.
  EXPECT_LE(m.EvalDuration, m.TotalDuration - std::chrono::nanoseconds(kHeld).count());
}

}  // namespace
}  // namespace qmt
