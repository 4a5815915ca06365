#pragma once
// The ask-before-run step of the tools that change something: run_command, write_file
// and edit_file_by_replace. When the task asks before running, the call waits for the
// user's answer (ApprovalGate); "reject" and "terminate" give the call's result texts
// instead of running it, and a cancelled wait ends the call as a cancellation.
#include <optional>
#include <string>
#include <string_view>

#include "agent/approval.h"
#include "agent/tool.h"

namespace qmt {

// The result texts of a refused call, from its subject and the user's note.
struct RefusalTexts {
  std::string (*denied)(const std::string& subject, const std::string& note);
  std::string (*terminated)(const std::string& subject, const std::string& note);
};

// A refused call's result: "<head>\n<label>: <subject>", then "\n用户说明: <note>"
// when the note is not blank, then "\n<tail>".
std::string RefusalText(std::string_view head, std::string_view label, const std::string& subject,
                        const std::string& note, std::string_view tail);

// How the approval step ended: `refused` holds the call's outcome when it may not go
// ahead; otherwise the call runs, and `approved` says whether the user was asked (its
// result then carries Outcome::kApproved, so the page can tell the answer after a
// reload, when no record of the request is left).
struct ApprovalStep {
  std::optional<ToolOutcome> refused;
  bool approved = false;
  // Marks the result of a call that ran after the user's approval.
  ToolOutcome Mark(ToolOutcome out) const {
    if (approved && out.outcome.empty()) out.outcome = std::string(Outcome::kApproved);
    return out;
  }
};

ApprovalStep AwaitToolApproval(const ToolContext& ctx, const ApprovalRequest& request, const RefusalTexts& texts);

}  // namespace qmt
