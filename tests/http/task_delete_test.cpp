// Deleting a task or a project while its agent runs: the run, its shell and its bash
// end first, then the records and the stored files go, and nothing comes back.
#include <gtest/gtest.h>

#include "agent/agent_harness.h"
#include "attach/attachment_store.h"
#include "platform/process.h"
#include "shell/kinds.h"
#include "support/process_wait.h"

namespace qmt::testing {
namespace {

class TaskDeleteE2E : public AgentE2E {
 protected:
  // A stored upload of the task (its file under data/uploads/task/<id>).
  ChatAttachment upload(const std::string& taskId) {
    std::string content = "notes";
    UploadedFile f;
    f.Filename = "notes.txt";
    f.ContentType = "text/plain";
    f.Read = [&content](char* data, std::size_t size) -> Result<std::size_t> {
      std::size_t n = std::min(size, content.size());
      std::copy_n(content.data(), n, data);
      content.erase(0, n);
      return n;
    };
    auto a = SaveChatAttachmentUpload(taskId, &f);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : ChatAttachment{};
  }

  // Starts a run whose command sleeps; returns the bash's pid and the sleep's.
  std::pair<pid_t, pid_t> startSleepingRun() {
    fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", R"({"command":"sleep 300"})"}}));
    // Were the run to go on after the delete, it would ask again and get this.
    fake_->SetDefault("/v1/chat/completions",
                      fake::ToolCallAnswer({{"cx", "run_command", R"({"command":"echo again"})"}}));
    EXPECT_TRUE(ConnectBash().contains("shell"));
    pid_t shell = LocalShellPid();
    EXPECT_NE(shell, 0);
    EXPECT_EQ(Command("long"), json::object());
    EXPECT_TRUE(push_->WaitKind("assistant"));
    pid_t sleeper = DescendantWithin(shell, std::chrono::seconds(30));
    EXPECT_NE(sleeper, 0);
    return {shell, sleeper};
  }
};

TEST_P(TaskDeleteE2E, DeletingATaskMidRunEndsItsBashAndLeavesNoRecords) {
  ChatAttachment a = upload(taskId_);
  const fs::path folder = fs::path(kUploadDir) / taskId_;
  ASSERT_TRUE(fs::exists(folder));
  auto [shell, sleeper] = startSleepingRun();
  ASSERT_GT(sleeper, 0);

  EXPECT_EQ(Api("/api/task/delete", {{"task_id", taskId_}}), json({{"rows_affected", 1}}));
  EXPECT_FALSE(GetBotByID(taskId_));
  EXPECT_TRUE(ProcessEndedWithin(shell, std::chrono::seconds(30)));
  EXPECT_TRUE(ProcessEndedWithin(sleeper, std::chrono::seconds(30)));
  EXPECT_EQ(fake_->RequestCount(), 1u);
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(GetChatAttachmentByID(a.ID));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Api("/api/shell/list", json::object(), "GET"), json({{"shell_list", json::array()}}));
  EXPECT_EQ(Api("/api/task/delete", {{"task_id", taskId_}}), json({{"rows_affected", 0}}));
}

TEST_P(TaskDeleteE2E, DeletingAProjectDeletesEachOfItsTasksTheSameWay) {
  TaskRecord other;
  other.TaskID = NewUUID();
  other.ProjectID = projectId_;
  other.Title = "other";
  ASSERT_TRUE(db_->CreateTask(other));
  TaskMessageRecord m;
  m.TaskID = other.TaskID;
  m.ProjectID = projectId_;
  m.MsgType = "user";
  m.Content = "old";
  ASSERT_TRUE(db_->InsertTaskMessage(m));
  upload(other.TaskID);
  auto [shell, sleeper] = startSleepingRun();
  ASSERT_GT(sleeper, 0);

  EXPECT_EQ(Api("/api/project/delete", {{"project_id", projectId_}}), json::object());
  EXPECT_FALSE(GetBotByID(taskId_));
  EXPECT_TRUE(ProcessEndedWithin(shell, std::chrono::seconds(30)));
  EXPECT_TRUE(ProcessEndedWithin(sleeper, std::chrono::seconds(30)));
  EXPECT_EQ(fake_->RequestCount(), 1u);
  for (const std::string& id : {taskId_, other.TaskID}) {
    EXPECT_FALSE(db_->GetTask(id)) << id;
    auto rows = db_->ListTaskMessages(id);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << id;
    EXPECT_FALSE(fs::exists(fs::path(kUploadDir) / id)) << id;
  }
  EXPECT_EQ(Api("/api/project/list", json::object())["project_list"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskDeleteE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace qmt::testing
