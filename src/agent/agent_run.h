#pragma once
// AgentRun: the processing of one input. In task mode it conducts the conversation
// with the model: the system entry, the task's history and the tool catalogue go out,
// the tool calls of the answer are run in order through the tool table and their
// results fed back, until the model answers without tool calls, an error, the user's
// cancellation (the token) or the step limit. Every step is published through the
// run's emit. Ask-mode inputs, and image-generation and speech models, go to ask mode.
//
// The run takes everything it uses as small interfaces (AgentRunEnv), not the bot, so
// its paths are driven in tests by a scripted chat client, a recording shell and a
// fixed history.
//
// Threads: Run executes on the caller's thread (the bot's input thread) and returns
// when the input is fully processed. Other threads reach it only through the token,
// the approval gate and the shell lease's keyboard input.
#include <functional>
#include <string>
#include <string_view>

#include "agent/input.h"
#include "agent/record_path.h"
#include "agent/tool.h"
#include "core/cancel_token.h"
#include "llm/chat_client.h"
#include "llm/chat_types.h"

namespace qmt {

class ApprovalGate;
class HistorySource;
class ShellLease;
class CheckpointStore;

inline constexpr std::string_view kCancelledRunText = "任务已由用户终止";
inline constexpr std::string_view kCancelledToolText = "任务已由用户终止，该工具未执行。";
inline constexpr std::string_view kMaxStepsText = "已达到最大步数限制";

// What one run uses. Every pointer outlives the run.
struct AgentRunEnv {
  std::string projectId;
  std::string taskId;
  ChatClient* chat = nullptr;
  HistorySource* history = nullptr;
  ShellLease* shell = nullptr;  // null for a chat-only bot
  ApprovalGate* approval = nullptr;
  const ToolTable* tools = nullptr;
  Emit emit;                     // the record sink of the input
  CancelToken* token = nullptr;  // fired by the user's cancel or the bot's close
  // The system text for ask mode (true) or task mode (false).
  std::function<std::string(bool askMode)> systemText;
  int configuredMaxSteps = 0;  // the configuration's ai_max_step
  bool english = false;        // the language of the tool catalogue
  CheckpointStore* checkpoints = nullptr;  // null: steps take no checkpoints
};

class AgentRun {
 public:
  explicit AgentRun(AgentRunEnv env) : env_(std::move(env)) {}
  void Run(const InputMessage& input);

 private:
  void runTaskMode(const InputMessage& input, std::string systemText);
  ToolOutcome runTool(const LLMToolCall& call, const std::string& model);
  bool cancelled() const { return env_.token && env_.token->Cancelled(); }
  void publishCancelledFrom(const std::vector<LLMToolCall>& calls, size_t from, const std::string& model);

  AgentRunEnv env_;
};

// -1 -> 10000; below 1 -> `configured` when that is at least 1, else 100.
int64_t effectiveStepLimit(int64_t maxSteps, int configured);

}  // namespace qmt
