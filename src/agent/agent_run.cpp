/*
 * Conducts one input to its final record. Run chooses between ask mode and the task loop, and the
 * loop keeps a single conversation that the request points at, so whatever a step appends is what
 * the next model call sends. A step asks the model, publishes its answer, then runs the tool calls
 * in order and appends one tool entry for each. Cancellation is polled around the model call and
 * around each tool, and every way out of the task loop publishes a closing record with Done set.
 */
#include "agent/agent_run.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/ask_mode.h"
#include "agent/history.h"
#include "agent/shell_lease.h"
#include "agent/text_util.h"
#include "agent/tools.h"
#include "agent/tools/run_command.h"
#include "core/console.h"
#include "core/json_parse.h"
#include "core/json_text.h"
#include "llm/provider_registry.h"
#include "shell/tool_path.h"

namespace qmt {

namespace {

// The counters and texts of an answer, as the assistant-like records carry them, with
// how long the model call took. A call answered in one piece cannot tell its prompt
// time from its generation time, so both durations are the whole call and the speed
// shown from them is the call's overall rate.
AiMeta answerMeta(const LLMAnswer& answer, bool withToolCalls, std::chrono::nanoseconds took) {
  AiMeta meta;
  // A role that is empty or only blanks becomes "assistant", so the record still has a usable
  // role.
  std::string role = TrimSpace(answer.Message.Role);
  meta.Role = role.empty() ? "assistant" : role;
  meta.Model = answer.Model;
  meta.Thinking = answer.Message.Thinking;
  if (withToolCalls) meta.ToolCalls = ToolCallsToMeta(answer.Message.ToolCalls);
  meta.PromptEvalCount = answer.PromptEvalCount;
  meta.EvalCount = answer.EvalCount;
  meta.TotalDuration = took.count();
  meta.EvalDuration = took.count();
  return meta;
}

// The call ID ties a result record to its call; the model is the one named in the answer, which
// can differ from the one requested.
AiMeta toolMeta(const LLMToolCall& call, const std::string& model) {
  AiMeta meta;
  meta.Role = "tool";
  meta.ToolCallID = call.ID;
  meta.FuncName = call.Function.Name;
  meta.Model = model;
  return meta;
}

// Done marks the record that ends the input, so a path calls this last, and once. Without a meta
// argument the record carries none.
void publishDone(const Emit& emit, std::string_view kind, std::string content, std::optional<AiMeta> meta = {}) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(kind);
  r.Content = std::move(content);
  r.AiMeta = std::move(meta);
  emit(r);
}

void publishCancelled(const Emit& emit) {
  publishDone(emit, MsgType::kError, std::string(kCancelledRunText), OutcomeMeta(Outcome::kStopped));
}

LLMMessage entry(std::string role, std::string content) {
  LLMMessage e;
  e.Role = std::move(role);
  e.Content = std::move(content);
  return e;
}

LLMMessage toolEntry(const LLMToolCall& call, std::string content, std::vector<std::string> images,
                     std::vector<std::string> mimes) {
  LLMMessage e = entry("tool", std::move(content));
  e.ToolCallID = call.ID;
  e.ToolName = call.Function.Name;
  e.Images = std::move(images);
  e.ImageMimes = std::move(mimes);
  return e;
}

// The call's function object as {"index", "name", "arguments"} (arguments as JSON
// when they are JSON, else as text).
std::string functionJson(const LLMToolCall& call) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and put
  // "arguments" first.
  nlohmann::ordered_json f;
  f["index"] = call.Function.Index;
  f["name"] = call.Function.Name;
  f["arguments"] = OrderedJsonOrText(call.Function.Arguments);
  return ToJsonText(f);
}

}  // namespace

// The result is at least 1, so the task loop asks the model at least once unless cancelled. With 0
// and a configured 0 the limit is 100; with -5 and a configured 30 it is 30.
int64_t effectiveStepLimit(int64_t maxSteps, int configured) {
  if (maxSteps == -1) return 10000;
  if (maxSteps >= 1) return maxSteps;
  return configured >= 1 ? configured : 100;
}

void AgentRun::Run(const InputMessage& input) {
  // The model kind wins over the mode: a task-mode input for a model that is not a chat model
  // still goes to ask mode.
  bool askMode = ClassifyModelKind(input.Model) != ModelKind::kChat || input.Mode == InputMode::kAsk;
  std::string systemText = env_.systemText ? env_.systemText(askMode) : std::string();
  if (askMode) {
    runAskMode(env_, input, std::move(systemText));
    return;
  }
  // Checked before the task loop, which reads the shell's type to build the tool catalogue without
  // testing for null.
  if (!env_.shell || !env_.shell->shell()) {
    publishDone(env_.emit, MsgType::kError, std::string(kNeedShellText));
    return;
  }
  runTaskMode(input, std::move(systemText));
}

// Closes a step that was cancelled at call `from`, that call included. With three calls and from =
// 1, two stopped records go out and then the final one, so no published call is left without a
// result record.
void AgentRun::publishCancelledFrom(const std::vector<LLMToolCall>& calls, size_t from, const std::string& model) {
  for (size_t k = from; k < calls.size(); ++k) {
    TaskMessageRecord r;
    r.MsgType = std::string(MsgType::kCommandResult);
    r.Content = std::string(kCancelledToolText);
    r.AiMeta = toolMeta(calls[k], model);
    r.AiMeta->Outcome = std::string(Outcome::kStopped);
    env_.emit(r);
  }
  publishCancelled(env_.emit);
}

void AgentRun::runTaskMode(const InputMessage& input, std::string systemText) {
  const Emit& emit = env_.emit;
  std::vector<LLMMessage> conversation;
  conversation.push_back(entry("system", std::move(systemText)));
  for (auto& e : taskRecordsToHistory(env_.history->ContextWindow(env_.taskId))) conversation.push_back(std::move(e));
  // Runs once, over the stored history. Entries added later need no such pass, because the loop
  // itself appends a tool entry for each call before it asks again.
  conversation = sanitizeToolMessagesForAPI(std::move(conversation));
  const std::vector<nlohmann::json> tools = BuildToolCatalog(env_.shell->shell()->GetType(), env_.english);
  const int64_t limit = effectiveStepLimit(input.MaxSteps, env_.configuredMaxSteps);

  ChatRequest request;
  request.providerId = input.ProviderID;
  request.model = input.Model;
  // The request holds the address of the vector, not of its elements, so it stays valid while the
  // conversation grows and reallocates.
  request.conversation = &conversation;
  request.tools = &tools;
  request.webSearch = input.EnableWebSearch;

  for (int64_t step = 0; step < limit; ++step) {
    if (cancelled()) {
      publishCancelled(emit);
      return;
    }
    const auto asked = std::chrono::steady_clock::now();
    auto answer = env_.chat->Ask(env_.token, request);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!answer) {
      // The token is tested as well as the error code, because a call broken off by a cancel may
      // report some other error.
      if (cancelled() || answer.error().Is(ErrorCode::kCancelled)) {
        publishCancelled(emit);
      } else {
        publishDone(emit, MsgType::kError, answer.error().message());
      }
      return;
    }
    const auto& calls = answer->Message.ToolCalls;
    if (calls.empty()) {
      publishDone(emit, MsgType::kResult, answer->Message.Content, answerMeta(*answer, false, took));
      return;
    }
    // The last step may only answer: calls asked for here are recorded in the meta but not run.
    // With a limit of 3, steps 0 and 1 can run tools and step 2 cannot. Since this step returns
    // either way, the loop never falls out of its end.
    if (step == limit - 1) {
      AiMeta meta = answerMeta(*answer, true, took);
      meta.MaxStepsReached = true;
      meta.Outcome = std::string(Outcome::kMaxSteps);
      publishDone(emit, MsgType::kError, std::string(kMaxStepsText), std::move(meta));
      return;
    }

    TaskMessageRecord assistant;
    assistant.MsgType = std::string(MsgType::kAssistant);
    assistant.Content = answer->Message.Content;
    assistant.AiMeta = answerMeta(*answer, true, took);
    emit(assistant);
    LLMMessage assistantEntry = entry("assistant", answer->Message.Content);
    assistantEntry.Thinking = answer->Message.Thinking;
    // Copied, not moved: `calls` refers into the answer and the tool loop below still reads it.
    // The entry has to precede the tool entries that answer it.
    assistantEntry.ToolCalls = calls;
    conversation.push_back(std::move(assistantEntry));

    bool softTerminated = false;
    for (size_t k = 0; k < calls.size(); ++k) {
      const auto& call = calls[k];
      if (cancelled()) {
        publishCancelledFrom(calls, k, answer->Model);
        return;
      }
      // Skipped calls still get a tool entry, so the model finds a result for each call it made.
      // The run then goes on to the next model call, where the model can sum up; the flag starts
      // at false again there.
      if (softTerminated) {
        std::string content =
            fmt::format("[USER_SOFT_TERMINATE]\n用户已终止任务，工具 {} 已跳过未执行。", call.Function.Name);
        TaskMessageRecord skipped;
        skipped.MsgType = std::string(MsgType::kCommandResult);
        skipped.Content = content;
        skipped.AiMeta = toolMeta(call, answer->Model);
        skipped.AiMeta->Outcome = std::string(Outcome::kSkipped);
        emit(skipped);
        conversation.push_back(toolEntry(call, content, {}, {}));
        continue;
      }
      ToolOutcome outcome = runTool(call, answer->Model);
      // A cancel during the tool discards its outcome, even a complete one, and this call is
      // reported as stopped with the rest.
      if (cancelled() || (outcome.error && outcome.error->Is(ErrorCode::kCancelled))) {
        publishCancelledFrom(calls, k, answer->Model);
        return;
      }
      softTerminated = outcome.softTerminate;
      TaskMessageRecord result;
      AiMeta meta = toolMeta(call, answer->Model);
      meta.Images = outcome.images;
      meta.ImageMimes = outcome.imageMimes;
      meta.Outcome = outcome.outcome;
      meta.CheckpointID = outcome.checkpointId;
      meta.NotCovered = outcome.notCovered;
      meta.CommandRunMeta = std::move(outcome.commandRun);
      // Only an error without content becomes an error record. When both are present, as for an
      // unknown tool, the content is published as an ordinary result. In both cases the model
      // receives the published text and the run continues.
      if (outcome.error && IsBlank(outcome.content)) {
        result.MsgType = std::string(MsgType::kError);
        meta.Outcome = std::string(Outcome::kToolError);
        result.Content = fmt::format("调用: {}, 错误: {}", functionJson(call), outcome.error->message());
      } else {
        result.MsgType = std::string(MsgType::kCommandResult);
        result.Content = outcome.content;
      }
      result.AiMeta = std::move(meta);
      emit(result);
      conversation.push_back(toolEntry(call, result.Content, std::move(outcome.images), std::move(outcome.imageMimes)));
    }
  }
}

ToolOutcome AgentRun::runTool(const LLMToolCall& call, const std::string& model) {
  const std::string& name = call.Function.Name;
  const std::optional<ToolRow> row = FindToolRow(env_.tools, name);
  if (!row) {
    std::string text = fmt::format("未知的工具调用: {}", name);
    ColorPrintf(Color::kRed, "{}\n", text);
    ToolOutcome out = ToolOutcome::Text(text);
    out.error = Error::NotFound(text);
    return out;
  }
  // The shared pointer is held until the handler returns, which keeps the raw pointer in the
  // context valid.
  std::shared_ptr<IShell> shell = env_.shell ? env_.shell->shell() : nullptr;
  ToolContext ctx;
  ctx.token = env_.token;
  ctx.shell = shell.get();
  ctx.taskId = env_.taskId;
  ctx.projectId = env_.projectId;
  ctx.model = model;
  ctx.callId = call.ID;
  ctx.emit = env_.emit;
  ctx.approval = env_.approval;
  ctx.shellLease = env_.shell;
  ctx.checkpoints = env_.checkpoints;

  // Rewritten in a copy, so the call keeps the arguments the model sent.
  std::string arguments = call.Function.Arguments;
  if (row->args == ToolArgs::ShellPaths && env_.shell) {
    // The rewriting asks the shell for its directory: a use of the shell like any other.
    auto held = env_.shell->Acquire(env_.token);
    if (!held) return ToolOutcome::Failure(held.error());
    arguments = ValidPathInArgs(arguments, held->shell());
  }
  return row->handler(ctx, arguments);
}

}  // namespace qmt
