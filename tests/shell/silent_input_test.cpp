// Commands that wait for keyboard input without printing anything, through the real
// API and push channel: the user still gets the waiting notice and can answer.
#include <gtest/gtest.h>

#include "agent/agent_harness.h"

namespace qmt::testing {
namespace {

class SilentInputE2E : public AgentE2E {
 protected:
  json waitingNotice(size_t n) {
    size_t seen = 0;
    for (const auto& e : push_->Events()) {
      if (e.value("msg_type", "") == "shell_waiting" && ++seen == n) return e;
    }
    return json();
  }
  json typeLine(const json& notice, const std::string& line) {
    return Api("/api/shell/stdin", {{"task_id", taskId_},
                                    {"interactive_id", notice["ai_meta"]["interactive_id"]},
                                    {"line", line},
                                    {"is_password", false}});
  }
  std::string commandResult() {
    for (const auto& e : push_->Events()) {
      if (e.value("msg_type", "") == "command_result") return e.value("content", "");
    }
    return "";
  }
};

TEST_P(SilentInputE2E, PromptThatBashShowsOnlyOnATerminalIsNoticed) {
  fake_->OnChat(
      fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"read -s -p 'Password: ' p; echo \"got:$p\""})"}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("log in"), json::object());
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  json notice = waitingNotice(1);
  EXPECT_EQ(notice["content"], "");
  EXPECT_EQ(notice["ai_meta"]["waiting_hint"], "idle");
  EXPECT_EQ(typeLine(notice, "s3cret"), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  EXPECT_NE(commandResult().find("got:s3cret"), std::string::npos) << commandResult();
}

TEST_P(SilentInputE2E, CatIsNoticedAndAnsweredUntilCancelled) {
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"cat"})"}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("copy"), json::object());
  ASSERT_TRUE(push_->WaitKind("shell_waiting")) << json(push_->Events()).dump();
  json first = waitingNotice(1);
  EXPECT_EQ(first["content"], "");
  EXPECT_EQ(first["ai_meta"]["waiting_hint"], "idle");
  EXPECT_EQ(typeLine(first, "hello"), json({{"ok", true}}));
  // cat echoes the line and waits for the next one: now the output shows the wait.
  ASSERT_TRUE(push_->WaitKind("shell_waiting", 2)) << json(push_->Events()).dump();
  EXPECT_EQ(waitingNotice(2)["content"], "hello");
  // cat ends only at the end of its input; the user ends it.
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
}

INSTANTIATE_TEST_SUITE_P(Engines, SilentInputE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
