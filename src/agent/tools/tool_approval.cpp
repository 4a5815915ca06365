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

ApprovalStep AwaitToolApproval(const ToolContext& ctx, const ApprovalRequest& request, const RefusalTexts& texts) {
  if (!ctx.approval || !ctx.approval->AskBeforeRun()) return {};
  auto decision = ctx.approval->Wait(request, ctx.emit, ctx.model, ctx.callId, ctx.token);
  if (!decision) return {ToolOutcome::Failure(decision.error())};
  switch (decision->action) {
    case ApprovalAction::kApprove:
      return {std::nullopt, true};
    case ApprovalAction::kReject: {
      ToolOutcome out = ToolOutcome::Text(texts.denied(request.subject, decision->note));
      out.outcome = std::string(Outcome::kRejected);
      return {std::move(out)};
    }
    case ApprovalAction::kTerminate: {
      ToolOutcome out = ToolOutcome::Text(texts.terminated(request.subject, decision->note));
      out.softTerminate = true;
      out.outcome = std::string(Outcome::kTerminated);
      return {std::move(out)};
    }
  }
  return {};
}

}  // namespace qmt
