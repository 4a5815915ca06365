#include "agent/approval.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agent/text_util.h"
#include "core/uuid.h"

namespace qmt {

std::string formatApprovalUserNote(const std::string& action, const std::string& command, const std::string& note) {
  std::string label = action;
  if (action == "approve") {
    label = "批准";
  } else if (action == "reject") {
    label = "拒绝";
  } else if (action == "terminate") {
    label = "终止";
  }
  std::string text = fmt::format("【命令确认-{}】\n命令: {}", label, command);
  if (!IsBlank(note)) text += "\n补充说明: " + TrimSpace(note);
  return text;
}

RunObserver newShellWaitingObserver(const std::string& taskId, Emit emit) {
  RunObserver observer;
  observer.OnWaiting = [taskId, emit = std::move(emit)](const WaitingEvent& ev) {
    TaskMessageRecord r;
    r.TaskID = taskId;
    r.MsgType = std::string(MsgType::kShellWaiting);
    r.Content = ev.Partial;
    AiMeta meta;
    meta.Role = "tool";
    meta.FuncName = "run_command";
    meta.InteractiveID = ev.InteractiveID;
    meta.PendingCommand = ev.Command;
    meta.WaitingHint = ev.Hint;
    r.AiMeta = std::move(meta);
    emit(r);
  };
  return observer;
}

Result<AiBot::ApprovalOutcome> AiBot::waitCommandApproval(const std::string& command, const Emit& emit,
                                                          const std::string& model, const std::string& callId,
                                                          const std::string& callName, const CancelTokenPtr& token) {
  (void)callName;
  const std::string approvalId = NewUUID();
  {
    std::lock_guard lock(approvalMu_);
    pendingApprovalID_ = approvalId;
    approvalSlot_.reset();  // an answer meant for an earlier approval is void
  }
  struct ClearPending {
    AiBot* bot;
    ~ClearPending() {
      std::lock_guard lock(bot->approvalMu_);
      bot->pendingApprovalID_.clear();
      bot->approvalSlot_.reset();
    }
  } clearPending{this};
  // Firing the token wakes the wait at once rather than at the next round.
  CancelCallbackGuard wake(token.get(), [this] {
    std::lock_guard lock(approvalMu_);
    approvalCv_.notify_all();
  });

  TaskMessageRecord request;
  request.MsgType = std::string(MsgType::kApprovalRequired);
  request.Content = command;
  AiMeta meta;
  meta.Role = "assistant";
  meta.Model = model;
  meta.ToolCallID = callId;
  meta.FuncName = "run_command";
  meta.ApprovalID = approvalId;
  meta.PendingCommand = command;
  request.AiMeta = std::move(meta);
  emit(request);

  auto cancelled = [&] { return closed_.load() || isTaskCancelled() || (token && token->Cancelled()); };
  while (!cancelled()) {
    std::optional<CommandApprovalResponse> response;
    {
      std::unique_lock lock(approvalMu_);
      // Rounds of 200 ms, as the protocol defines; the token's callback wakes it early.
      approvalCv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return approvalSlot_.has_value() || (token && token->Cancelled()) || closed_.load();
      });
      if (approvalSlot_) {
        response = std::move(approvalSlot_);
        approvalSlot_.reset();
      }
    }
    if (!response) continue;
    if (response->ApprovalID != approvalId) continue;  // an answer to another approval
    std::string note = TrimSpace(response->Note);
    const std::string& action = response->Action;
    if (action == "approve" || action == "reject" || action == "terminate") {
      if (!note.empty()) {
        TaskMessageRecord noteRecord;
        noteRecord.MsgType = std::string(MsgType::kUser);
        noteRecord.Content = formatApprovalUserNote(action, command, note);
        AiMeta noteMeta;
        noteMeta.Role = "user";
        noteMeta.Model = model;
        noteRecord.AiMeta = std::move(noteMeta);
        emit(noteRecord);
      }
      return ApprovalOutcome{action, note};
    }
    return Fail(fmt::format("未知的审批操作: {}", action));
  }
  return Fail(std::string(kApprovalCancelledText));
}

Status AiBot::SubmitCommandApproval(const CommandApprovalResponse& response) {
  // The id test and the hand-over happen under one lock, so an answer can never land
  // in the slot of an approval other than the one it names.
  {
    std::lock_guard lock(approvalMu_);
    if (pendingApprovalID_.empty()) return Fail(std::string(kNoPendingApprovalText));
    if (pendingApprovalID_ != response.ApprovalID) return Fail(std::string(kApprovalMismatchText));
    if (approvalSlot_) return Fail(std::string(kApprovalBusyText));
    approvalSlot_ = response;
  }
  approvalCv_.notify_all();
  return {};
}

Status AiBot::RunManualCommand(const std::string& command, MessageHandler handler) {
  if (!Shell()) return Fail("请先连接 Shell");
  std::string trimmed = TrimSpace(command);
  if (trimmed.empty()) return Fail("命令不能为空");
  if (currentToken()) return Fail("任务执行中，请稍后再试");
  // The lease is taken here, before answering: an agent command that starts next
  // waits for this one instead of sharing the shell with it.
  if (!tryAcquireShell()) return Fail("任务执行中，请稍后再试");
  {
    std::lock_guard lock(stateMu_);
    ++liveThreads_;
  }
  auto self = shared_from_this();
  std::thread([self, trimmed, handler = std::move(handler)]() mutable {
    self->runManualCommand(std::move(trimmed), std::move(handler));
    self->releaseShell();
    self->threadEnded();
  }).detach();
  return {};
}

void AiBot::runManualCommand(std::string command, MessageHandler handler) {
  Emit emit = [this, handler](TaskMessageRecord& r) {
    prepareTaskRecord(r);
    maskRecordSecrets(r);
    if (handler) handler(r);
  };
  auto shell = Shell();
  if (!shell) return;
  std::weak_ptr<AiBot> weak = weak_from_this();
  shell->SetCancelChecker([weak] {
    auto bot = weak.lock();
    return !bot || bot->IsClosed();
  });
  RunObserver observer = newShellWaitingObserver(TaskID, emit);
  RunResult run = shell->Run(command, &observer);
  std::string transcript = TrimSpace(run.transcript);
  if (!run.ok() && transcript.empty()) {
    transcript = fmt::format("[Command]: {}\n\n[Finished]: {}", command, run.error->message());
  }
  if (transcript.empty()) transcript = fmt::format("[Command]: {}\n\n[Finished] Exit Code: 0", command);
  TaskMessageRecord result;
  result.Done = true;
  result.MsgType = std::string(MsgType::kManualResult);
  result.Content = std::move(transcript);
  emit(result);
}

}  // namespace qmt
