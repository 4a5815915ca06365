/*
 * Keeps the latest approval request and the latest input request of a run until a later record or
 * an answer clears them, handing out copies under the lock.
 */
#include "agent/run_state.h"

namespace qmt {

void PendingRecords::Observe(const TaskMessageRecord& record) {
  std::lock_guard lock(mu_);
  const std::string& type = record.MsgType;
  if (type == MsgType::kApprovalRequired) {
    approval_ = record;
  } else if (type == MsgType::kShellWaiting) {
    waiting_ = record;
  } else if (type == MsgType::kCommandResult || type == MsgType::kManualResult || type == MsgType::kError) {
    // The command ended (or the call failed): nothing it asked for is pending.
    waiting_.reset();
    approval_.reset();
  }
  // Runs after the type was handled, so a final record leaves nothing pending, whatever its type.
  if (record.Done) {
    waiting_.reset();
    approval_.reset();
  }
}

void PendingRecords::Answered(const std::string& interactiveId) {
  std::lock_guard lock(mu_);
  // The id must match, so an answer to an earlier command cannot clear a newer request.
  if (waiting_ && waiting_->AiMeta && waiting_->AiMeta->InteractiveID == interactiveId) waiting_.reset();
}

std::optional<TaskMessageRecord> PendingRecords::Approval() const {
  std::lock_guard lock(mu_);
  return approval_;
}

std::optional<TaskMessageRecord> PendingRecords::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qmt
