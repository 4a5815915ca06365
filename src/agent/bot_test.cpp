// The bot's queues, approval gate, token and record path without a model: the parts
// that need neither a provider nor a shell. (The full road runs in tests/agent.)
#include "agent/bot.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/approval.h"
#include "agent/record_path.h"

namespace qmt {
namespace {

// A minimal ask-mode input; tests that must tell inputs apart overwrite the prompt.
InputMessage askInput() {
  InputMessage in;
  in.Prompt = "hi";
  in.Model = "m";
  in.Mode = InputMode::kAsk;
  return in;
}

// Plays a whole approval on one thread: Wait publishes the request through emit, emit submits the
// answers, and Wait then finds one already there and returns it.
TEST(ApprovalGate, AnswersAreBoundToThePendingApproval) {
  ApprovalGate gate;
  EXPECT_EQ(gate.Submit({"x", ApprovalAction::kApprove, ""}).error().message(), "当前没有待确认的命令");

  auto token = CancelToken::Create();
  std::string approvalId;
  Status second;
  // Publishing the request happens on the waiting thread once the approval is
  // pending; answering from inside it gives every answer a fixed place in time.
  Emit emit = [&](TaskMessageRecord& r) {
    // Only the request itself is answered; any other record passing through emit is ignored.
    if (r.MsgType != MsgType::kApprovalRequired) return;
    approvalId = r.AiMeta->ApprovalID;
    EXPECT_EQ(r.Content, "ls");
    EXPECT_EQ(r.AiMeta->ToolCallID, "c1");
    // A wrong id is refused without using up the approval, so the reject that follows still
    // counts.
    EXPECT_EQ(gate.Submit({"stale-id", ApprovalAction::kApprove, ""}).error().message(), "审批 ID 不匹配");
    EXPECT_TRUE(gate.Submit({approvalId, ApprovalAction::kReject, " why "}));
    // The first answer has not been picked up yet, so this one is refused as busy and cannot
    // overwrite it. The result is kept and checked after Wait returns.
    second = gate.Submit({approvalId, ApprovalAction::kApprove, ""});
  };
  auto outcome = gate.Wait(ApprovalRequest{"run_command", "ls", ""}, emit, "m", "c1", token.get());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->action, ApprovalAction::kReject);
  // The note was sent as " why ": surrounding spaces are trimmed.
  EXPECT_EQ(outcome->note, "why");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "审批通道繁忙");
  EXPECT_TRUE(second.error().Is(ErrorCode::kBusy));
  // Once answered, the same id is stale.
  EXPECT_EQ(gate.Submit({approvalId, ApprovalAction::kApprove, ""}).error().message(), "当前没有待确认的命令");
}

TEST(ApprovalGate, FiringTheTokenEndsTheWaitAtOnce) {
  ApprovalGate gate;
  auto token = CancelToken::Create();
  // Set on the waiting thread and read by the canceller, hence atomic. It holds the cancel back
  // until the request has been published, so the token fires during the wait and not before it.
  std::atomic<bool> requested{false};
  Emit emit = [&](TaskMessageRecord&) { requested = true; };
  std::thread canceller([&] {
    while (!requested) std::this_thread::yield();
    token->Cancel();
  });
  auto outcome = gate.Wait(ApprovalRequest{"run_command", "ls", ""}, emit, "m", "c1", token.get());
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "任务已取消");
  EXPECT_TRUE(outcome.error().Is(ErrorCode::kCancelled));
}

TEST(Bot, InputQueueHoldsEightAndRefusesTheNinth) {
  // A bot whose threads are not started: nothing takes the inputs.
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  // Fills the queue to kInputQueueCapacity. With no input thread running, SendInput answers as
  // soon as the input is queued.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(bot->SendInput(askInput()));
  auto ninth = bot->SendInput(askInput());
  ASSERT_FALSE(ninth);
  // The text is spelled out instead of using kBusyText, so a change to the constant shows up here.
  EXPECT_EQ(ninth.error().message(), "终端正忙，请等待当前任务完成");
}

TEST(Bot, QueuedInputsAreListedAndWithdrawnById) {
  // Nothing takes the inputs: they stay queued in the order they came.
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  std::vector<std::string> ids;
  for (const char* prompt : {"first", "second", "third"}) {
    InputMessage in = askInput();
    in.Prompt = prompt;
    auto id = bot->SendInput(in);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  EXPECT_NE(ids[0], ids[1]);
  // Reads the queue afresh on each call, so the same helper checks the order before and after a
  // withdrawal.
  auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& in : bot->ReadRunState().queued) out.push_back(in.Prompt);
    return out;
  };
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(bot->ReadRunState().running);

  // The middle input is taken, which shows that removal works away from the head and keeps the
  // order of the rest.
  ASSERT_TRUE(bot->WithdrawInput(ids[1]));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first", "third"}));
  // Withdrawn once; an unknown id changes nothing.
  for (const auto& id : {ids[1], std::string("no-such-input")}) {
    auto again = bot->WithdrawInput(id);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrorCode::kNotFound));
  }
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first", "third"}));
  // The freed place takes a new input again.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(bot->SendInput(askInput()));
  // Two inputs were left and six were added, so the queue is back at eight and refuses one more.
  EXPECT_FALSE(bot->SendInput(askInput()));
}

TEST(PendingRecords, RequestsEndWithTheRecordThatAnswersThem) {
  // Every record carries the approval id "a1"; the cases differ only in type, Done flag and
  // interactive id.
  auto record = [](std::string_view type, bool done = false, std::string interactiveId = "") {
    TaskMessageRecord r;
    r.MsgType = std::string(type);
    r.Done = done;
    AiMeta meta;
    meta.InteractiveID = std::move(interactiveId);
    meta.ApprovalID = "a1";
    r.AiMeta = meta;
    return r;
  };
  // Each case feeds its records in order to a fresh PendingRecords and states which requests must
  // still be open at the end.
  struct Case {
    const char* name;
    std::vector<TaskMessageRecord> records;
    bool approval, waiting;
  };
  // A command or manual result ends the waiting request and an error ends the approval. In the
  // last case it is the Done flag that ends it, while plain "assistant" text leaves both open.
  const std::vector<Case> cases = {
      {"approval asked", {record(MsgType::kApprovalRequired)}, true, false},
      {"waiting for input", {record(MsgType::kShellWaiting, false, "i1")}, false, true},
      {"streaming text keeps both",
       {record(MsgType::kApprovalRequired), record(MsgType::kShellWaiting, false, "i1"), record("assistant")},
       true, true},
      {"command ended", {record(MsgType::kShellWaiting, false, "i1"), record(MsgType::kCommandResult)}, false, false},
      {"manual command ended", {record(MsgType::kShellWaiting, false, "i1"), record(MsgType::kManualResult)}, false,
       false},
      {"call failed", {record(MsgType::kApprovalRequired), record(MsgType::kError)}, false, false},
      {"input ended", {record(MsgType::kApprovalRequired), record("result", true)}, false, false},
  };
  for (const auto& c : cases) {
    PendingRecords pending;
    for (const auto& r : c.records) pending.Observe(r);
    EXPECT_EQ(pending.Approval().has_value(), c.approval) << c.name;
    EXPECT_EQ(pending.Waiting().has_value(), c.waiting) << c.name;
  }

  PendingRecords pending;
  pending.Observe(record(MsgType::kShellWaiting, false, "i1"));
  // Answering a different interactive id must not clear the request; only its own id does.
  pending.Answered("other");
  EXPECT_TRUE(pending.Waiting());
  pending.Answered("i1");
  EXPECT_FALSE(pending.Waiting());
}

TEST(Bot, TokenLifecycle) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  EXPECT_FALSE(bot->CancelTask());  // idle
  // Called by hand in place of a run, so the token's states can be checked without threads or a
  // model.
  auto token = bot->beginTask();
  EXPECT_FALSE(bot->isTaskCancelled());
  EXPECT_TRUE(bot->CancelTask());
  EXPECT_TRUE(bot->isTaskCancelled());
  // The token handed out is the one the bot cancels, so a run holding it sees the cancellation.
  EXPECT_TRUE(token->Cancelled());
  bot->endTask();
  // Once the task has ended the bot holds no token: the earlier cancellation does not carry over
  // to the next input, and there is nothing left to cancel.
  EXPECT_FALSE(bot->isTaskCancelled());
  EXPECT_FALSE(bot->CancelTask());
}

TEST(Bot, RecordsAfterCloseNeverBlock) {
  // The handler runs on the forwarder thread, so the list it fills needs a lock.
  std::mutex mu;
  std::vector<TaskMessageRecord> got;
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  bot->startThreads([&](const TaskMessageRecord& r) {
    std::lock_guard lock(mu);
    got.push_back(r);
  });
  bot->Close();
  // Both threads must be gone before publishing starts; otherwise a forwarder might still be
  // making room and hide a blocking push.
  ASSERT_TRUE(bot->WaitStopped(std::chrono::seconds(30)));
  // With the forwarder gone, far more records than the queue holds return at once.
  for (int i = 0; i < 3 * static_cast<int>(kMessageQueueCapacity); ++i) {
    // The loop makes 300 records for a queue of 100, so a publish that waited for room would hang
    // at the 101st.
    TaskMessageRecord r;
    r.MsgType = "result";
    r.SkipPersist = true;
    r.Content = "x";
    bot->publish(r);
  }
  EXPECT_EQ(bot->SendInput(askInput()).error().message(), "会话不存在");
  std::lock_guard lock(mu);
  // Records published after Close are dropped, so the handler saw none of them.
  EXPECT_TRUE(got.empty());
}

TEST(Bot, ManualCommandsNeedAShellAndACommand) {
  auto bot = std::make_shared<AiBot>("p", "t", nullptr, -1);
  // The missing shell is reported before the null handler could matter.
  EXPECT_EQ(bot->RunManualCommand("ls", nullptr).error().message(), "请先连接 Shell");
  EXPECT_EQ(bot->SubmitShellStdin("id", "x", false).error().message(), "Shell 未连接");
}

TEST(RecordPath, CompletesOnlyEmptyFields) {
  TaskMessageRecord r;
  // Without a shell to ask, the shell type stays empty while the ids are filled in.
  CompleteTaskRecord(r, "p", "t", nullptr);
  EXPECT_EQ(r.ProjectID, "p");
  EXPECT_EQ(r.TaskID, "t");
  EXPECT_EQ(r.ShellType, "");
  TaskMessageRecord other;
  // A task id set beforehand must survive; the bot's "t" fills only an empty field.
  other.TaskID = "mine";
  CompleteTaskRecord(other, "p", "t", nullptr);
  EXPECT_EQ(other.TaskID, "mine");
}

}  // namespace
}  // namespace qmt
