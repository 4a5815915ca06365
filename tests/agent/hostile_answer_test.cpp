// A provider answer built to hurt: tool-call arguments nested 100,000 deep. The run
// answers the model that the arguments are bad, stores the call as text, and the
// server lives on.
#include <gtest/gtest.h>

#include "agent_harness.h"

namespace qmt::testing {
namespace {

class HostileAnswerE2E : public AgentE2E {};

TEST_P(HostileAnswerE2E, DeeplyNestedToolArgumentsAreRefusedNotRecursedInto) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", deep}}));
  fake_->OnChat(fake::ChatAnswer("understood"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("go"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump().substr(0, 500);

  // The model was told, and answered.
  ASSERT_EQ(fake_->RequestCount(), 2u);
  std::string toolAnswer;
  for (const auto& m : RequestMessages(1)) {
    if (m.value("role", "") == "tool") toolAnswer = m.value("content", "");
  }
  EXPECT_NE(toolAnswer.find("JSON nesting deeper than 256 levels"), std::string::npos) << toolAnswer.substr(0, 300);
  auto events = push_->Events();
  EXPECT_EQ(events.back().value("msg_type", ""), "result");

  // The call is stored with its arguments as text, and the history reads it back.
  bool sawCall = false;
  for (const auto& r : Stored()) {
    if (r.MsgType != "assistant" || !r.AiMeta || r.AiMeta->ToolCalls.empty()) continue;
    sawCall = true;
    const auto& args = r.AiMeta->ToolCalls[0]["function"]["arguments"];
    ASSERT_TRUE(args.is_string());
    EXPECT_EQ(args.get<std::string>(), deep);
  }
  EXPECT_TRUE(sawCall);
  json list = Api("/api/task/message/list", {{"task_id", taskId_}});
  EXPECT_TRUE(list.contains("message_list")) << list.dump().substr(0, 300);
  EXPECT_EQ(Api("/api/shell/list", json::object(), "GET")["shell_list"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, HostileAnswerE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace qmt::testing
