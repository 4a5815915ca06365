#include "agent/tools/run_command.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/checkpoint_step.h"
#include "agent/command_run.h"
#include "agent/prompts.h"
#include "agent/shell_lease.h"
#include "agent/text_util.h"
#include "agent/tools/tool_approval.h"
#include "agent/tools/tool_args.h"
#include "core/console.h"

namespace qmt {

namespace {

// {"command": text}; absent arguments, an absent "command" (or null) is the empty
// command, as a lenient decoder reads it.
Result<std::string> decodeCommand(std::string_view arguments) {
  auto args = ToolArgsReader::Parse(arguments.empty() ? std::string_view("{}") : arguments, kRunCommandTool);
  if (!args) return std::unexpected(args.error());
  return args->String("command");
}

}  // namespace

TaskMessageRecord commandOutputRecord(const std::string& taskId, const std::string& callId, std::string_view display) {
  // The tail: what the card shows folded; a long output's head arrives with the result.
  if (display.size() > kCommandOutputTailBytes) {
    display.remove_prefix(display.size() - kCommandOutputTailBytes);
    if (auto nl = display.find('\n'); nl != std::string_view::npos) display.remove_prefix(nl + 1);
  }
  TaskMessageRecord r;
  r.TaskID = taskId;
  r.MsgType = std::string(MsgType::kCommandOutput);
  r.Content = std::string(display);
  r.SkipPersist = true;
  AiMeta meta;
  meta.Role = "tool";
  meta.FuncName = std::string(kRunCommandTool);
  meta.ToolCallID = callId;
  r.AiMeta = std::move(meta);
  return r;
}

void AddShellTools(ToolTable& table) { table.Add(std::string(kRunCommandTool), ToolArgs::Raw, runCommandTool); }

nlohmann::json RunCommandToolEntry(const std::string& description, bool english) {
  return ToolCatalogEntry(kRunCommandTool, description, {{"command", "string", RunCommandParamDescription(english)}},
                          {"command"});
}

std::string buildDeniedToolContent(const std::string& command, const std::string& note) {
  return RefusalText("[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。", "命令", command, note,
                     "请根据用户说明调整方案，勿重复执行相同命令。");
}

std::string buildSoftTerminateToolContent(const std::string& command, const std::string& note) {
  return RefusalText("[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下命令未运行。", "命令", command, note,
                     "请勿再调用 run_command；请根据已有信息做简短总结并结束。");
}

ToolOutcome runCommandTool(const ToolContext& ctx, std::string_view arguments) {
  auto decoded = decodeCommand(arguments);
  if (!decoded) {
    std::string text = fmt::format("解析 run_command 参数 command 失败: {}", decoded.error().message());
    ColorPrintf(Color::kRed, "{}\n", text);
    ToolOutcome out = ToolOutcome::Text(text);
    out.error = Error::Invalid(text);
    return out;
  }
  const std::string command = std::move(*decoded);

  if (!ctx.shellLease) return ToolOutcome::Failure(Error::Unavailable(std::string(kNeedShellText)));
  ShellLease& lease = *ctx.shellLease;
  // One command at a time in the shell: a manual command in progress is waited for.
  // The lease is taken before the approval, so the text shown for approval is the one
  // this session will run (preparation depends on the session).
  auto held = lease.Acquire(ctx.token);
  if (!held) {
    if (held.error().Is(ErrorCode::kCancelled)) {
      return ToolOutcome::Failure(Error::Cancelled(fmt::format("命令已取消：{}", command)));
    }
    return ToolOutcome::Failure(held.error());
  }

  // The approval shows the command as this session will run it.
  const ApprovalRequest request{std::string(kRunCommandTool), held->shell().PreparedCommand(command), ""};
  ApprovalStep step =
      AwaitToolApproval(ctx, request, RefusalTexts{buildDeniedToolContent, buildSoftTerminateToolContent});
  if (step.refused) {
    ToolOutcome& refused = *step.refused;
    if (refused.outcome == Outcome::kRejected || refused.outcome == Outcome::kTerminated) {
      CommandRun notRun;
      notRun.how = std::string(refused.outcome == Outcome::kRejected ? RunHow::kRejected : RunHow::kTerminated);
      notRun.command = request.subject;
      refused.commandRun = ToJson(notRun);
    }
    return std::move(refused);
  }
  CommandRun info;
  info.how = std::string(step.approved ? RunHow::kApproved : RunHow::kUnasked);
  info.command = request.subject;
  info.workDir = held->shell().WorkingFolder(ctx.token);

  // The command's own records show the passwords typed for it masked.
  RunObserver observer = newShellWaitingObserver(ctx.taskId, [&](TaskMessageRecord& r) {
    r.Content = lease.Mask(std::move(r.Content));
    if (r.AiMeta) r.AiMeta->PendingCommand = lease.Mask(std::move(r.AiMeta->PendingCommand));
    ctx.emit(r);
  });
  // The output grows in the command's card while it runs.
  observer.OnOutput = [&](const std::string& display) {
    TaskMessageRecord r = commandOutputRecord(ctx.taskId, ctx.callId, display);
    r.Content = lease.Mask(std::move(r.Content));
    ctx.emit(r);
  };
  // What the command may change is recorded first, so the step can be undone.
  const StepCoverage coverage = CheckpointCommandStep(ctx, held->shell(), command);
  const auto started = std::chrono::steady_clock::now();
  RunResult run = held->shell().Run(command, &observer, ctx.token);
  FinishCommandRun(info, run, started, lease);
  ToolOutcome out = ToolOutcome::Text(lease.Mask(TrimInPlace(std::move(run.transcript))));
  coverage.ApplyTo(out);
  out.commandRun = ToJson(info);
  if (!run.ok()) {
    if (out.content.empty()) {
      out.content = fmt::format("执行命令出错: {}\n错误信息: {}", command, run.error->message());
    }
    ColorPrintf(Color::kRed, "{}\n", out.content);
    out.error = run.error;
    return step.Mark(std::move(out));
  }
  if (out.content.empty()) out.content = fmt::format("【命令】{}\n\n【结束】退出码: 0", command);
  return step.Mark(std::move(out));
}

}  // namespace qmt
