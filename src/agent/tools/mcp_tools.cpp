/*
 * Offers the hub's tools to the model as function entries and runs the calls made to them.
 * McpToolRow wraps a found tool in a handler that leads to CallTool, which checks the arguments,
 * asks for approval unless the tool is trusted, and then calls the hub with callbacks for progress
 * and questions. Each entry point fetches the process hub anew and copes with there being none.
 */
#include "agent/tools/mcp_tools.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "agent/approval.h"
#include "agent/elicitation.h"
#include "agent/tools/tool_approval.h"
#include "core/records.h"
#include "mcp/hub.h"

namespace qmt {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Progress is shown at most this often: a server that reports every millisecond
// must not flood the page.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// The subject shown for approval: the server, the tool and its arguments.
std::string CallSubject(const mcp::HubTool& tool, std::string_view arguments) {
  return fmt::format("{} / {} {}", tool.server, tool.tool, arguments.empty() ? std::string_view("{}") : arguments);
}

std::string ProgressText(const mcp::Progress& p) {
  // With progress 3, total 10 and message "copying" this gives "3/10 copying"; without a total, "3
  // copying".
  std::string text = p.total ? fmt::format("{:g}/{:g}", p.progress, *p.total) : fmt::format("{:g}", p.progress);
  if (!p.message.empty()) text += " " + p.message;
  return text;
}

// A live record on the tool's card, like a command's output while it runs.
TaskMessageRecord ProgressRecord(const ToolContext& ctx, const std::string& toolName, std::string text) {
  TaskMessageRecord r;
  r.TaskID = ctx.taskId;
  r.MsgType = std::string(MsgType::kCommandOutput);
  r.Content = std::move(text);
  r.SkipPersist = true;
  AiMeta meta;
  meta.Role = "tool";
  meta.FuncName = toolName;
  meta.ToolCallID = ctx.callId;
  r.AiMeta = std::move(meta);
  return r;
}

ToolOutcome CallTool(const ToolContext& ctx, const mcp::HubTool& tool, std::string_view arguments) {
  mcp::Hub* hub = mcp::ProcessHub();
  if (!hub) return ToolOutcome::Failure(Error::Unavailable("工具服务器未启动"));
  // Exceptions are off, so malformed text yields a discarded value, caught below together with
  // valid JSON that is no object, such as "[1]".
  json args = arguments.empty() ? json::object() : json::parse(arguments, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    std::string text = fmt::format("解析 {} 参数失败: 参数必须是 JSON 对象", tool.name);
    ToolOutcome out = ToolOutcome::Text(text);
    out.error = Error::Invalid(text);
    return out;
  }
  // Declared outside the branch because the results below go through step.Mark even when no
  // approval was asked.
  ApprovalStep step;
  if (!tool.trusted) {
    ApprovalRequest request{tool.name, CallSubject(tool, arguments), ""};
    step = AwaitToolApproval(ctx, request, {buildDeniedMcpToolContent, buildSoftTerminateMcpToolContent});
    if (step.refused) return std::move(*step.refused);
  }

  std::mutex progressMu;
  Clock::time_point lastShown{};  // guarded by progressMu
  mcp::CallContext call;
  call.token = ctx.token;
  // The callbacks hold references to locals of this call, so they must not run after it returns.
  call.progress = [&](const mcp::Progress& p) {
    {
      std::lock_guard lock(progressMu);
      auto now = Clock::now();
      // A report that comes too early is dropped, not delayed: after one shown at 0 ms, one at 50
      // ms is lost and one at 250 ms appears. The lock ends before emit, so a slow emit does not
      // hold it.
      if (now - lastShown < kProgressEvery) return;
      lastShown = now;
    }
    if (!ctx.emit) return;
    TaskMessageRecord record = ProgressRecord(ctx, tool.name, ProgressText(p));
    ctx.emit(record);
  };
  call.elicit = [&](const mcp::ElicitRequest& request, CancelToken* withdrawn) {
    return ElicitationDesk::Process().Ask(ctx, tool.name, request, withdrawn);
  };
  auto result = hub->Call(tool.name, args, call);
  // Only a failed call ends here. An error the tool itself reports comes back as a result and
  // becomes prefixed text, with no error set on the outcome.
  if (!result) return step.Mark(ToolOutcome::Failure(result.error()));
  ToolOutcome out;
  out.content = result->isError ? "[工具报告错误]\n" + result->text : result->text;
  for (auto& image : result->images) {
    // Both lists grow together, so an image and its type share an index.
    out.images.push_back(std::move(image.data));
    out.imageMimes.push_back(image.mimeType.empty() ? std::string("image/png") : std::move(image.mimeType));
  }
  if (out.content.empty() && !out.images.empty()) out.content = fmt::format("[{} 张图片]", out.images.size());
  return step.Mark(std::move(out));
}

}  // namespace

std::vector<json> McpToolCatalogEntries() {
  std::vector<json> entries;
  mcp::Hub* hub = mcp::ProcessHub();
  if (!hub) return entries;
  for (const auto& tool : hub->Tools()) {
    // Gaps in a server's schema are filled on a copy, so the entry's parameters are an object with
    // "type" and "properties".
    json parameters = tool.inputSchema.is_object() ? tool.inputSchema : json::object();
    if (!parameters.contains("type")) parameters["type"] = "object";
    if (!parameters.contains("properties")) parameters["properties"] = json::object();
    entries.push_back({{"type", "function"},
                       {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", parameters}}}});
  }
  return entries;
}

std::optional<ToolRow> McpToolRow(std::string_view name) {
  mcp::Hub* hub = mcp::ProcessHub();
  if (!hub) return std::nullopt;
  auto tool = hub->FindTool(name);
  if (!tool) return std::nullopt;
  // The tool is captured by value, so the handler does not depend on the local lookup result.
  return ToolRow{ToolArgs::Raw, [tool = *tool](const ToolContext& ctx, std::string_view arguments) {
                   return CallTool(ctx, tool, arguments);
                 }};
}

std::string buildDeniedMcpToolContent(const std::string& subject, const std::string& note) {
  return RefusalText("[USER_DENIED]\n用户拒绝调用以下工具，工具未运行。", "工具", subject, note,
                     "请根据用户说明调整方案，勿重复相同的调用。");
}

std::string buildSoftTerminateMcpToolContent(const std::string& subject, const std::string& note) {
  return RefusalText("[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下工具未运行。", "工具", subject, note,
                     "请勿再调用工具；请根据已有信息做简短总结并结束。");
}

}  // namespace qmt
