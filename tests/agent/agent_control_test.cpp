// Approvals, keyboard input, cancellation, the step limit, manual commands, closing,
// storage failures and an SSH session, through the real API and push channel.
#include <gtest/gtest.h>
#include <fstream>
#include <thread>

#include "agent/history.h"
#include "agent/tools/browser_tools.h"
#include "agent_harness.h"
#include "support/sshd_server.h"

namespace qmt::testing {
namespace {

class AgentControlE2E : public AgentE2E {};

std::vector<std::string> toolContents(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.value("role", "") == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

json lastOf(const std::vector<json>& events, const std::string& kind) {
  json found;
  for (const auto& e : events) {
    if (e.value("msg_type", "") == kind) found = e;
  }
  return found;
}

bool historyComplete(const std::string& taskId) {
  auto h = sanitizeToolMessagesForAPI(loadTaskHistory(taskId));
  for (const auto& e : h) {
    if (e.Content == kMissingToolResultText) return false;
  }
  return true;
}

TEST_P(AgentControlE2E, FailingCommandCarriesItsExitCode) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"j({"command":"(exit 3)"})j"}}));
  fake_->OnChat(fake::ChatAnswer("it failed"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("fail please"), json::object());
  ASSERT_TRUE(push_->WaitDone());
  std::string transcript = lastOf(push_->Events(), "command_result")["content"];
  EXPECT_NE(transcript.find("Exit Code: 3"), std::string::npos) << transcript;
}

TEST_P(AgentControlE2E, ApprovalRejectApproveTerminate) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"echo one"})"}}));
  fake_->OnChat(fake::ToolCallAnswer({{"c2", "run_command", R"({"command":"echo two"})"}}));
  fake_->OnChat(fake::ToolCallAnswer({{"c3", "run_command", R"({"command":"echo three"})"},
                                      {"c4", "run_command", R"({"command":"echo four"})"}}));
  fake_->OnChat(fake::ChatAnswer("summary"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  EXPECT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}),
            json({{"ok", true}, {"enabled", true}}));
  EXPECT_EQ(Api("/api/shell/ask-mode", {{"task_id", "nope"}, {"enabled", true}}).value("error", ""),
            "会话不存在:nope");
  ASSERT_EQ(Command("do things"), json::object());

  auto approvalOf = [&](size_t n) {
    EXPECT_TRUE(push_->WaitKind("approval_required", n)) << json(push_->Events()).dump();
    return lastOf(push_->Events(), "approval_required");
  };
  auto answer = [&](const json& approval, const std::string& action, const std::string& note) {
    return Api("/api/shell/approval", {{"task_id", taskId_},
                                       {"approval_id", approval["ai_meta"]["approval_id"]},
                                       {"action", action},
                                       {"note", note}});
  };

  json a1 = approvalOf(1);
  EXPECT_EQ(a1["content"], "echo one");
  EXPECT_EQ(a1["ai_meta"]["tool_call_id"], "c1");
  EXPECT_EQ(Api("/api/shell/approval",
                {{"task_id", taskId_}, {"approval_id", a1["ai_meta"]["approval_id"]}, {"action", "approved"}})
                .value("error", ""),
            "action 必须为 approve、reject 或 terminate");
  EXPECT_EQ(Api("/api/shell/approval", {{"task_id", taskId_}, {"approval_id", "stale"}, {"action", "approve"}})
                .value("error", ""),
            "审批 ID 不匹配");
  // Another task's session cannot answer it.
  EXPECT_EQ(Api("/api/shell/approval",
                {{"task_id", "other-task"}, {"approval_id", a1["ai_meta"]["approval_id"]}, {"action", "approve"}})
                .value("error", ""),
            "会话不存在");
  EXPECT_EQ(answer(a1, "reject", "not now"), json({{"ok", true}}));

  json a2 = approvalOf(2);
  EXPECT_EQ(a2["content"], "echo two");
  EXPECT_EQ(answer(a2, "approve", ""), json({{"ok", true}}));
  // An answered approval is never taken twice. A second answer meets the first one
  // still queued ("busy") until the run takes it; from then on nothing is pending, or
  // already the next approval, whose id differs.
  std::string again = answer(a2, "approve", "").value("error", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (again == "审批通道繁忙" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = answer(a2, "approve", "").value("error", "");
  }
  EXPECT_TRUE(again == "当前没有待确认的命令" || again == "审批 ID 不匹配") << again;

  json a3 = approvalOf(3);
  EXPECT_EQ(a3["content"], "echo three");
  EXPECT_EQ(answer(a3, "terminate", "stop here"), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto denied = toolContents(RequestMessages(1));
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0],
            "[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: echo one\n用户说明: not now\n"
            "请根据用户说明调整方案，勿重复执行相同命令。");
  auto ran = toolContents(RequestMessages(2));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_NE(ran[1].find("two"), std::string::npos);
  auto last = toolContents(RequestMessages(3));
  ASSERT_EQ(last.size(), 4u);
  EXPECT_TRUE(last[2].starts_with("[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止）")) << last[2];
  EXPECT_NE(last[2].find("用户说明: stop here"), std::string::npos);
  EXPECT_EQ(last[3], "[USER_SOFT_TERMINATE]\n用户已终止任务，工具 run_command 已跳过未执行。");
  EXPECT_EQ(fake_->RequestCount(), 4u);
  // Each of those records says how its call ended, for the page to show without
  // reading the text.
  std::vector<std::string> outcomes;
  for (const auto& e : push_->Events()) {
    if (e.contains("ai_meta") && e["ai_meta"].is_object() && e["ai_meta"].contains("outcome")) {
      outcomes.push_back(e["ai_meta"]["outcome"]);
    }
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"approval_note", "rejected", "approved", "approval_note", "terminated", "skipped"}));
  // The approved command's stored result keeps its answer: after a reload no record of
  // the request is left to tell it.
  size_t approvedStored = 0;
  for (const auto& r : Stored()) {
    if (r.MsgType == "command_result" && r.AiMeta && r.AiMeta->Outcome == "approved") {
      ++approvedStored;
      EXPECT_EQ(r.AiMeta->ToolCallID, "c2");
    }
  }
  EXPECT_EQ(approvedStored, 1u);

  // The notes were stored between the calls and their results; the rebuilt history
  // still holds the real results (no placeholders) and the notes after them.
  auto notes = 0;
  for (const auto& r : Stored()) notes += r.MsgType == "user" && r.Content.starts_with("【命令确认-");
  EXPECT_EQ(notes, 2);
  EXPECT_TRUE(historyComplete(taskId_));
}

TEST_P(AgentControlE2E, OutputGrowsWhileTheCommandRunsAndReadsAsPrinted) {
  fake_->OnChat(fake::ToolCallAnswer(
      {{"c1", "run_command", R"({"command":"for i in 1 2 3; do echo step $i; sleep 0.7; done"})"}}));
  fake_->OnChat(fake::ChatAnswer("counted"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("count"), json::object());
  // Before the command ends, its output so far arrives for its call.
  ASSERT_TRUE(push_->WaitFor([](const std::vector<json>& ev) {
    for (const auto& e : ev) {
      if (e.value("msg_type", "") == "command_result") return true;
      if (e.value("msg_type", "") == "command_output" &&
          e["content"].get<std::string>().find("step 2") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << json(push_->Events()).dump();
  json progress = lastOf(push_->Events(), "command_output");
  ASSERT_TRUE(progress.is_object()) << "the result came before any output";
  EXPECT_EQ(progress["ai_meta"]["tool_call_id"], "c1");
  EXPECT_EQ(progress["content"].get<std::string>().find("step 3"), std::string::npos);
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  std::string transcript = lastOf(push_->Events(), "command_result")["content"];
  EXPECT_NE(transcript.find("\n\nstep 1\nstep 2\nstep 3\n\n[Finished] Exit Code: 0"), std::string::npos) << transcript;
  // Progress is never stored.
  for (const auto& r : Stored()) EXPECT_NE(r.MsgType, "command_output");
}

TEST_P(AgentControlE2E, TheApprovedTextIsTheTextThatRuns) {
  // Preparation rewrites sudo (dropped as root, made non-interactive otherwise) and git
  // (no pager, no prompt): the approval shows the rewritten text, and the card shows it.
  const std::string raw = "sudo -k 2>/dev/null; git --version";
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", json({{"command", raw}}).dump()}}));
  fake_->OnChat(fake::ChatAnswer("ran"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}).value("ok", false), true);
  ASSERT_EQ(Command("version please"), json::object());
  ASSERT_TRUE(push_->WaitKind("approval_required")) << json(push_->Events()).dump();
  json approval = lastOf(push_->Events(), "approval_required");
  const std::string shown = approval["content"];
  EXPECT_NE(shown, raw);
  EXPECT_EQ(approval["ai_meta"]["pending_command"], shown);
  ASSERT_EQ(Api("/api/shell/approval",
                {{"task_id", taskId_}, {"approval_id", approval["ai_meta"]["approval_id"]}, {"action", "approve"}}),
            json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  std::string transcript = lastOf(push_->Events(), "command_result")["content"];
  EXPECT_TRUE(transcript.starts_with("[Command]: " + shown + "\n")) << transcript;
}

TEST_P(AgentControlE2E, RunStateIsReadBackAndQueuedInputsWithdrawn) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"read -r -p 'name? ' x; echo got-$x"})"}}));
  fake_->OnChat(fake::ChatAnswer("first done"));
  fake_->OnChat(fake::ChatAnswer("kept done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}).value("ok", false), true);
  auto state = [&] { return Api("/api/shell/state?task_id=" + taskId_, json::object(), "GET"); };
  const json idle{{"running", false}, {"approval", nullptr}, {"waiting", nullptr}, {"elicitation", nullptr}, {"queued", json::array()}};
  EXPECT_EQ(state(), idle);
  EXPECT_EQ(Api("/api/shell/state?task_id=no-such-task", json::object(), "GET"), idle);

  ASSERT_EQ(Command("first"), json::object());
  ASSERT_TRUE(push_->WaitKind("approval_required")) << json(push_->Events()).dump();
  auto queue = [&](const std::string& text) {
    return Api("/api/shell/command",
               {{"command", text}, {"provider_id", "p1"}, {"model", "fake-model"}, {"task_id", taskId_}, {"mode", "task"}})
        .value("input_id", "");
  };
  std::string dropped = queue("dropped"), kept = queue("kept");
  ASSERT_FALSE(dropped.empty());

  json pending = state();
  EXPECT_EQ(pending["running"], true);
  EXPECT_EQ(pending["approval"]["content"], "read -r -p 'name? ' x; echo got-$x");
  EXPECT_EQ(pending["approval"]["ai_meta"]["approval_id"], lastOf(push_->Events(), "approval_required")["ai_meta"]["approval_id"]);
  EXPECT_EQ(pending["waiting"], nullptr);
  ASSERT_EQ(pending["queued"].size(), 2u) << pending.dump();
  EXPECT_EQ(pending["queued"][0]["input_id"], dropped);
  EXPECT_EQ(pending["queued"][0]["content"], "dropped");
  EXPECT_EQ(pending["queued"][1]["content"], "kept");
  EXPECT_TRUE(pending["queued"][1]["created_at"].is_string());

  auto withdraw = [&](const std::string& id, const std::string& task) {
    return Api("/api/shell/queue/withdraw", {{"task_id", task}, {"input_id", id}});
  };
  EXPECT_EQ(withdraw(dropped, taskId_), json({{"ok", true}}));
  EXPECT_EQ(withdraw(dropped, taskId_).value("error", ""), "该输入不在队列中");
  EXPECT_EQ(withdraw(kept, "other-task").value("error", ""), "会话不存在");
  EXPECT_TRUE(withdraw("", taskId_).value("error", "").starts_with("参数错误: "));
  ASSERT_EQ(state()["queued"].size(), 1u);

  // Once answered, the approval is no longer offered, even while its command runs.
  json approval = state()["approval"];
  ASSERT_EQ(Api("/api/shell/approval",
                {{"task_id", taskId_}, {"approval_id", approval["ai_meta"]["approval_id"]}, {"action", "approve"}}),
            json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  json waiting = state();
  EXPECT_EQ(waiting["approval"], nullptr);
  ASSERT_TRUE(waiting["waiting"].is_object()) << waiting.dump();
  std::string interactiveId = waiting["waiting"]["ai_meta"]["interactive_id"];
  EXPECT_EQ(interactiveId, lastOf(push_->Events(), "shell_waiting")["ai_meta"]["interactive_id"]);
  ASSERT_EQ(Api("/api/shell/stdin", {{"task_id", taskId_}, {"interactive_id", interactiveId}, {"line", "bob"}}),
            json({{"ok", true}}));
  EXPECT_EQ(state()["waiting"], nullptr);

  // The kept input runs after the first; the withdrawn one never does.
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();
  // The input thread ends the run just after its last record went out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json after = state();
  while (after != idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = state();
  }
  EXPECT_EQ(after, idle);
  EXPECT_EQ(fake_->RequestCount(), 3u);
  int inputs = 0;
  for (const auto& r : Stored()) inputs += r.MsgType == "user" && (r.Content == "kept" || r.Content == "dropped");
  EXPECT_EQ(inputs, 1);
  EXPECT_NE(lastOf(push_->Events(), "command_result")["content"].get<std::string>().find("got-bob"), std::string::npos);
}

TEST_P(AgentControlE2E, CancelDuringModelCallAndDuringCommand) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}).value("error", ""), "当前没有可终止的任务");

  fake_->OnChat(fake::Hold());
  ASSERT_EQ(Command("slow model"), json::object());
  ASSERT_TRUE(fake_->WaitForRequests(1));
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(30)));
  EXPECT_EQ(push_->Events().back()["content"], "任务已由用户终止");

  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"sleep 4"})"},
                                      {"c2", "run_command", R"({"command":"echo never"})"}}));
  ASSERT_EQ(Command("slow command"), json::object());
  ASSERT_TRUE(push_->WaitKind("assistant"));
  // The stop comes while the first command runs in the shell.
  ASSERT_NE(testing::DescendantWithin(LocalShellPid(), std::chrono::seconds(30)), 0);
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(2, std::chrono::seconds(30))) << json(push_->Events()).dump();
  auto events = push_->Events();
  size_t n = events.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(events[n - 3]["content"], "任务已由用户终止，该工具未执行。");
  EXPECT_EQ(events[n - 3]["ai_meta"]["tool_call_id"], "c1");
  EXPECT_EQ(events[n - 2]["ai_meta"]["tool_call_id"], "c2");
  EXPECT_EQ(events[n - 1]["content"], "任务已由用户终止");
  for (size_t k = n - 3; k < n; ++k) EXPECT_EQ(events[k]["ai_meta"]["outcome"], "stopped") << k;
  EXPECT_TRUE(historyComplete(taskId_));

  // The next input runs normally on the same shell.
  fake_->OnChat(fake::ToolCallAnswer({{"c5", "run_command", R"({"command":"echo back"})"}}));
  fake_->OnChat(fake::ChatAnswer("fine"));
  ASSERT_EQ(Command("again"), json::object());
  ASSERT_TRUE(push_->WaitDone(3)) << json(push_->Events()).dump();
  EXPECT_EQ(push_->Events().back()["content"], "fine");
  EXPECT_NE(lastOf(push_->Events(), "command_result")["content"].get<std::string>().find("back"), std::string::npos);
}

TEST_P(AgentControlE2E, CancelLeavesTheNextQueuedCommandIntact) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"echo started; sleep 30"})"}}));
  fake_->OnChat(fake::ToolCallAnswer({{"c2", "run_command", R"j({"command":"echo next-output; (exit 4)"})j"}}));
  fake_->OnChat(fake::ChatAnswer("fine"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("first"), json::object());
  // The command sits idle past the idle hint (1 s here): it is running in the shell.
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  // The second input waits in the queue while the first is cancelled.
  ASSERT_EQ(Command("second"), json::object());
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();

  auto events = push_->Events();
  EXPECT_EQ(push_->Events().back()["content"], "fine");
  std::string next = lastOf(events, "command_result")["content"];
  EXPECT_NE(next.find("next-output"), std::string::npos) << next;
  EXPECT_NE(next.find("Exit Code: 4"), std::string::npos) << next;
  // Nothing of the interrupt reached the next command's line.
  EXPECT_EQ(next.find("command not found"), std::string::npos) << next;
  EXPECT_EQ(next.find('\x03'), std::string::npos) << next;
}

TEST_P(AgentControlE2E, CancelReachesOnlyTheInputsOwnCommandNotAManualOne) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"echo agent"})"}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "sleep 2; echo manual-done"}}), json::object());
  // The input's command waits for the shell the manual command holds.
  ASSERT_EQ(Command("agent"), json::object());
  ASSERT_TRUE(push_->WaitKind("assistant"));
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();
  auto events = push_->Events();
  std::string manual = lastOf(events, "manual_result")["content"];
  EXPECT_NE(manual.find("manual-done"), std::string::npos) << manual;
  EXPECT_NE(manual.find("Exit Code: 0"), std::string::npos) << manual;
  // The input ended as cancelled without running its command.
  EXPECT_EQ(lastOf(events, "command_result")["content"], "任务已由用户终止，该工具未执行。");
  EXPECT_EQ(lastOf(events, "error")["content"], "任务已由用户终止");
}

TEST_P(AgentControlE2E, ManualCommandsBackToBackAreNeverRefused) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  // Each command is sent as soon as the previous result is seen: the shell is already
  // free by then.
  for (int i = 1; i <= 30; ++i) {
    json answer = Api("/api/shell/run", {{"task_id", taskId_}, {"command", "echo run-" + std::to_string(i)}});
    ASSERT_EQ(answer, json::object()) << "command " << i;
    ASSERT_TRUE(push_->WaitDone(i)) << "command " << i;
  }
  EXPECT_NE(push_->Events().back()["content"].get<std::string>().find("run-30"), std::string::npos);
}

TEST_P(AgentControlE2E, StepLimitEndsTheRun) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"echo x"})"}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("go", "task", {{"max_steps", 1}}), json::object());
  ASSERT_TRUE(push_->WaitDone());
  auto events = push_->Events();
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "error"}));
  EXPECT_EQ(events[1]["content"], "已达到最大步数限制");
  EXPECT_TRUE(events[1]["ai_meta"]["max_steps_reached"].get<bool>());
  EXPECT_EQ(events[1]["ai_meta"]["outcome"], "max_steps");
  EXPECT_EQ(events[1]["ai_meta"]["tool_calls"][0]["id"], "c1");
}

// Failures carry a stable code beside their text: callers decide by it.
TEST_P(AgentControlE2E, ErrorAnswersCarryTheirCode) {
  struct Case {
    std::string path;
    json body;
    std::string code;
  } cases[] = {
      {"/api/shell/command", {{"task_id", taskId_}}, "invalid"},
      {"/api/shell/run", {{"task_id", taskId_}, {"command", "ls"}}, "no_session"},
      {"/api/shell/stdin", {{"task_id", taskId_}, {"interactive_id", "x"}, {"line", "y"}}, "no_session"},
      {"/api/shell/ask-mode", {{"task_id", "nope"}, {"enabled", true}}, "no_session"},
      {"/api/shell/command", {{"command", "hi"}, {"model", "fake-model"}, {"task_id", "no-such-task"}, {"mode", "ask"}},
       "not_found"},
      {"/api/shell/cancel", {{"task_id", taskId_}}, "not_found"},
  };
  for (const auto& c : cases) {
    json answer = Api(c.path, c.body);
    EXPECT_EQ(answer.value("code", ""), c.code) << c.path << " " << answer.dump();
    EXPECT_FALSE(answer.value("error", "").empty()) << c.path;
  }
  ASSERT_TRUE(ConnectBash().contains("shell"));
  json again = ConnectBash();
  EXPECT_EQ(again.value("code", ""), "busy") << again.dump();
  EXPECT_EQ(again.value("error", ""), "会话已存在");
}

TEST_P(AgentControlE2E, RequestErrorsOfTheApi) {
  EXPECT_EQ(Command("   ").value("error", ""), "请输入内容或添加附件");
  EXPECT_TRUE(Api("/api/shell/command", {{"task_id", taskId_}}).value("error", "").starts_with("参数错误: "));
  EXPECT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "ls"}}).value("error", ""), "请先连接 Shell");
  EXPECT_EQ(Api("/api/shell/stdin", {{"task_id", taskId_}, {"interactive_id", "x"}, {"line", "y"}}).value("error", ""),
            "会话不存在");
  EXPECT_EQ(Api("/api/shell/connect", {{"shell", {{"type", "nosuchshell"}}}, {"task_id", taskId_},
                                       {"project_id", projectId_}})
                .value("error", ""),
            "不支持的 shell 类型: nosuchshell");
  // One configured host, never dialled: every index outside the list is refused
  // before anything is started, also one that a 32-bit integer would turn into 0.
  ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
    SSHHost host;
    host.name = "nowhere";
    host.host = "127.0.0.1:1";
    host.user = "root";
    c.sshList = {host};
    return {};
  }));
  for (json index : {json(2), json(1), json(-1), json(4294967296LL), json(-4294967296LL)}) {
    EXPECT_EQ(Api("/api/shell/connect",
                  {{"shell", {{"type", "ssh"}, {"ssh_index", index}}}, {"task_id", taskId_}, {"project_id", projectId_}})
                  .value("error", ""),
              "ssh 索引越界")
        << index;
  }
  auto ghost = Api("/api/shell/command",
                   {{"command", "hi"}, {"model", "fake-model"}, {"task_id", "no-such-task"}, {"mode", "ask"}});
  EXPECT_EQ(ghost.value("error", ""), "任务不存在");
  EXPECT_EQ(Api("/api/shell/get", {{"task_id", taskId_}}, "GET"), json({{"shell", nullptr}}));
  EXPECT_EQ(Api("/api/shell/list", json::object(), "GET"), json({{"shell_list", json::array()}}));
  EXPECT_EQ(Api("/api/shell/work_dirs", json::object(), "GET"), json({{"shell_work_dirs", json::object()}}));
}

TEST_P(AgentControlE2E, ManualCommandIsPushedNotStoredAndRefusedWhileBusy) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  EXPECT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "  "}}).value("error", ""), "命令不能为空");
  ASSERT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "echo manual"}}), json::object());
  ASSERT_TRUE(push_->WaitDone());
  auto result = lastOf(push_->Events(), "manual_result");
  EXPECT_NE(result["content"].get<std::string>().find("manual"), std::string::npos);
  EXPECT_TRUE(Stored().empty());

  fake_->OnChat(fake::Hold());
  ASSERT_EQ(Command("busy"), json::object());
  ASSERT_TRUE(fake_->WaitForRequests(1));
  EXPECT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "echo x"}}).value("error", ""),
            "任务执行中，请稍后再试");
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(2, std::chrono::seconds(30)));

  // A manual command holds the shell: an agent command that starts meanwhile waits
  // for it instead of mixing output and end marks with it.
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"echo agent"})"}}));
  fake_->OnChat(fake::ChatAnswer("ok"));
  ASSERT_EQ(Api("/api/shell/run", {{"task_id", taskId_}, {"command", "sleep 1; echo slowmanual"}}), json::object());
  ASSERT_EQ(Command("overlap"), json::object());
  ASSERT_TRUE(push_->WaitDone(4)) << json(push_->Events()).dump();
  auto events = push_->Events();
  std::string manual = lastOf(events, "manual_result")["content"];
  std::string agent = lastOf(events, "command_result")["content"];
  EXPECT_NE(manual.find("slowmanual"), std::string::npos) << manual;
  EXPECT_EQ(manual.find("agent"), std::string::npos) << manual;
  EXPECT_NE(agent.find("agent"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("slowmanual"), std::string::npos) << agent;
}

TEST_P(AgentControlE2E, CloseCancelsTheRunAndFreesTheTask) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"sleep 300"})"}}));
  // Were the run to go on after close, it would ask again and get this.
  fake_->SetDefault("/v1/chat/completions",
                    fake::ToolCallAnswer({{"cx", "run_command", R"({"command":"echo again"})"}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("long"), json::object());
  ASSERT_TRUE(push_->WaitKind("assistant"));
  // Two more inputs wait behind the running one.
  ASSERT_EQ(Command("next one"), json::object());
  ASSERT_EQ(Command("next two"), json::object());
  auto bot = GetBotByID(taskId_);
  ASSERT_TRUE(bot);
  EXPECT_EQ(Api("/api/shell/close", {{"session_id", taskId_}}), json::object());
  EXPECT_TRUE(bot->WaitStopped(std::chrono::seconds(30)));
  EXPECT_EQ(fake_->RequestCount(), 1u);
  // The running input and each queued one end with one done record saying so.
  ASSERT_TRUE(push_->WaitDone(3)) << json(push_->Events()).dump();
  std::vector<json> done;
  for (const auto& e : push_->Events()) {
    if (e.value("done", false)) done.push_back(e);
  }
  ASSERT_EQ(done.size(), 3u);
  for (const auto& e : done) {
    EXPECT_EQ(e["msg_type"], "error");
    EXPECT_EQ(e["content"], "会话已关闭");
  }
  // What the ending run made after the close is dropped (the history repairs the gap);
  // the queued inputs never ran, so none of them was stored.
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].MsgType, "user");
  EXPECT_EQ(stored[0].Content, "long");
  EXPECT_EQ(stored[1].MsgType, "assistant");
  for (size_t i = 2; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].MsgType, "error");
    EXPECT_EQ(stored[i].Content, "会话已关闭");
  }
  EXPECT_FALSE(GetBotByID(taskId_));
  EXPECT_EQ(Api("/api/shell/list", json::object(), "GET"), json({{"shell_list", json::array()}}));
  // A new session can be connected for the task.
  EXPECT_TRUE(ConnectBash().contains("shell"));
}

TEST_P(AgentControlE2E, ShutdownEndsTheBotsBeforeTheDatabaseCloses) {
  fake_->OnChat(fake::Hold());
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("one"), json::object());
  ASSERT_TRUE(fake_->WaitForRequests(1));
  // Two more inputs wait in the queue behind the one whose model call is in flight.
  ASSERT_EQ(Command("two"), json::object());
  ASSERT_EQ(Command("three"), json::object());
  auto bot = GetBotByID(taskId_);
  ASSERT_TRUE(bot);

  ::testing::internal::CaptureStdout();
  http::ShutdownInOrder(server_->server());
  std::string console = ::testing::internal::GetCapturedStdout();
  // By the time the database is closed, no bot thread is left to write to it.
  EXPECT_TRUE(bot->WaitStopped(std::chrono::milliseconds(0)));
  EXPECT_FALSE(GetBotByID(taskId_));
  EXPECT_EQ(CurrentDatabase(), nullptr);
  EXPECT_EQ(console.find("misuse"), std::string::npos) << console;
  // Only the first input was stored; the queued ones were dropped, nothing half-done.
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Content, "one");
  InstallDatabaseForTesting(db_);
}

TEST_P(AgentControlE2E, UnstorableInputIsRefusedInItsAnswer) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  InstallDatabaseForTesting(nullptr);
  fake_->OnChat(fake::ChatAnswer("stored this time"));
  // The input's user record cannot be stored: the answer says why, and nothing of the
  // input is queued, pushed or sent to the model.
  json refused = Command("lost?");
  EXPECT_EQ(refused.value("error", ""), std::string(kNoDatabase)) << refused.dump();
  EXPECT_EQ(refused.value("code", ""), "unavailable") << refused.dump();
  EXPECT_FALSE(refused.contains("input_id"));
  InstallDatabaseForTesting(db_);
  // The next input is the first the page hears of.
  ASSERT_EQ(Command("kept"), json::object());
  ASSERT_TRUE(push_->WaitDone());
  auto events = push_->Events();
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "result"}));
  EXPECT_EQ(events[0]["content"], "kept");
  EXPECT_EQ(fake_->RequestCount(), 1u);
  auto stored = Stored();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].Content, "kept");
}

TEST_P(AgentControlE2E, OverSSH) {
  auto sshd = SshdServer::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
    c.sshList = {(*sshd)->RootHost("test host")};
    return {};
  }));
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"j({"command":"echo over-ssh $((40+2))"})j"}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  json connected =
      Api("/api/shell/connect", {{"shell", {{"type", "SSH"}, {"ssh_index", 0}}}, {"task_id", taskId_}, {"project_id", projectId_}});
  ASSERT_TRUE(connected.contains("shell")) << connected.dump();
  EXPECT_EQ(connected["shell"]["type"], "ssh");
  EXPECT_FALSE(connected["shell"].contains("ssh_index"));  // index 0 is omitted
  ASSERT_EQ(Command("remote"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  auto events = push_->Events();
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "assistant", "command_result", "result"}));
  EXPECT_NE(events[2]["content"].get<std::string>().find("over-ssh 42"), std::string::npos) << events[2].dump();
  EXPECT_EQ(events[2]["shell_type"], "ssh");
  auto tools = fake_->Requests()[0].Json()["tools"];
  // run_command and calculate (no file tool over SSH), then the browser tools
  ASSERT_EQ(tools.size(), 2u + BrowserToolEntries(false).size());
  EXPECT_NE(tools[0]["function"]["description"].get<std::string>().find("SSH"), std::string::npos);
  EXPECT_EQ(tools[1]["function"]["name"], "calculate");
  // The session ends while its server still runs.
  CloseAllBots();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentControlE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing

namespace qmt::testing {
namespace {

class AskModeE2E : public AgentE2E {};

TEST_P(AskModeE2E, StreamErrorsAndCancellation) {
  // An error event of the stream ends the input with its text; no answer is stored.
  fake_->OnChat(fake::StreamAnswer({fake::Delta("par"), fake::StreamError("quota exceeded", "429")}));
  ASSERT_EQ(Command("one", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone(1));
  EXPECT_EQ(push_->Events().back()["content"], "API 错误: quota exceeded (429)");

  // A failing status gives the status and the body.
  fake_->OnChat(fake::ErrorAnswer(500, "boom"));
  ASSERT_EQ(Command("two", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone(2));
  std::string failed = push_->Events().back()["content"];
  EXPECT_TRUE(failed.starts_with("OpenAI 兼容 API HTTP 500: ")) << failed;

  // Cancelling while the answer is being written ends it at once (the rest of it would
  // come only after the test).
  auto slow = fake::StreamAnswer({fake::Delta("a"), fake::Delta("b"), fake::Delta("c"), fake::Finish()});
  slow.chunkDelay = std::chrono::minutes(10);
  fake_->OnChat(slow);
  ASSERT_EQ(Command("three", "ask"), json::object());
  ASSERT_TRUE(push_->WaitFor([](const std::vector<json>& ev) {
    return !ev.empty() && ev.back().value("content", "") == "a";
  }));
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(3, std::chrono::seconds(30)));
  EXPECT_EQ(push_->Events().back()["content"], "任务已由用户终止");
  EXPECT_EQ(push_->Events().back()["ai_meta"]["outcome"], "stopped");

  // No answer (partial or not) was stored; each input ended with its error record.
  int errors = 0;
  for (const auto& r : Stored()) {
    EXPECT_NE(r.MsgType, "result") << r.Content;
    errors += r.MsgType == "error";
  }
  EXPECT_EQ(errors, 3);
}

TEST_P(AskModeE2E, AnOpenBodyAfterTheFinishReasonDoesNotHoldTheAnswer) {
  // The provider sends the answer and the finish reason, then keeps the body open
  // until after the test before its usage chunk: the answer must not wait for it.
  auto lingering = fake::RawStream({"data: " + fake::Delta("done").dump() + "\n\ndata: " + fake::Finish().dump() +
                                        "\n\n",
                                    "data: " + fake::UsageEvent(1, 1).dump() + "\n\n"});
  lingering.chunkDelay = std::chrono::minutes(10);
  fake_->OnChat(lingering);
  ASSERT_EQ(Command("q", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(30)));
  EXPECT_EQ(push_->Events().back()["content"], "done");
}

TEST_P(AskModeE2E, TwoConnectsForOneTaskKeepOneShell) {
  json a, b;
  std::thread t1([&] { a = ConnectBash(); });
  std::thread t2([&] { b = ConnectBash(); });
  t1.join();
  t2.join();
  int ok = !a.contains("error") + !b.contains("error");
  EXPECT_EQ(ok, 1) << a.dump() << b.dump();
  const json& refused = a.contains("error") ? a : b;
  EXPECT_EQ(refused["error"], "会话已存在");
  EXPECT_EQ(GetShellList().size(), 1u);
}

TEST_P(AskModeE2E, ExitClosesTheBot) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  auto bot = GetBotByID(taskId_);
  ASSERT_TRUE(bot);
  ASSERT_EQ(Command("  exit  "), json::object());
  ASSERT_TRUE(bot->WaitStopped(std::chrono::seconds(30)));
  EXPECT_FALSE(GetBotByID(taskId_));
  EXPECT_TRUE(GetShellList().empty());
  EXPECT_TRUE(push_->Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AskModeE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing

namespace qmt::testing {
namespace {

class AttachmentsE2E : public AgentE2E {
 protected:
  std::string addAttachment(const std::string& name, const std::string& bytes, const std::string& kind,
                            const std::string& mime) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    ChatAttachment a;
    a.ID = NewUUID();
    a.TaskID = taskId_;
    a.Filename = name;
    a.Kind = kind;
    a.MimeType = mime;
    a.Size = static_cast<int64_t>(bytes.size());
    a.StoragePath = p.string();
    EXPECT_TRUE(db_->InsertChatAttachment(a));
    return a.ID;
  }
};

TEST_P(AttachmentsE2E, TextIsInlinedAndLinkedImagesNeedVision) {
  fake_->OnChat(fake::ChatAnswer("read it"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  std::string text = addAttachment("notes.txt", "line one\n", "text", "text/plain");
  ASSERT_EQ(Command("summarise", "task", {{"attachment_ids", {text}}}), json::object());
  ASSERT_TRUE(push_->WaitDone());
  auto user = push_->Events()[0];
  EXPECT_EQ(user["content"], "summarise\n\n--- notes.txt ---\nline one");
  // The pushed user message carries the attachment linked to it.
  ASSERT_EQ(user["attachments"].size(), 1u) << user.dump();
  EXPECT_EQ(user["attachments"][0]["filename"], "notes.txt");
  auto linked = db_->GetChatAttachment(text);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->MessageID, user["id"].get<uint64_t>());

  std::string image = addAttachment("p.png", std::string("\x89PNG\r\n\x1a\n", 8), "image", "image/png");
  EXPECT_EQ(Command("look", "task", {{"attachment_ids", {image}}}).value("error", ""),
            "图片附件需要支持视觉的模型服务");
  EXPECT_EQ(Command("look", "task", {{"attachment_ids", {"no-such-id"}}}).value("error", ""), "附件不存在");
}

TEST_P(AttachmentsE2E, ALatin1TextFileReachesTheModelInAskMode) {
  fake_->OnChat(fake::StreamAnswer({fake::Delta("read"), fake::Finish()}));
  // "café" in Latin-1: the 0xE9 byte alone is not UTF-8.
  std::string text = addAttachment("latin1.txt", "caf\xe9 au lait\n", "text", "text/plain");
  ASSERT_EQ(Command("what is it", "ask", {{"attachment_ids", {text}}}), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  EXPECT_EQ(push_->Events().back()["content"], "read");
  ASSERT_EQ(fake_->RequestCount(), 1u);
  // The invalid byte arrives replaced, the rest of the text intact.
  std::string user = RequestMessages(0).back()["content"];
  EXPECT_NE(user.find("caf\uFFFD au lait"), std::string::npos) << user;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AttachmentsE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
