// The file tools and the calculator through the agent: the fake model provider asks
// for them, a real bash session supplies the current directory that relative paths
// are taken under, and the results reach the model and the push channel.
#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_harness.h"
#include "support/sshd_server.h"

namespace qmt::testing {
namespace {

using FileToolsE2E = AgentE2E;

// Runs the agent's file tools and calculator from scripted model calls and compares three views of
// each outcome: the pushed records, the messages sent back to the model, and the bytes on disk.
// Answers are queued and a shell connected before the user's command goes out, and results are
// read after the run reports its end. Tool results are matched to calls by position, which works
// because calls are carried out in the order the model gave them. The approval tests add a
// dialogue in the middle: the run stops at each write until the test answers or cancels.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The contents of the "command_result" and "error" records, in order.
std::vector<std::string> toolRecords(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string kind = e.value("msg_type", "");
    // A failed tool call arrives as an "error" that is not done, and is kept so that result i
    // still belongs to call i. An error marked done closes the run and answers no call.
    if (kind == "command_result" || (kind == "error" && !e.value("done", false))) out.push_back(e["content"]);
  }
  return out;
}

TEST_P(FileToolsE2E, ListDirOfDotAfterCdSeesTheShellsDirectory) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work / "sub");
  // The five bytes written here are the "(5 bytes)" expected in the listing.
  std::ofstream(work / "sub" / "seen.txt") << "12345";
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", json{{"command", "cd " + work.string()}}.dump()}}));
  // Sent as a second answer, so the cd of the first has finished. A dot and an empty path must
  // both mean the shell's current directory.
  fake_->OnChat(fake::ToolCallAnswer({{"c2", "list_dir", R"({"path":"."})"}, {"c3", "list_dir", R"({"path":""})"}}));
  fake_->OnChat(fake::ChatAnswer("listed"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("list it"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto events = push_->Events();
  // One "assistant" record per answer with tool calls, followed by one result per call: one for
  // the cd, then two for the listings. The closing text comes as "result".
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "assistant", "command_result", "assistant",
                                                     "command_result", "command_result", "result"}));
  // The branch and name take 16 characters, and 22 spaces pad them to 38 before the size.
  const std::string tree = "Directory tree for: " + work.string() + "\n\n└── sub/\n    └── seen.txt" +
                           std::string(22, ' ') + " (5 bytes)\n";
  auto results = toolRecords(events);
  // Index 0 is the cd, so the two listings are at 1 and 2.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1], tree);
  EXPECT_EQ(results[2], tree);
  EXPECT_EQ(events[4]["ai_meta"]["func_name"], "list_dir");
  EXPECT_EQ(events[4]["ai_meta"]["tool_call_id"], "c2");
}

TEST_P(FileToolsE2E, WriteThenReadRoundTripsUnderTheShellsDirectory) {
  const fs::path work = dir_ / "round";
  fs::create_directories(work);
  // Non-ASCII text, quotes, CRLF and a tab have to survive JSON escaping both ways and be written
  // without newline translation.
  const std::string content = "line 1\n中文 \"quoted\"\r\n\ttab\n";
  // The literal is split because a hex escape takes every hex digit that follows: "\xfeend" would
  // read the e as part of the number.
  std::ofstream(work / "bytes.bin", std::ios::binary) << "ok\xff\xfe" "end";
  // The order matters: c2 creates the file in a folder that does not exist yet, c3 has no
  // overwrite flag and so appends, and c4 reads what both left.
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "run_command", json{{"command", "cd " + work.string()}}.dump()},
      {"c2", "write_file", json{{"path", "notes/a.txt"}, {"content", content}, {"overwrite", true}}.dump()},
      {"c3", "write_file", json{{"path", "notes/a.txt"}, {"content", "more"}}.dump()},
      {"c4", "read_file", R"({"path":"notes/a.txt"})"},
      {"c5", "read_file", R"({"path":"bytes.bin"})"},
  }));
  fake_->OnChat(fake::ChatAnswer("round trip done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("write and read"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  const fs::path file = work / "notes" / "a.txt";
  auto results = toolRecords(push_->Events());
  ASSERT_EQ(results.size(), 5u);
  // The message speaks of overwriting although the file is new, since it follows the overwrite
  // flag, and it gives the resolved absolute path.
  EXPECT_EQ(results[1], "文件已成功覆盖写入: " + file.string());
  EXPECT_EQ(results[2], "文件已成功追加写入: " + file.string());
  EXPECT_EQ(results[3], content + "more");
  EXPECT_EQ(slurp(file), content + "more");

  // The model was given the file's text as the result of its read.
  auto messages = RequestMessages(1);
  ASSERT_FALSE(messages.empty());
  // The second request ends with the five tool results in call order, so the last two are the
  // reads c4 and c5.
  EXPECT_EQ(messages[messages.size() - 2]["role"], "tool");
  EXPECT_EQ(messages[messages.size() - 2]["content"], content + "more");
  // Bytes that are not UTF-8 reach the model and the push channel as replacement
  // characters rather than breaking the run.
  EXPECT_EQ(messages.back()["content"], "ok\uFFFD\uFFFDend");
  EXPECT_EQ(results[4], "ok\uFFFD\uFFFDend");
}

TEST_P(FileToolsE2E, EditWithTwoMatchesIsRefusedAndChangesNothing) {
  const fs::path file = dir_ / "twice.py";
  // The line "x = 1" stands first and third, so the old content given below matches twice and
  // names no single place.
  const std::string original = "x = 1\nprint(x)\nx = 1\n";
  std::ofstream(file, std::ios::binary) << original;
  const std::string args =
      json{{"path", file.string()}, {"old_content", "x = 1\n"}, {"new_content", "x = 2\n"}}.dump();
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "edit_file_by_replace", args}}));
  fake_->OnChat(fake::ChatAnswer("could not edit"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("edit"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto events = push_->Events();
  // The refused edit is an "error" record in the place of a result, and the run still goes on to
  // the model's closing answer.
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"user", "assistant", "error", "result"}));
  const std::string content = events[2]["content"];
  // The record holds the call as JSON, then the reason. Both ends are checked, leaving the form of
  // the arguments in between open.
  EXPECT_TRUE(content.starts_with("调用: {\"index\":0,\"name\":\"edit_file_by_replace\",\"arguments\":")) << content;
  EXPECT_TRUE(content.ends_with(", 错误: 修改失败：在文件中找到了 2 处匹配的 old_content 代码块。"
                                "为了安全，请提供更多上下文以确保只匹配唯一的一处。"))
      << content;
  EXPECT_EQ(slurp(file), original);
}

TEST_P(FileToolsE2E, CalculateAnswersAndTheCatalogueListsTheTools) {
  // The j delimiter is needed because an expression ending in a parenthesis puts )\" inside the
  // text, which would close a plain raw string.
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "calculate", R"j({"expression":"2 + 3 * 4"})j"},
      {"c2", "calculate", R"j({"expression":"sqrt(16) + sin(pi/2)"})j"},
      {"c3", "calculate", R"j({"expression":"max(5, 8)"})j"},
      {"c4", "calculate", R"j({"expression":"(100 - 30) * 0.85"})j"},
      {"c5", "calculate", R"j({"expression":"-2^2 + 2^-1"})j"},
      {"c6", "calculate", R"j({"expression":"1 / 0"})j"},
  }));
  fake_->OnChat(fake::ChatAnswer("14"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("compute"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto results = toolRecords(push_->Events());
  ASSERT_EQ(results.size(), 6u);
  // Multiplication comes first: 2 + 12. A whole result is printed without decimals.
  EXPECT_EQ(results[0], "计算结果: 14");
  EXPECT_EQ(results[1], "计算结果: 5");
  EXPECT_EQ(results[2], "计算结果: 8");
  EXPECT_EQ(results[3], "计算结果: 59.5");
  // The minus sign binds tighter than the power: (-2)^2 is 4, plus 2^-1 = 0.5, gives 4.5. With the
  // other precedence it would be -3.5.
  EXPECT_EQ(results[4], "计算结果: 4.5");
  // Division by zero is reported as a failed call, not as infinity, and the run continues.
  EXPECT_TRUE(results[5].ends_with(", 错误: 计算错误: 除零错误")) << results[5];

  const json request = fake_->Requests()[0].Json();
  std::vector<std::string> names;
  for (const auto& t : request["tools"]) names.push_back(t["function"]["name"]);
  // The browser tools follow these when Chrome is found.
  names.resize(std::min<size_t>(names.size(), 8));
  EXPECT_EQ(names, (std::vector<std::string>{"run_command", "calculate", "read_file", "write_file", "summarize_file",
                                              "search_files", "edit_file_by_replace", "list_dir"}));
}

// Over SSH the catalogue holds no file tool, and a model that calls one anyway is told
// to use run_command rather than being given a file of this machine.
TEST_P(FileToolsE2E, OverSshFileToolsAreNotOffered) {
  auto sshd = SshdServer::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
    c.sshList = {(*sshd)->RootHost("test host")};
    return {};
  }));
  // The file exists on this machine, so a read that was wrongly let through would succeed and show
  // its text in the result.
  const fs::path local = dir_ / "local.txt";
  std::ofstream(local) << "local only";
  // A refused call and a permitted one share an answer, showing that the refusal does not stop the
  // calls after it.
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "read_file", json{{"path", local.string()}}.dump()},
                                      {"c2", "calculate", R"j({"expression":"6 * 7"})j"}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  json connected =
      Api("/api/shell/connect", {{"shell", {{"type", "SSH"}, {"ssh_index", 0}}}, {"task_id", taskId_}, {"project_id", projectId_}});
  ASSERT_TRUE(connected.contains("shell")) << connected.dump();
  ASSERT_EQ(Command("remote"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  auto results = toolRecords(push_->Events());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ends_with(", 错误: 当前是 SSH 会话，没有本地文件工具 read_file；请使用 run_command 在远程主机上完成文件操作。"))
      << results[0];
  EXPECT_EQ(results[0].find("local only"), std::string::npos);
  EXPECT_EQ(results[1], "计算结果: 42");
  const json request = fake_->Requests()[0].Json();
  std::vector<std::string> names;
  for (const auto& t : request["tools"]) {
    std::string name = t["function"]["name"];
    // Browser tools depend on whether Chrome is found, so they are left out to keep the comparison
    // the same on every machine.
    if (!name.starts_with("browser_")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"run_command", "calculate"}));
  // The shells are closed before sshd, a local of this test, goes out of scope.
  CloseAllBots();
}

// With ask-before-run on, the writing tools wait for the user like run_command: the
// request names the tool and the path and carries the change as a diff; a refused or
// terminated write leaves the disk as it was; the reading tools never ask.
TEST_P(FileToolsE2E, WritesUnderAskBeforeRunWaitForApproval) {
  const fs::path work = dir_ / "asked";
  fs::create_directories(work);
  const fs::path kept = work / "kept.txt";
  const fs::path fresh = work / "fresh.txt";
  std::ofstream(kept) << "a\nb\nc\n";
  // The read and the overwrite come in one answer, so the first request for approval must already
  // be for c2.
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "read_file", json{{"path", kept.string()}}.dump()},
      {"c2", "write_file", json{{"path", kept.string()}, {"content", "gone\n"}, {"overwrite", true}}.dump()},
  }));
  fake_->OnChat(fake::ToolCallAnswer({{"c3", "edit_file_by_replace",
                                       json{{"path", kept.string()}, {"old_content", "b\n"}, {"new_content", "B\n"}}.dump()}}));
  fake_->OnChat(fake::ToolCallAnswer({{"c4", "write_file", json{{"path", fresh.string()}, {"content", "x\ny"}}.dump()}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  // Switched on before the command is sent, so that the first write already has to wait.
  ASSERT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}).value("ok", false), true);
  ASSERT_EQ(Command("change files"), json::object());

  // Waits for the n-th request and returns the latest one. These are the same record, because the
  // run cannot reach its next write until this one is answered.
  auto approvalOf = [&](size_t n) {
    EXPECT_TRUE(push_->WaitKind("approval_required", n)) << json(push_->Events()).dump();
    json found;
    for (const auto& e : push_->Events()) {
      if (e.value("msg_type", "") == "approval_required") found = e;
    }
    return found;
  };
  // The note goes with every action, though only the rejection below is checked for carrying it
  // back to the model.
  auto answer = [&](const json& approval, const std::string& action) {
    return Api("/api/shell/approval", {{"task_id", taskId_},
                                       {"approval_id", approval["ai_meta"]["approval_id"]},
                                       {"action", action},
                                       {"note", "no"}});
  };

  json overwrite = approvalOf(1);
  EXPECT_EQ(overwrite["content"], kept.string());
  EXPECT_EQ(overwrite["ai_meta"]["func_name"], "write_file");
  EXPECT_EQ(overwrite["ai_meta"]["pending_command"], kept.string());
  EXPECT_EQ(overwrite["ai_meta"]["tool_call_id"], "c2");
  // The leading slash is dropped so that the a/ and b/ prefixes join cleanly. Three lines become
  // one, and the unified format leaves out a count of 1, hence "+1" and not "+1,1".
  EXPECT_EQ(overwrite["ai_meta"]["approval_diff"],
            "--- a/" + kept.relative_path().string() + "\n+++ b/" + kept.relative_path().string() + "\n@@ -1,3 +1 @@\n-a\n-b\n-c\n+gone\n");
  EXPECT_EQ(answer(overwrite, "reject"), json({{"ok", true}}));

  json edit = approvalOf(2);
  EXPECT_EQ(edit["ai_meta"]["func_name"], "edit_file_by_replace");
  // One line changes, and its neighbours a and c appear as context, so both sides count three
  // lines. The diff starts from the original text because the overwrite was refused.
  EXPECT_EQ(edit["ai_meta"]["approval_diff"],
            "--- a/" + kept.relative_path().string() + "\n+++ b/" + kept.relative_path().string() + "\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // Read while the edit is still waiting, so this sees the effect of the rejection alone.
  EXPECT_EQ(slurp(kept), "a\nb\nc\n") << "the refused overwrite changed the file";
  EXPECT_EQ(answer(edit, "approve"), json({{"ok", true}}));

  json create = approvalOf(3);
  // A new file is compared with /dev/null, giving the empty range -0,0. The text "x\ny" has no
  // final newline, which the last line of the diff records.
  EXPECT_EQ(create["ai_meta"]["approval_diff"],
            "--- /dev/null\n+++ b/" + fresh.relative_path().string() + "\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n");
  EXPECT_EQ(answer(create, "terminate"), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  // Of the three requests only the approved edit reached the disk: b became B, and neither "gone"
  // nor the new file was written.
  EXPECT_EQ(slurp(kept), "a\nB\nc\n");
  EXPECT_FALSE(fs::exists(fresh));
  size_t approvals = 0;
  for (const auto& e : push_->Events()) approvals += e.value("msg_type", "") == "approval_required";
  EXPECT_EQ(approvals, 3u) << "read_file must not ask";
  auto results = toolRecords(push_->Events());
  // Refused and terminated writes still give a result each, so four calls have four records and
  // the model learns of every outcome.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "a\nb\nc\n");
  // The denial names the file, passes on the user's note and tells the model not to repeat the
  // same change.
  EXPECT_EQ(results[1], "[USER_DENIED]\n用户拒绝修改以下文件，文件未改动。\n文件: " + kept.string() +
                            "\n用户说明: no\n请根据用户说明调整方案，勿重复相同的修改。");
  EXPECT_EQ(results[2], "文件已成功修改: " + kept.string());
  EXPECT_TRUE(results[3].starts_with("[USER_SOFT_TERMINATE]\n")) << results[3];
}

// A cancelled run ends a pending file approval and writes nothing.
TEST_P(FileToolsE2E, CancelWhileAWriteWaitsForApprovalWritesNothing) {
  const fs::path target = dir_ / "never.txt";
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "write_file", json{{"path", target.string()}, {"content", "x"}}.dump()}}));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Api("/api/shell/ask-mode", {{"task_id", taskId_}, {"enabled", true}}).value("ok", false), true);
  ASSERT_EQ(Command("write"), json::object());
  // Makes sure the write is already waiting, so that the cancel meets a pending approval and not a
  // run that has yet to get there.
  ASSERT_TRUE(push_->WaitKind("approval_required")) << json(push_->Events()).dump();
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  EXPECT_FALSE(fs::exists(target));
}

// Parameterised tests run only when instantiated; SQLite is the one engine chosen here.
INSTANTIATE_TEST_SUITE_P(Sqlite, FileToolsE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
