// The task-mode and ask-mode roads through the real HTTP API and push channel, with
// the fake model provider and real bash sessions, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include "agent/history.h"
#include "agent/tools/browser_tools.h"
#include "agent_harness.h"

namespace qmt::testing {
namespace {

// Every tool message of a request, its content.
std::vector<std::string> toolContents(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // A tool message whose content is not a string still adds an empty entry, so the result's
    // length equals the number of tool messages.
    if (m.value("role", "") == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
  }
  return out;
}

// One full tool round trip: the first scripted answer asks for a command, the second closes the
// task with text. The test then compares three views of the same run: the pushed events, the
// requests the model got and the stored rows.
TEST_P(AgentE2E, TaskModeRunsACommandAndAnswers) {
  fake_->OnChat(fake::ToolCallAnswer({{"call_1", "run_command", R"({"command":"echo hi"})"}}));
  fake_->OnChat(fake::ChatAnswer("It printed hi."));

  json connected = ConnectBash();
  ASSERT_TRUE(connected.contains("shell")) << connected.dump();
  EXPECT_FALSE(connected.contains("error")) << connected.dump();
  EXPECT_EQ(connected["shell"]["type"], "bash");
  EXPECT_EQ(connected["shell"]["ssh_index"], -1);

  // A second connect for the same task is refused with an error, yet the reply still describes a
  // shell under this task's id.
  json again = ConnectBash();
  EXPECT_EQ(again.value("error", ""), "会话已存在");
  EXPECT_EQ(again["shell"]["task_id"], taskId_);

  json answer = Command("say hi");
  // Command() has already checked and removed the input id, so an accepted input compares equal to
  // an empty object.
  EXPECT_EQ(answer, json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto events = push_->Events();
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "assistant", "command_result", "result"}));
  EXPECT_EQ(events[0]["content"], "say hi");
  EXPECT_EQ(events[0]["shell_type"], "bash");
  EXPECT_EQ(events[1]["ai_meta"]["tool_calls"][0]["id"], "call_1");
  std::string transcript = events[2]["content"];
  EXPECT_NE(transcript.find("echo hi"), std::string::npos) << transcript;
  // The newlines on both sides tell the command's output from its text: in "echo hi" a space comes
  // before "hi", so that line alone cannot match.
  EXPECT_NE(transcript.find("\nhi\n"), std::string::npos) << transcript;
  EXPECT_EQ(events[2]["ai_meta"]["tool_call_id"], "call_1");
  EXPECT_EQ(events[3]["content"], "It printed hi.");
  EXPECT_TRUE(events[3]["done"].get<bool>());
  // Just the last event may be marked done. With four events this checks indexes 0 to 2; writing
  // the bound as i + 1 also avoids wrapping below zero.
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i]["done"].get<bool>()) << i;

  // The model saw the system prompt with the project's requirements, then the tool
  // result answering its call.
  auto first = RequestMessages(0);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_NE(first[0]["content"].get<std::string>().find("Answer briefly."), std::string::npos);
  auto tools = fake_->Requests()[0].Json()["tools"];
  // run_command, calculate and the six file tools, then the browser tools
  ASSERT_EQ(tools.size(), 8u + BrowserToolEntries(false).size());
  EXPECT_EQ(tools[0]["function"]["name"], "run_command");
  auto second = RequestMessages(1);
  auto results = toolContents(second);
  ASSERT_EQ(results.size(), 1u);
  // The model is answered with the very text that was pushed to the client, not a separate
  // rendering of it.
  EXPECT_EQ(results[0], transcript);

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].MsgType, "user");
  EXPECT_EQ(stored[3].MsgType, "result");
  // Equal ids in equal order show that each pushed event here is one stored record.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(stored[i].ID, events[i]["id"].get<uint64_t>());
}

TEST_P(AgentE2E, HistoryCarriesOverAndCleanContextStartsAfresh) {
  fake_->OnChat(fake::ChatAnswer("first answer"));
  fake_->OnChat(fake::ChatAnswer("second answer"));
  fake_->OnChat(fake::ChatAnswer("third answer"));
  ASSERT_TRUE(ConnectBash().contains("shell"));

  ASSERT_EQ(Command("one"), json::object());
  // WaitDone counts done records since the listener started, so the second command waits for 2 and
  // the third for 3. Without the wait, the next input could be sent before the previous answer was
  // finished.
  ASSERT_TRUE(push_->WaitDone(1));
  ASSERT_EQ(Command("two"), json::object());
  ASSERT_TRUE(push_->WaitDone(2));
  auto second = RequestMessages(1);
  // Four messages: the system prompt, "one", "first answer" and the new "two".
  ASSERT_EQ(second.size(), 4u) << second.dump();
  EXPECT_EQ(second[1]["content"], "one");
  EXPECT_EQ(second[2]["content"], "first answer");
  EXPECT_EQ(second[3]["content"], "two");

  ASSERT_EQ(Command("three", "task", {{"clean_context", true}}), json::object());
  ASSERT_TRUE(push_->WaitDone(3));
  auto third = RequestMessages(2);
  // With a clean context just the system prompt and "three" remain; the two earlier exchanges
  // would otherwise make it six messages.
  ASSERT_EQ(third.size(), 2u) << third.dump();
  EXPECT_EQ(third[1]["content"], "three");
}

TEST_P(AgentE2E, TypedPasswordIsNeverStoredOrPushedInTheClear) {
  const std::string secret = "hunter2-Secret";
  // The command echoes what it read, the worst case for a leak.
  fake_->OnChat(fake::ToolCallAnswer(
      {{"c1", "run_command", R"({"command":"printf 'Password: '; read -s pw; echo; echo \"typed $pw\""})"}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("log in"), json::object());

  // The run's interactive id is known only from this event, so nothing can be typed into the
  // command before it arrives.
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  json waiting;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "shell_waiting") waiting = e;
  }
  EXPECT_EQ(waiting["ai_meta"]["waiting_hint"], "password");
  std::string interactiveId = waiting["ai_meta"]["interactive_id"];

  // An id that does not match the waiting run is refused, and the run keeps waiting: the correct
  // id is accepted right after.
  json stale = Api("/api/shell/stdin",
                   {{"task_id", taskId_}, {"interactive_id", "not-the-run"}, {"line", "x"}, {"is_password", true}});
  EXPECT_EQ(stale.value("error", ""), "当前没有等待输入的命令");
  json typed = Api("/api/shell/stdin",
                   {{"task_id", taskId_}, {"interactive_id", interactiveId}, {"line", secret}, {"is_password", true}});
  EXPECT_EQ(typed, json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  // The raw text covers whole event lines, metadata included. It is appended under the same lock
  // as the events, so once the done event is seen the earlier ones are in it too.
  EXPECT_EQ(push_->RawText().find(secret), std::string::npos);
  for (const auto& r : Stored()) {
    EXPECT_EQ(r.Content.find(secret), std::string::npos) << r.Content;
    if (r.AiMeta) {
      EXPECT_EQ(ToJson(*r.AiMeta).dump().find(secret), std::string::npos);
    }
  }
  // Without this flag the loop below would pass when no command_result was stored at all.
  bool sawResult = false;
  for (const auto& r : Stored()) {
    if (r.MsgType == "command_result") {
      sawResult = true;
      // One asterisk stands for each character: "hunter2-Secret" has 14. The word "typed" in front
      // proves the echo did run and was masked, not dropped.
      EXPECT_NE(r.Content.find("typed **************"), std::string::npos) << r.Content;
    }
  }
  EXPECT_TRUE(sawResult);
  // Request 1 is the one that carries the tool result back to the model, so the masking has to
  // happen before it is built.
  for (const auto& m : RequestMessages(1)) EXPECT_EQ(m.dump().find(secret), std::string::npos);
}

// The counterpart of the leak test: masking must not spill over. The same password text appears in
// the command's output, where it is hidden, and in later chat, where it stays readable.
TEST_P(AgentE2E, TypedPasswordMasksOnlyTheRecordsOfItsOwnCommand) {
  const std::string secret = "admin-pass";
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command",
                                       R"({"command":"printf 'Password: '; read -s pw; echo; echo \"typed $pw\"; echo refused-zz-line"})"}}));
  fake_->OnChat(fake::ChatAnswer("The " + secret + " account is ready"));
  fake_->OnChat(fake::ChatAnswer("yes"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("log in"), json::object());
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  std::string interactiveId;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "shell_waiting") interactiveId = e["ai_meta"]["interactive_id"];
  }
  // A password line the shell refused is not remembered: it masks nothing.
  EXPECT_EQ(Api("/api/shell/stdin", {{"task_id", taskId_}, {"interactive_id", "stale"}, {"line", "refused-zz"},
                                     {"is_password", true}})
                .value("error", ""),
            "当前没有等待输入的命令");
  ASSERT_EQ(Api("/api/shell/stdin",
                {{"task_id", taskId_}, {"interactive_id", interactiveId}, {"line", secret}, {"is_password", true}}),
            json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(1)) << json(push_->Events()).dump();
  // Later text that happens to hold the secret is the user's and the model's own.
  ASSERT_EQ(Command("is " + secret + " ok?"), json::object());
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();

  std::string transcript;
  std::vector<std::string> contents;
  for (const auto& r : Stored()) {
    if (r.MsgType == "command_result") transcript = r.Content;
    contents.push_back(r.Content);
  }
  EXPECT_NE(transcript.find("typed **********"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find(secret), std::string::npos) << transcript;
  // The refused line "refused-zz" is a prefix of this output. Had it been remembered as a
  // password, the start of the line would now be asterisks.
  EXPECT_NE(transcript.find("refused-zz-line"), std::string::npos) << transcript;
  EXPECT_NE(std::find(contents.begin(), contents.end(), "The " + secret + " account is ready"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "is " + secret + " ok?"), contents.end());
  // The model is sent the later texts as they are.
  std::string sent = RequestMessages(2).dump();
  // Requests 0 and 1 belong to the first command, its tool call and its answer. Request 2 is the
  // second command's and carries the history with it.
  EXPECT_NE(sent.find("is " + secret + " ok?"), std::string::npos);
  EXPECT_NE(sent.find("The " + secret + " account is ready"), std::string::npos);
}

TEST_P(AgentE2E, AskModeStreamsThenStoresTheAnswerForAChatOnlyBot) {
  // No shell connected: the ask-mode input gets a chat-only bot.
  fake_->OnChat(fake::StreamAnswer(
      {fake::Delta("", "thinking"), fake::Delta("Hel"), fake::Delta("lo"), fake::Finish(), fake::UsageEvent(7, 3)}));
  // The refusal uses up no scripted answer and stores no message: the ask-mode input below still
  // gets the stream, and two rows are stored at the end.
  EXPECT_EQ(Command("hi", "task").value("error", ""), "请先连接 Shell 再使用任务模式");
  ASSERT_EQ(Command("hi", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  // The streamed states come in order, each growing the one before; a client that
  // reads late gets fewer of them (a newer state replaces one not yet sent), but always
  // the newest one before the stored answer.
  auto events = push_->Events();
  // At least three events: the user's, one streamed state and the stored answer. At most five, as
  // the three deltas give the states "", "Hel" and "Hello".
  ASSERT_GE(events.size(), 3u) << json(events).dump();
  ASSERT_LE(events.size(), 5u) << json(events).dump();
  auto kinds = Kinds(events);
  EXPECT_EQ(kinds.front(), "user");
  std::string before;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(kinds[i], "result");
    EXPECT_TRUE(events[i]["ai_meta"]["streaming"].get<bool>()) << events[i].dump();
    // A streamed state is not a stored record, so its id is 0; the final answer has a real one.
    EXPECT_EQ(events[i]["id"], 0);
    const std::string content = events[i]["content"];
    // The two prefix checks together allow skipped states but no reordered or foreign text: ""
    // then "Hello" passes, "Hello" then "Hel" does not.
    EXPECT_TRUE(content.starts_with(before)) << content << " after " << before;
    EXPECT_TRUE(std::string("Hello").starts_with(content)) << content;
    before = content;
  }
  EXPECT_EQ(before, "Hello");
  const auto& done = events.back();
  EXPECT_EQ(kinds.back(), "result");
  EXPECT_TRUE(done["done"].get<bool>());
  EXPECT_EQ(done["content"], "Hello");
  // The key has to be absent from the final record, not merely false.
  EXPECT_FALSE(done["ai_meta"].contains("streaming"));
  // The usage arrives in a chunk after the finish reason and is still read.
  EXPECT_EQ(done["ai_meta"]["prompt_eval_count"], 7);
  EXPECT_EQ(done["ai_meta"]["eval_count"], 3);

  auto body = fake_->Requests()[0].Json();
  EXPECT_TRUE(body["stream"].get<bool>());
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  // With no shell connected, the request leaves the tools key out altogether.
  EXPECT_FALSE(body.contains("tools"));

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].Content, "Hello");
  // The thinking text is kept in the metadata and stays out of the content, which is just "Hello".
  EXPECT_EQ(stored[1].AiMeta->Thinking, "thinking");
  EXPECT_NE(done["id"], 0);
}

// Each test above runs once per engine, and EngineName supplies the suffix that tells the two runs
// apart.
INSTANTIATE_TEST_SUITE_P(Engines, AgentE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace qmt::testing
