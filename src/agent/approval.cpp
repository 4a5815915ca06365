/*
 * Lets a run stop before a command or file write and resume on the user's answer. Wait makes a
 * fresh id, publishes it with the question and sleeps on a condition variable. Submit, called from
 * another thread, fills a one-place slot when the id matches and wakes it. Both sides share the id
 * and slot under one mutex, so a late or misdirected answer is refused. The free functions
 * translate actions to and from words and build related records.
 */
#include "agent/approval.h"

#include <fmt/format.h>

#include "agent/text_util.h"
#include "core/uuid.h"

namespace qmt {

// The match is exact and case-sensitive: "Approve" or "approve " falls through to the error.
Result<ApprovalAction> ParseApprovalAction(std::string_view text) {
  if (text == "approve") return ApprovalAction::kApprove;
  if (text == "reject") return ApprovalAction::kReject;
  if (text == "terminate") return ApprovalAction::kTerminate;
  return Fail(Error::Invalid(fmt::format("未知的审批操作: {}", text)));
}

std::string_view ApprovalActionName(ApprovalAction action) {
  switch (action) {
    case ApprovalAction::kApprove:
      return "approve";
    case ApprovalAction::kReject:
      return "reject";
    case ApprovalAction::kTerminate:
      return "terminate";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "";
}

std::string formatApprovalUserNote(ApprovalAction action, const std::string& command, const std::string& note) {
  std::string_view label;
  switch (action) {
    case ApprovalAction::kApprove:
      label = "批准";
      break;
    case ApprovalAction::kReject:
      label = "拒绝";
      break;
    case ApprovalAction::kTerminate:
      label = "终止";
      break;
  }
  std::string text = fmt::format("【命令确认-{}】\n命令: {}", label, command);
  // Approving "ls" with the note " ok " adds "\n补充说明: ok" after "命令: ls"; a blank note adds
  // nothing.
  if (!IsBlank(note)) text += "\n补充说明: " + TrimSpace(note);
  return text;
}

RunObserver newShellWaitingObserver(const std::string& taskId, Emit emit) {
  RunObserver observer;
  // The callback owns its copies of the id and emit, so it may run after this function has
  // returned.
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

void ApprovalGate::SetAskBeforeRun(bool enabled) {
  std::lock_guard lock(mu_);
  askBeforeRun_ = enabled;
}

std::string ApprovalGate::PendingID() const {
  std::lock_guard lock(mu_);
  return pendingId_;
}

bool ApprovalGate::AskBeforeRun() const {
  std::lock_guard lock(mu_);
  return askBeforeRun_;
}

Result<ApprovalGate::Decision> ApprovalGate::Wait(const ApprovalRequest& ask, const Emit& emit,
                                                  const std::string& model, const std::string& callId,
                                                  CancelToken* token) {
  const std::string& command = ask.subject;
  const std::string approvalId = NewUUID();
  {
    std::lock_guard lock(mu_);
    // Set before the request is published, so an answer sent the moment the record appears already
    // finds its approval pending.
    pendingId_ = approvalId;
    answer_.reset();  // an answer meant for an earlier approval is void
  }
  // Clears the gate on every way out, including cancellation and an exception from emit, so no
  // stale id stays pending.
  struct ClearPending {
    ApprovalGate* gate;
    ~ClearPending() {
      std::lock_guard lock(gate->mu_);
      gate->pendingId_.clear();
      gate->answer_.reset();
    }
  } clearPending{this};
  // Taking mu_ keeps the notification from falling between the waiter's test and its sleep, where
  // it would be lost.
  CancelCallbackGuard wake(token, [this] {
    std::lock_guard lock(mu_);
    answered_.notify_all();
  });

  TaskMessageRecord request;
  request.MsgType = std::string(MsgType::kApprovalRequired);
  request.Content = command;
  AiMeta meta;
  meta.Role = "assistant";
  meta.Model = model;
  meta.ToolCallID = callId;
  meta.FuncName = ask.funcName;
  meta.ApprovalID = approvalId;
  meta.PendingCommand = command;
  meta.ApprovalDiff = ask.diff;
  request.AiMeta = std::move(meta);
  emit(request);

  CommandApprovalResponse response;
  {
    std::unique_lock lock(mu_);
    // Submit only lets in answers naming this approval.
    answered_.wait(lock, [&] { return answer_.has_value() || (token && token->Cancelled()); });
    // Tests the slot, not the token: an answer already in place wins over a cancellation that
    // arrives with it.
    if (!answer_) return Fail(Error::Cancelled(std::string(kApprovalCancelledText)));
    response = std::move(*answer_);
    answer_.reset();
    // Emptied under the same lock that takes the answer, so a repeated Submit is told nothing is
    // pending while the note is still being published.
    pendingId_.clear();
  }
  std::string note = TrimSpace(response.Note);
  if (!note.empty()) {
    TaskMessageRecord noteRecord;
    noteRecord.MsgType = std::string(MsgType::kUser);
    noteRecord.Content = formatApprovalUserNote(response.Action, command, note);
    AiMeta noteMeta;
    noteMeta.Role = "user";
    noteMeta.Model = model;
    noteMeta.Outcome = std::string(Outcome::kApprovalNote);
    noteRecord.AiMeta = std::move(noteMeta);
    emit(noteRecord);
  }
  return Decision{response.Action, std::move(note)};
}

Status ApprovalGate::Submit(const CommandApprovalResponse& response) {
  // The id test and the hand-over happen under one lock, so an answer can never land
  // in the slot of an approval other than the one it names.
  {
    std::lock_guard lock(mu_);
    if (pendingId_.empty()) return Fail(Error::NotFound(std::string(kNoPendingApprovalText)));
    if (pendingId_ != response.ApprovalID) return Fail(Error::Invalid(std::string(kApprovalMismatchText)));
    // Hit when a second answer arrives before the waiter has taken the first; the first one
    // stands.
    if (answer_) return Fail(Error::Busy(std::string(kApprovalBusyText)));
    answer_ = response;
  }
  answered_.notify_all();
  return {};
}

}  // namespace qmt
