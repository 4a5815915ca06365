/*
 * Drives one agent task: the model is asked, the tools it calls are run, and their results go back
 * to it until it answers without calls. runAgent owns that loop and keeps two outputs in step, the
 * records sent through emit and the conversation sent with the next request. Each tool call passes
 * through runTool, and run_command goes on through approval, the bot's shell lock and secret
 * masking. Cancellation, a failed request and the step limit end the loop early with an error
 * record marked Done. Ask mode branches off before any shell is required.
 */
#include "agent/agent_loop.h"

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/ask_mode.h"
#include "agent/history.h"
#include "agent/prompts.h"
#include "agent/text_util.h"
#include "agent/tool_catalog.h"
#include "core/config.h"
#include "core/console.h"
#include "llm/openai_client.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

// Ends the run's token on every way out of runAgent.
struct TaskScope {
  // Held by reference, so the bot must outlive the scope; runAgent keeps it in the frame that
  // received the bot.
  AiBot& bot;
  ~TaskScope() { bot.endTask(); }
};

// The counters and texts of an answer, as the assistant-like records carry them.
AiMeta answerMeta(const LLMToolResponse& answer, bool withToolCalls) {
  AiMeta meta;
  std::string role = TrimSpace(answer.Message.Role);
  // A blank role from the provider is stored as "assistant".
  meta.Role = role.empty() ? "assistant" : role;
  meta.Model = answer.Model;
  meta.Thinking = answer.Message.Thinking;
  if (withToolCalls) meta.ToolCalls = ToolCallsToMeta(answer.Message.ToolCalls);
  meta.TotalDuration = answer.TotalDuration;
  meta.PromptEvalDuration = answer.PromptEvalDuration;
  meta.EvalDuration = answer.EvalDuration;
  meta.LoadDuration = answer.LoadDuration;
  meta.PromptEvalCount = answer.PromptEvalCount;
  meta.EvalCount = answer.EvalCount;
  return meta;
}

AiMeta toolMeta(const LLMToolCall& call, const std::string& model) {
  AiMeta meta;
  meta.Role = "tool";
  meta.ToolCallID = call.ID;
  meta.FuncName = call.Function.Name;
  meta.Model = model;
  return meta;
}

// Marks the record that closes a run. Each exit of runAgent outside ask mode sends one of these as
// its last record and then returns, so nothing may be emitted after it.
void publishDone(const Emit& emit, std::string_view kind, std::string content, std::optional<AiMeta> meta = {}) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(kind);
  r.Content = std::move(content);
  r.AiMeta = std::move(meta);
  emit(r);
}

void publishCancelled(const Emit& emit) { publishDone(emit, MsgType::kError, std::string(kCancelledRunText)); }

// Answers this call and every later one of the answer, then closes the run.
void publishCancelledFrom(const Emit& emit, const std::vector<LLMToolCall>& calls, size_t from,
                          const std::string& model) {
  // With three calls and from = 1, calls 1 and 2 get a cancelled result here, while call 0 keeps
  // the one it already had. The records go to emit only, because no further request will use the
  // conversation.
  for (size_t k = from; k < calls.size(); ++k) {
    TaskMessageRecord r;
    r.MsgType = std::string(MsgType::kCommandResult);
    r.Content = std::string(kCancelledToolText);
    r.AiMeta = toolMeta(calls[k], model);
    emit(r);
  }
  publishCancelled(emit);
}

LLMToolResult entry(std::string role, std::string content) {
  LLMToolResult e;
  e.Role = std::move(role);
  e.Content = std::move(content);
  return e;
}

LLMToolResult toolEntry(const LLMToolCall& call, std::string content, std::vector<std::string> images,
                        std::vector<std::string> mimes) {
  // The ID must equal the one in the preceding assistant entry, since that is how the model
  // matches a result to its call.
  LLMToolResult e = entry("tool", std::move(content));
  e.ToolCallID = call.ID;
  e.ToolName = call.Function.Name;
  e.Images = std::move(images);
  e.ImageMimes = std::move(mimes);
  return e;
}

// Tells a stop by the user or a closed bot from a real request failure. The bot's state and the
// token are checked as well as the error, so a request that broke off with some other message
// because of a cancel still counts as cancelled.
bool isCancellation(const AiBot& bot, const CancelTokenPtr& token, const Error& err) {
  return bot.isTaskCancelled() || bot.IsClosed() || (token && token->Cancelled()) ||
         err.Is(std::string(kCancelledText));
}

// The call's function object as {"index", "name", "arguments"} (arguments as JSON
// when they are JSON, else as text).
std::string functionJson(const LLMToolCall& call) {
  nlohmann::ordered_json f;
  f["index"] = call.Function.Index;
  f["name"] = call.Function.Name;
  // With exceptions switched off, text that is not JSON gives a discarded value instead of a
  // throw. An empty argument string takes that path too and is shown as "".
  auto args = nlohmann::ordered_json::parse(call.Function.Arguments, nullptr, false);
  if (args.is_discarded()) {
    f["arguments"] = call.Function.Arguments;
  } else {
    f["arguments"] = std::move(args);
  }
  return f.dump();
}

// Content and error together decide what runAgent reports: an error with blank content becomes an
// error record, while one with content is reported as a normal command result.
ToolOutcome runCommandTool(AiBot& bot, const Emit& emit, const std::string& model, const LLMToolCall& call,
                           const CancelTokenPtr& token) {
  ToolOutcome out;
  std::string command;
  try {
    auto args = nlohmann::json::parse(call.Function.Arguments);
    // Broken JSON, a missing "command" and a value that is not a string all throw here. For
    // example {"cmd":"ls"} fails in at(), and the message becomes the tool's content, so the model
    // can correct its call.
    command = args.at("command").get<std::string>();
  } catch (const std::exception& e) {
    std::string text = fmt::format("解析 run_command 参数 command 失败: {}", e.what());
    ColorPrintf(Color::kRed, "{}\n", text);
    out.content = text;
    out.error = Error(text);
    return out;
  }

  // Read anew for each command. Both "terminate" and "reject" return without an error, so they
  // count as answers to the call and not as failures; other actions go on to run the command.
  if (bot.GetAskBeforeRun()) {
    auto decision = bot.waitCommandApproval(command, emit, model, call.ID, call.Function.Name, token);
    if (!decision) {
      out.error = decision.error();
      return out;
    }
    if (decision->action == "terminate") {
      out.content = buildSoftTerminateToolContent(command, decision->note);
      out.softTerminate = true;
      return out;
    }
    if (decision->action == "reject") {
      out.content = buildDeniedToolContent(command, decision->note);
      return out;
    }
  }

  auto shell = bot.Shell();
  if (!shell) {
    out.error = Error(std::string(kNeedShellText));
    return out;
  }
  auto abandoned = [&bot, token] { return bot.IsClosed() || bot.isTaskCancelled() || (token && token->Cancelled()); };
  // One command at a time in the shell: a manual command in progress is waited for.
  if (!bot.acquireShell(abandoned)) {
    // runAgent looks for "已取消" in the error message to recognise a cancelled tool, so this wording
    // is part of the control flow.
    out.error = Error(fmt::format("命令已取消：{}", command));
    return out;
  }
  // The checker stays on the shell after this call, so it holds the bot weakly and treats a
  // vanished bot as cancelled. The bot must be owned by a shared_ptr, otherwise lock() gives null
  // and each command looks cancelled.
  std::weak_ptr<AiBot> weak = bot.weak_from_this();
  shell->SetCancelChecker([weak] {
    auto b = weak.lock();
    return !b || b->IsClosed() || b->isTaskCancelled();
  });
  RunObserver observer = newShellWaitingObserver(bot.TaskID, emit);
  RunResult run = shell->Run(command, &observer);
  // Released before the result is examined, so failed and successful runs both free the shell.
  bot.releaseShell();

  // Masking comes first because this content reaches both the emitted record and the model.
  out.content = bot.maskTypedSecrets(TrimSpace(run.transcript));
  if (!run.ok()) {
    // Output printed before a failure is kept as it is; the error text stands in only when there
    // was none.
    if (out.content.empty()) {
      out.content = fmt::format("执行命令出错: {}\n错误信息: {}", command, run.error->message());
    }
    ColorPrintf(Color::kRed, "{}\n", out.content);
    out.error = run.error;
    return out;
  }
  if (out.content.empty()) out.content = fmt::format("【命令】{}\n\n【结束】退出码: 0", command);
  return out;
}

}  // namespace

std::string buildDeniedToolContent(const std::string& command, const std::string& note) {
  std::string text = "[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: " + command;
  if (!IsBlank(note)) text += "\n用户说明: " + TrimSpace(note);
  text += "\n请根据用户说明调整方案，勿重复执行相同命令。";
  return text;
}

std::string buildSoftTerminateToolContent(const std::string& command, const std::string& note) {
  std::string text = "[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下命令未运行。\n命令: " + command;
  if (!IsBlank(note)) text += "\n用户说明: " + TrimSpace(note);
  text += "\n请勿再调用 run_command；请根据已有信息做简短总结并结束。";
  return text;
}

// The result is at least 1, which runAgent's loop relies on. For example 5 stays 5 and -1 gives
// 10000, while 0 or -5 takes the configured value, or 100 if that is below 1.
int64_t effectiveStepLimit(int64_t maxSteps) {
  if (maxSteps == -1) return 10000;
  if (maxSteps >= 1) return maxSteps;
  int configured = Snapshot().aiMaxStep;
  return configured >= 1 ? configured : 100;
}

std::string composeSystemText(AiBot& bot, bool askMode) {
  std::string workDir;
  // Ask mode can get here without a shell; the working directory then stays empty.
  if (auto shell = bot.Shell()) workDir = GetShellWorkDir(shell->GetType(), bot.SshIndex());
  std::string text = askMode ? BuildAskSystemPrompt(bot.ProjectID, workDir) : BuildSystemPrompt(bot.ProjectID, workDir);
  if (!bot.SystemPromptExtra.empty()) text += "\n\n" + bot.SystemPromptExtra;
  // The controlled browser's section joins here once the browser tools are offered.
  return text;
}

ToolOutcome runTool(AiBot& bot, const Emit& emit, const std::string& model, const LLMToolCall& call,
                    const CancelTokenPtr& token) {
  const std::string& name = call.Function.Name;
  if (name == "run_command") return runCommandTool(bot, emit, model, call, token);
  // The file, calculator and browser tools are dispatched here as they are offered.
  ToolOutcome out;
  // The same text serves as content and error, so an unknown name is answered like any other call
  // and the run continues.
  out.content = fmt::format("未知的工具调用: {}", name);
  out.error = Error(out.content);
  ColorPrintf(Color::kRed, "{}\n", out.content);
  return out;
}

void runAgent(AiBot& bot, const std::string& providerId, const std::string& model, const std::string& intent,
              const std::optional<MiMoTTSInput>& tts, bool webSearch, int64_t maxSteps, const Emit& emit) {
  CancelTokenPtr token = bot.beginTask();
  // Placed directly after beginTask so that the early returns below also reach endTask.
  TaskScope scope{bot};

  bool askMode = ClassifyModelKind(model) != 0 || intent == "ask";
  std::string systemText = composeSystemText(bot, askMode);
  if (askMode) {
    runAskMode(bot, token, providerId, model, systemText, tts ? &*tts : nullptr, webSearch, emit);
    return;
  }
  auto shell = bot.Shell();
  if (!shell) {
    publishDone(emit, MsgType::kError, std::string(kNeedShellText));
    return;
  }

  std::vector<LLMToolResult> conversation;
  conversation.push_back(entry("system", systemText));
  // runAgent is given no user text, so the request itself has to come from the stored history of
  // this task.
  for (auto& e : loadTaskHistory(bot.TaskID)) conversation.push_back(std::move(e));
  conversation = sanitizeToolMessagesForAPI(std::move(conversation));
  std::vector<nlohmann::json> tools = buildTools(*shell);
  const int64_t limit = effectiveStepLimit(maxSteps);

  for (int64_t step = 0; step < limit; ++step) {
    if (bot.isTaskCancelled() || bot.IsClosed()) {
      publishCancelled(emit);
      return;
    }
    auto answer = AskAgent(token.get(), providerId, model, conversation, tools, webSearch);
    if (!answer) {
      if (isCancellation(bot, token, answer.error())) {
        publishCancelled(emit);
      } else {
        publishDone(emit, MsgType::kError, answer.error().message());
      }
      return;
    }
    const auto& calls = answer->Message.ToolCalls;
    if (calls.empty()) {
      publishDone(emit, MsgType::kResult, answer->Message.Content, answerMeta(*answer, false));
      return;
    }
    // The last permitted answer may not start tools, as no request would remain to read their
    // results. A limit of 3 therefore allows three requests and two rounds of tools.
    if (step == limit - 1) {
      AiMeta meta = answerMeta(*answer, true);
      meta.MaxStepsReached = true;
      publishDone(emit, MsgType::kError, std::string(kMaxStepsText), std::move(meta));
      return;
    }

    TaskMessageRecord assistant;
    assistant.MsgType = std::string(MsgType::kAssistant);
    assistant.Content = answer->Message.Content;
    assistant.AiMeta = answerMeta(*answer, true);
    emit(assistant);
    LLMToolResult assistantEntry = entry("assistant", answer->Message.Content);
    assistantEntry.Thinking = answer->Message.Thinking;
    // Copied, not moved, because calls refers into the answer and the loop below still reads it.
    assistantEntry.ToolCalls = calls;
    conversation.push_back(std::move(assistantEntry));

    // Lasts for one answer only. Once set, the remaining calls are skipped but still answered, and
    // the next step lets the model write its summary.
    bool softTerminated = false;
    for (size_t k = 0; k < calls.size(); ++k) {
      const auto& call = calls[k];
      if (bot.isTaskCancelled() || bot.IsClosed()) {
        publishCancelledFrom(emit, calls, k, answer->Model);
        return;
      }
      if (softTerminated) {
        std::string content =
            fmt::format("[USER_SOFT_TERMINATE]\n用户已终止任务，工具 {} 已跳过未执行。", call.Function.Name);
        TaskMessageRecord skipped;
        skipped.MsgType = std::string(MsgType::kCommandResult);
        skipped.Content = content;
        skipped.AiMeta = toolMeta(call, answer->Model);
        emit(skipped);
        conversation.push_back(toolEntry(call, content, {}, {}));
        continue;
      }
      ToolOutcome outcome = runTool(bot, emit, answer->Model, call, token);
      // Checked before the result is emitted, so call k is still unanswered and
      // publishCancelledFrom can start with it.
      if (bot.isTaskCancelled() || bot.IsClosed() ||
          (outcome.error && ContainsText(outcome.error->message(), "已取消"))) {
        publishCancelledFrom(emit, calls, k, answer->Model);
        return;
      }
      softTerminated = outcome.softTerminate;
      TaskMessageRecord result;
      AiMeta meta = toolMeta(call, answer->Model);
      meta.Images = outcome.images;
      meta.ImageMimes = outcome.imageMimes;
      // Neither branch sets Done: a failed tool does not end the run, and the same text is added
      // to the conversation for the model to react to.
      if (outcome.error && IsBlank(outcome.content)) {
        result.MsgType = std::string(MsgType::kError);
        result.Content = fmt::format("调用: {}, 错误: {}", functionJson(call), outcome.error->message());
      } else {
        result.MsgType = std::string(MsgType::kCommandResult);
        result.Content = outcome.content;
      }
      result.AiMeta = std::move(meta);
      emit(result);
      conversation.push_back(toolEntry(call, result.Content, outcome.images, outcome.imageMimes));
    }
  }
}

}  // namespace qmt
