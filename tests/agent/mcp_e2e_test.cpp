// Tool servers through the whole road: servers pasted in the common JSON form through
// the settings API, their tools offered to the fake model, its calls run on the real
// npm servers (server-everything and server-filesystem on a folder of the test), the
// results back to the model, images as images, progress on the tool's card, and the
// ask-before-run gate for servers that are not trusted.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "core/test_helpers.h"
#include "http/api_mcp.h"
#include "mcp/hub.h"
#include "support/mcp_servers.h"

namespace qmt::testing {
namespace {

class McpE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (HasFatalFailure()) return;
    files_ = fs::current_path() / "files";  // inside the test's own working folder
    fs::create_directories(files_);
    http::StartToolServers();
  }
  void TearDown() override {
    CloseAllBots();
    http::StopToolServers();
    AgentE2E::TearDown();
  }

  // Pastes both servers and waits until they are connected.
  void AddServers(bool trusted) {
    auto everything = EverythingServerCommand();
    auto filesystem = FilesystemServerCommand(files_.string());
    json pasted = {{"mcpServers",
                    {{"everything",
                      {{"command", everything[0]},
                       {"args", json(std::vector<std::string>(everything.begin() + 1, everything.end()))},
                       {"env", {{"EXAMPLE_TOKEN", "tok-0123456789-very-secret"}}}}},
                     {"fs",
                      {{"command", filesystem[0]},
                       {"args", json(std::vector<std::string>(filesystem.begin() + 1, filesystem.end()))}}}}}};
    json imported = Api("/api/mcp/import", {{"json", pasted.dump()}});
    ASSERT_EQ(imported.value("imported", 0), 2) << imported.dump();
    if (trusted) {
      ASSERT_TRUE(Api("/api/mcp/trust", {{"name", "everything"}, {"trusted", true}}).contains("servers"));
      ASSERT_TRUE(Api("/api/mcp/trust", {{"name", "fs"}, {"trusted", true}}).contains("servers"));
    }
    for (const char* name : {"everything", "fs"}) {
      ASSERT_TRUE(mcp::ProcessHub()->WaitSettled(name, std::chrono::seconds(60))) << name;
    }
  }

  static const json* ServerOf(const json& list, const std::string& name) {
    for (const auto& s : list["servers"]) {
      if (s["name"] == name) return &s;
    }
    return nullptr;
  }

  fs::path files_;
};

TEST_P(McpE2E, ModelCallsServerToolsAndGetsTheirResults) {
  AddServers(true);
  // The list: both connected, their tools, secrets masked.
  json list = Api("/api/mcp/list", json::object(), "GET");
  const json* everything = ServerOf(list, "everything");
  ASSERT_TRUE(everything) << list.dump();
  EXPECT_EQ((*everything)["status"], "connected") << everything->dump();
  EXPECT_EQ((*everything)["env"]["EXAMPLE_TOKEN"], "tok-****cret");
  EXPECT_EQ(list.dump().find("very-secret"), std::string::npos);
  EXPECT_EQ(Api("/api/mcp/export", json::object(), "GET").dump().find("very-secret"), std::string::npos);
  const json* fsServer = ServerOf(list, "fs");
  ASSERT_TRUE(fsServer);
  EXPECT_EQ((*fsServer)["status"], "connected") << fsServer->dump();

  // One tool switched off: no longer offered.
  json off = Api("/api/mcp/tool", {{"name", "fs"}, {"tool", "move_file"}, {"enabled", false}});
  ASSERT_TRUE(off.contains("servers")) << off.dump();

  const std::string target = (files_ / "note.txt").string();
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "everything__echo", R"({"message":"hi there"})"},
      {"c2", "everything__get-sum", R"({"a":2,"b":40})"},
      {"c3", "everything__get-tiny-image", "{}"},
      {"c4", "fs__write_file", json({{"path", target}, {"content", "written by the model"}}).dump()},
      {"c5", "fs__read_text_file", json({{"path", target}}).dump()},
      {"c6", "everything__trigger-long-running-operation", R"({"duration":1,"steps":3})"},
  }));
  fake_->OnChat(fake::ChatAnswer("all done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("use the servers"), json::object());
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(120))) << json(push_->Events()).dump();

  // The catalogue the model was offered.
  const json catalogue = fake_->Requests()[0].Json()["tools"];
  std::set<std::string> offered;
  for (const auto& t : catalogue) offered.insert(t["function"]["name"]);
  EXPECT_TRUE(offered.contains("everything__echo"));
  EXPECT_TRUE(offered.contains("fs__read_text_file"));
  EXPECT_FALSE(offered.contains("fs__move_file"));
  for (const auto& t : catalogue) {
    if (t["function"]["name"] == "everything__echo") {
      EXPECT_TRUE(t["function"]["parameters"]["properties"].contains("message")) << t.dump();
    }
  }

  // The results, in the order of the calls.
  std::vector<json> results;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "command_result") results.push_back(e);
  }
  ASSERT_EQ(results.size(), 6u) << json(push_->Events()).dump();
  EXPECT_EQ(results[0]["content"], "Echo: hi there");
  EXPECT_NE(results[1]["content"].get<std::string>().find("42"), std::string::npos) << results[1].dump();
  EXPECT_EQ(results[2]["ai_meta"]["images"].size(), 1u) << results[2].dump();
  EXPECT_EQ(results[2]["ai_meta"]["image_mimes"][0], "image/png");
  EXPECT_NE(results[4]["content"].get<std::string>().find("written by the model"), std::string::npos) << results[4].dump();
  EXPECT_NE(results[5]["content"].get<std::string>().find("Long running operation completed"), std::string::npos);
  EXPECT_EQ(ReadFileText(target), "written by the model");

  // Progress showed on the long call's card while it ran.
  bool progress = false;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "command_output" && e.value("ai_meta", json::object()).value("tool_call_id", "") == "c6") progress = true;
  }
  EXPECT_TRUE(progress) << json(push_->Events()).dump();

  // The model got the tool messages back; this model sees no images, so the image
  // reached it as a note (the way every tool's images go to such a model).
  std::string sent = RequestMessages(1).dump();
  EXPECT_NE(sent.find("Echo: hi there"), std::string::npos);
  const std::string image = results[2]["ai_meta"]["images"][0];
  EXPECT_EQ(sent.find(image.substr(0, 64)), std::string::npos);
}

TEST_P(McpE2E, UntrustedServerCallsWaitForApproval) {
  AddServers(false);
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "everything__echo", R"({"message":"refused"})"}}));
  fake_->OnChat(fake::ToolCallAnswer({{"c2", "everything__echo", R"({"message":"allowed"})"}}));
  fake_->OnChat(fake::ChatAnswer("ok"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}), json({{"ok", true}, {"enabled", true}}));
  ASSERT_EQ(Command("echo twice"), json::object());

  auto approvalOf = [&](size_t n) {
    EXPECT_TRUE(push_->WaitKind("approval_required", n)) << json(push_->Events()).dump();
    json last;
    for (const auto& e : push_->Events()) {
      if (e["msg_type"] == "approval_required") last = e;
    }
    return last;
  };
  json first = approvalOf(1);
  EXPECT_NE(first["content"].get<std::string>().find("everything / echo"), std::string::npos) << first.dump();
  ASSERT_EQ(Api("/api/shell/approval", {{"task_id", taskId_}, {"approval_id", first["ai_meta"]["approval_id"]}, {"action", "reject"}}),
            json({{"ok", true}}));
  json second = approvalOf(2);
  ASSERT_EQ(Api("/api/shell/approval", {{"task_id", taskId_}, {"approval_id", second["ai_meta"]["approval_id"]}, {"action", "approve"}}),
            json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(60))) << json(push_->Events()).dump();
  std::vector<std::string> contents;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "command_result") contents.push_back(e["content"]);
  }
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_NE(contents[0].find("[USER_DENIED]"), std::string::npos) << contents[0];
  EXPECT_EQ(contents[1], "Echo: allowed");
}

// The server's question becomes a form card with its defaults; the answer goes back.
TEST_P(McpE2E, ServerQuestionIsAnsweredFromTheTask) {
  AddServers(true);
  // The question tool is registered once the server knows the client can answer, and
  // announced with a list change: wait until the hub lists it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!mcp::ProcessHub()->FindTool("everything__trigger-elicitation-request") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the relisting runs on the hub's thread
  }
  ASSERT_TRUE(mcp::ProcessHub()->FindTool("everything__trigger-elicitation-request"));

  fake_->OnChat(fake::ToolCallAnswer({{"c1", "everything__trigger-elicitation-request", "{}"}}));
  fake_->OnChat(fake::ChatAnswer("thanks"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("ask me"), json::object());
  ASSERT_TRUE(push_->WaitKind("elicitation_required", 1, std::chrono::seconds(60))) << json(push_->Events()).dump();
  json question;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "elicitation_required") question = e;
  }
  EXPECT_FALSE(question["content"].get<std::string>().empty());
  EXPECT_EQ(question["ai_meta"]["tool_call_id"], "c1");
  const json& form = question["ai_meta"]["elicitation"];
  EXPECT_TRUE(form["schema"]["properties"].contains("name")) << form.dump();
  EXPECT_EQ(form["defaults"]["integer"], 42) << form.dump();

  const std::string id = question["ai_meta"]["elicitation_id"];
  // A page that opens while the question waits reads it back with the run's state.
  auto state = [&] { return Api("/api/shell/state?task_id=" + taskId_, json::object(), "GET"); };
  EXPECT_EQ(state()["elicitation"]["ai_meta"]["elicitation_id"], id) << state().dump();
  EXPECT_EQ(Api("/api/mcp/elicitation", {{"task_id", taskId_}, {"elicitation_id", "stale"}, {"action", "accept"}}).value("error", ""),
            "没有等待回答的问题");
  EXPECT_FALSE(Api("/api/mcp/elicitation", {{"task_id", taskId_}, {"elicitation_id", id}, {"action", "maybe"}}).value("error", "").empty());
  json content = form["defaults"];
  content["name"] = "Ada";
  ASSERT_EQ(Api("/api/mcp/elicitation", {{"task_id", taskId_}, {"elicitation_id", id}, {"action", "accept"}, {"content", content}}),
            json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(60))) << json(push_->Events()).dump();
  EXPECT_TRUE(state()["elicitation"].is_null()) << state().dump();
  std::string result;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "command_result") result = e["content"];
  }
  EXPECT_NE(result.find("Name: Ada"), std::string::npos) << result;
  EXPECT_NE(result.find("Favorite Integer: 42"), std::string::npos) << result;
}

// The tests' own misbehaving server through a run: Stop ends a call that never
// answers at once; a server that dies gives the run a clear error and is started again.
TEST_P(McpE2E, HangingCallIsStoppedAndCrashedServerComesBack) {
  auto rogue = RogueServerCommand();
  json pasted = {{"mcpServers",
                  {{"rogue", {{"command", rogue[0]}, {"args", json(std::vector<std::string>(rogue.begin() + 1, rogue.end()))}}}}}};
  ASSERT_EQ(Api("/api/mcp/import", {{"json", pasted}}).value("imported", 0), 1);
  ASSERT_TRUE(Api("/api/mcp/trust", {{"name", "rogue"}, {"trusted", true}}).contains("servers"));
  ASSERT_TRUE(mcp::ProcessHub()->WaitSettled("rogue", std::chrono::seconds(60)));

  fake_->OnChat(fake::ToolCallAnswer({{"c1", "rogue__hang", "{}"}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("hang"), json::object());
  // The hanging tool reports one progress step first: the call is in flight.
  ASSERT_TRUE(push_->WaitKind("command_output", 1, std::chrono::seconds(60))) << json(push_->Events()).dump();
  ASSERT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(60))) << json(push_->Events()).dump();
  bool stopped = false;
  for (const auto& e : push_->Events()) {
    const json meta = e.value("ai_meta", json::object());
    if (e["msg_type"] == "command_result" && meta.value("tool_call_id", "") == "c1") stopped = meta.value("outcome", "") == "stopped";
  }
  EXPECT_TRUE(stopped) << json(push_->Events()).dump();

  fake_->OnChat(fake::ToolCallAnswer({{"c2", "rogue__crash", "{}"}}));
  fake_->OnChat(fake::ChatAnswer("it crashed"));
  ASSERT_EQ(Command("crash"), json::object());
  ASSERT_TRUE(push_->WaitDone(2, std::chrono::seconds(60))) << json(push_->Events()).dump();
  std::string failure;
  for (const auto& e : push_->Events()) {
    if (e["msg_type"] == "error" && e.value("ai_meta", json::object()).value("tool_call_id", "") == "c2") failure = e["content"];
  }
  EXPECT_NE(failure.find("工具服务器 rogue 已断开"), std::string::npos) << json(push_->Events()).dump();
  EXPECT_NE(failure.find("exited with status 3"), std::string::npos) << failure;

  // Started again after its back-off: its tools come back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto restarted = [] {
    for (const auto& s : mcp::ProcessHub()->States()) {
      if (s.name == "rogue") return s.status == mcp::ServerStatus::kConnected && s.restarts >= 1;
    }
    return false;
  };
  while (!restarted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the restart runs on the hub's thread
  }
  ASSERT_TRUE(restarted());
  auto echo = mcp::ProcessHub()->Call("rogue__echo", {{"text", "back"}}, {});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "back");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, McpE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
