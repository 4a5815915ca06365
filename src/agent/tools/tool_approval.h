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

// Nothing when the call may go ahead (approved, or the task does not ask); otherwise
// the call's outcome. `approved`, when given, is set to whether the user approved it.
std::optional<ToolOutcome> AwaitToolApproval(const ToolContext& ctx, const ApprovalRequest& request,
                                             const RefusalTexts& texts, bool* approved = nullptr);

}  // namespace qmt
