/*
 * Holds a call until the user has answered and turns any answer but approval into the outcome that
 * replaces the run. An empty optional tells the caller to go on; a filled one is the call's
 * result. The wording of a refusal comes from the caller's RefusalTexts functions.
 */
#include "agent/tools/tool_approval.h"

#include "agent/text_util.h"

namespace qmt {

std::string RefusalText(std::string_view head, std::string_view label, const std::string& subject,
                        const std::string& note, std::string_view tail) {
  std::string text = std::string(head) + "\n" + std::string(label) + ": " + subject;
  if (!IsBlank(note)) text += "\n用户说明: " + TrimSpace(note);
  text += "\n" + std::string(tail);
  return text;
}

std::optional<ToolOutcome> AwaitToolApproval(const ToolContext& ctx, const ApprovalRequest& request,
                                             const RefusalTexts& texts, bool* approved) {
  // Cleared before any return, so a call that runs without being asked about, or whose wait
  // failed, also reads as not approved.
  if (approved) *approved = false;
  if (!ctx.approval || !ctx.approval->AskBeforeRun()) return std::nullopt;
  auto decision = ctx.approval->Wait(request, ctx.emit, ctx.model, ctx.callId, ctx.token);
  if (!decision) return ToolOutcome::Failure(decision.error());
  switch (decision->action) {
    case ApprovalAction::kApprove:
      if (approved) *approved = true;
      return std::nullopt;
    case ApprovalAction::kReject: {
      ToolOutcome out = ToolOutcome::Text(texts.denied(request.subject, decision->note));
      out.outcome = std::string(Outcome::kRejected);
      return out;
    }
    case ApprovalAction::kTerminate: {
      ToolOutcome out = ToolOutcome::Text(texts.terminated(request.subject, decision->note));
      out.softTerminate = true;
      out.outcome = std::string(Outcome::kTerminated);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace qmt
