// The bot's queues, approvals and token without a model: the parts that do not need a
// provider or a shell. (The full road runs in tests/agent.)
#include "agent/bot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/approval.h"

namespace qmt {
namespace {

struct Collected {
  std::mutex mu;
  std::vector<TaskMessageRecord> records;
};

TEST(Bot, ApprovalIsBoundToItsId) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  EXPECT_EQ(bot->SubmitCommandApproval({"x", "approve", ""}).error().message(), "当前没有待确认的命令");

  auto token = CancelToken::Create();
  std::string approvalId;
  std::mutex mu;
  std::condition_variable cv;
  Emit emit = [&](TaskMessageRecord& r) {
    if (r.MsgType == MsgType::kApprovalRequired) {
      std::lock_guard lock(mu);
      approvalId = r.AiMeta->ApprovalID;
      cv.notify_all();
    }
  };
  Result<AiBot::ApprovalOutcome> outcome = Fail("not run");
  std::thread waiter([&] { outcome = bot->waitCommandApproval("ls", emit, "m", "c1", "run_command", token); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !approvalId.empty(); });
  }
  EXPECT_EQ(bot->SubmitCommandApproval({"stale-id", "approve", ""}).error().message(), "审批 ID 不匹配");
  ASSERT_TRUE(bot->SubmitCommandApproval({approvalId, "reject", " why "}));
  waiter.join();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->action, "reject");
  EXPECT_EQ(outcome->note, "why");
  // Once answered, the same id is stale.
  EXPECT_EQ(bot->SubmitCommandApproval({approvalId, "approve", ""}).error().message(), "当前没有待确认的命令");
}

TEST(Bot, CancellingEndsTheApprovalWait) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  auto token = CancelToken::Create();
  std::atomic<bool> requested{false};
  Emit emit = [&](TaskMessageRecord&) { requested = true; };
  std::thread canceller([&] {
    while (!requested) std::this_thread::yield();
    token->Cancel();
  });
  auto outcome = bot->waitCommandApproval("ls", emit, "m", "c1", "run_command", token);
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "任务已取消");
}

TEST(Bot, InputQueueHoldsEightAndRefusesTheNinth) {
  // A bot whose threads are not started: nothing takes the inputs.
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(bot->SendInput("", "hi", "m", "ask", false, false, {}, std::nullopt, 0));
  auto ninth = bot->SendInput("", "hi", "m", "ask", false, false, {}, std::nullopt, 0);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(), "终端正忙，请等待当前任务完成");
}

TEST(Bot, TokenLifecycle) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  EXPECT_FALSE(bot->CancelTask());  // idle
  auto token = bot->beginTask();
  EXPECT_FALSE(bot->isTaskCancelled());
  EXPECT_TRUE(bot->CancelTask());
  EXPECT_TRUE(bot->isTaskCancelled());
  EXPECT_TRUE(token->Cancelled());
  bot->endTask();
  EXPECT_FALSE(bot->isTaskCancelled());
  EXPECT_FALSE(bot->CancelTask());
}

TEST(Bot, RecordsAfterCloseNeverBlock) {
  Collected got;
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  bot->startThreads([&](const TaskMessageRecord& r) {
    std::lock_guard lock(got.mu);
    got.records.push_back(r);
  });
  bot->Close();
  ASSERT_TRUE(bot->WaitStopped(std::chrono::seconds(5)));
  // With the forwarder gone, far more records than the queue holds return at once.
  for (int i = 0; i < 3 * static_cast<int>(kMessageQueueCapacity); ++i) {
    TaskMessageRecord r;
    r.MsgType = "result";
    r.SkipPersist = true;
    r.Content = "x";
    bot->publish(r);
  }
  EXPECT_FALSE(bot->SendInput("", "hi", "m", "ask", false, false, {}, std::nullopt, 0));
}

TEST(Bot, PrepareFillsIdsOnlyWhenEmpty) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  TaskMessageRecord r;
  bot->PrepareTaskRecord(r);
  EXPECT_EQ(r.ProjectID, "p");
  EXPECT_EQ(r.TaskID, "t");
  EXPECT_EQ(r.ShellType, "");
  TaskMessageRecord other;
  other.TaskID = "mine";
  bot->PrepareTaskRecord(other);
  EXPECT_EQ(other.TaskID, "mine");
}

}  // namespace
}  // namespace qmt
