/*
 * Answers one ask-mode input from start to end record. Inputs for non-chat models are passed on to
 * the image or speech run. For chat, the system text and stored history form the conversation, one
 * streaming call produces the answer, and partial texts go out through emit while it runs. Each
 * path handled here finishes with a Done record: the answer, an error, or a stop notice.
 */
#include "agent/ask_mode.h"

#include <chrono>
#include <optional>

#include "agent/history.h"
#include "agent/image_gen.h"
#include "agent/prompts.h"
#include "agent/speech.h"
#include "agent/text_util.h"
#include "attach/message_assembly.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

// AiBot::publish marks the input finished when it sees Done. A stop also uses the error type, and
// only its outcome meta sets it apart.
void publishAskDone(const Emit& emit, std::string content, std::optional<AiMeta> meta = {}) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kError);
  r.Content = std::move(content);
  r.AiMeta = std::move(meta);
  emit(r);
}

void publishAskStopped(const Emit& emit) {
  publishAskDone(emit, std::string(kCancelledRunText), OutcomeMeta(Outcome::kStopped));
}

// The failure record, or the cancellation record when the run was cancelled.
void publishAskFailure(const AgentRunEnv& env, const Error& err) {
  // Either sign is enough: a fired token may surface as some other error from the call it
  // interrupted.
  bool cancelled = (env.token && env.token->Cancelled()) || err.Is(ErrorCode::kCancelled);
  if (cancelled) publishAskStopped(env.emit);
  else publishAskDone(env.emit, err.message());
}

}  // namespace

void runAskMode(const AgentRunEnv& env, const InputMessage& input, std::string systemText) {
  const ModelKind kind = ClassifyModelKind(input.Model);
  if (kind != ModelKind::kChat) {
    AskMediaRequest request;
    request.token = env.token;
    request.projectId = env.projectId;
    request.taskId = env.taskId;
    request.providerId = input.ProviderID;
    request.model = input.Model;
    // Points into input, which must therefore outlive the request; null when the input carries no
    // speech data.
    request.tts = input.MiMoTTS ? &*input.MiMoTTS : nullptr;
    request.history = env.history;
    request.emit = env.emit;
    Status st = kind == ModelKind::kImageGeneration ? RunZImageForTask(request) : RunTTSChatForTask(request);
    if (!st) publishAskFailure(env, st.error());
    return;
  }

  if (input.EnableWebSearch) systemText += kWebSearchNote;
  // The user's message is not added separately: AiBot::processInput stores it before the run, so
  // it comes in with the history.
  auto history = BuildLLMMessagesFromTaskHistory(env.history->ContextWindow(env.taskId), input.Model);
  if (!history) {
    publishAskDone(env.emit, history.error().message());
    return;
  }
  std::vector<LLMMessage> conversation;
  // One extra place for the system message, which must come first: 20 history messages reserve 21.
  conversation.reserve(history->size() + 1);
  LLMMessage system;
  system.Role = "system";
  system.Content = std::move(systemText);
  conversation.push_back(std::move(system));
  for (auto& m : *history) conversation.push_back(std::move(m));

  // Catches a cancellation that came while the history was being built, before the model is
  // called.
  if (env.token && env.token->Cancelled()) {
    publishAskStopped(env.emit);
    return;
  }
  // Generation time runs from the first streamed piece to the end; the time before it
  // is the provider reading the prompt.
  const auto asked = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> firstPiece;
  auto publishPartial = [&](const std::string& answer, const std::string& reasoning, const std::string& current) {
    if (!firstPiece) firstPiece = std::chrono::steady_clock::now();
    TaskMessageRecord r;
    r.MsgType = std::string(MsgType::kResult);
    // AiBot::store does not persist records marked this way, so a long answer leaves no stored
    // record for each piece.
    r.SkipPersist = true;
    r.Content = answer;
    AiMeta meta;
    meta.Role = "assistant";
    meta.Model = current;
    meta.Intent = "ask";
    meta.Streaming = true;
    meta.Thinking = reasoning;
    r.AiMeta = std::move(meta);
    env.emit(r);
  };
  ChatRequest request;
  request.providerId = input.ProviderID;
  request.model = input.Model;
  // Only a pointer is passed, so conversation has to stay alive until Stream returns.
  request.conversation = &conversation;
  request.webSearch = input.EnableWebSearch;
  auto response = env.chat->Stream(env.token, request, publishPartial);
  // Read before the outcome is handled, so publishing the last record does not count as generation
  // time.
  const auto finished = std::chrono::steady_clock::now();
  if (!response) {
    publishAskFailure(env, response.error());
    return;
  }
  TaskMessageRecord done;
  done.Done = true;
  done.MsgType = std::string(MsgType::kResult);
  done.Content = response->Message.Content;
  AiMeta meta;
  meta.Role = TrimSpace(response->Message.Role);
  meta.Model = response->Model;
  meta.Intent = "ask";
  meta.Thinking = response->Message.Thinking;
  meta.PromptEvalCount = response->PromptEvalCount;
  meta.EvalCount = response->EvalCount;
  meta.TotalDuration = std::chrono::nanoseconds(finished - asked).count();
  // Asked at 0 s, first piece at 2 s, finished at 10 s: the total is 10 s and this is 8 s, both in
  // nanoseconds. With no piece streamed, it equals the total.
  meta.EvalDuration = std::chrono::nanoseconds(finished - firstPiece.value_or(asked)).count();
  done.AiMeta = std::move(meta);
  env.emit(done);
}

}  // namespace qmt
