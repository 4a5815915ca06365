#pragma once
// Command approval and the waiting notices of commands.
//
// ApprovalGate: the ask-before-run switch of a task and the protocol between the
// agent's thread, which waits for the user's answer to one change it is about to make
// (a run_command, or a write by write_file or edit_file_by_replace), and the HTTP
// request that carries that answer. At most one approval is pending (only the input
// thread waits); an answer is taken only while its approval is pending. The wait ends
// at once when the run's token fires (its callback wakes it).
//
// Lock: mu_ guards every field; it is never held while publishing or waiting on
// anything but freed_/answered_.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/record_path.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "shell/shell.h"

namespace qmt {

inline constexpr std::string_view kNoPendingApprovalText = "当前没有待确认的命令";
inline constexpr std::string_view kApprovalMismatchText = "审批 ID 不匹配";
inline constexpr std::string_view kApprovalBusyText = "审批通道繁忙";
inline constexpr std::string_view kApprovalCancelledText = "任务已取消";

enum class ApprovalAction { kApprove, kReject, kTerminate };

// "approve", "reject", "terminate"; any other text is "未知的审批操作: <text>"
// (ErrorCode::kInvalid).
Result<ApprovalAction> ParseApprovalAction(std::string_view text);
std::string_view ApprovalActionName(ApprovalAction action);

// The user's answer to an approval request.
struct CommandApprovalResponse {
  std::string ApprovalID;
  ApprovalAction Action = ApprovalAction::kApprove;
  std::string Note;
};

// What one approval asks about: the tool, its subject (the command, or the path of
// the file to be written; the record's content and PendingCommand) and, for a file
// write, the change as a unified diff.
struct ApprovalRequest {
  std::string funcName;
  std::string subject;
  std::string diff;
};

class ApprovalGate {
 public:
  void SetAskBeforeRun(bool enabled);
  bool AskBeforeRun() const;

  struct Decision {
    ApprovalAction action;
    std::string note;  // trimmed
  };
  // Publishes the "approval_required" record of the request and waits for its answer;
  // a non-blank note is published as the "user" record of formatApprovalUserNote.
  // Error "任务已取消" (ErrorCode::kCancelled) when the token fires first.
  Result<Decision> Wait(const ApprovalRequest& request, const Emit& emit, const std::string& model,
                        const std::string& callId, CancelToken* token);

  // Hands an answer to the pending approval. Errors: "当前没有待确认的命令"
  // (kNotFound), "审批 ID 不匹配" (kInvalid), "审批通道繁忙" (kBusy).
  Status Submit(const CommandApprovalResponse& response);

  // The id of the approval being waited for; empty when none.
  std::string PendingID() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable answered_;               // with mu_: an answer or cancellation
  bool askBeforeRun_ = false;                      // guarded by mu_
  std::string pendingId_;                          // guarded by mu_: empty when none
  std::optional<CommandApprovalResponse> answer_;  // guarded by mu_: room for one
};

// "【命令确认-<label>】\n命令: <command>" and, for a non-blank note,
// "\n补充说明: <trimmed note>".
std::string formatApprovalUserNote(ApprovalAction action, const std::string& command, const std::string& note);

// An observer whose waiting callback publishes a "shell_waiting" record through emit.
RunObserver newShellWaitingObserver(const std::string& taskId, Emit emit);

}  // namespace qmt
