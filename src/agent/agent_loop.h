#pragma once
// The agent loop of one input: the conversation with the model, the tool calls it
// asks for, and every step published as a message record. Ask-mode inputs (and
// image-generation or speech models) go to ask mode instead.
#include <optional>
#include <string>
#include <vector>

#include "agent/bot.h"
#include "agent/tts_input.h"
#include "core/cancel_token.h"
#include "llm/chat_types.h"

namespace qmt {

inline constexpr std::string_view kNeedShellText = "请先连接 Shell 再使用任务模式";
inline constexpr std::string_view kCancelledRunText = "任务已由用户终止";
inline constexpr std::string_view kCancelledToolText = "任务已由用户终止，该工具未执行。";
inline constexpr std::string_view kMaxStepsText = "已达到最大步数限制";

// The processing of one input; returns when it is complete (on the bot's input thread).
void runAgent(AiBot& bot, const std::string& providerId, const std::string& model, const std::string& intent,
              const std::optional<MiMoTTSInput>& tts, bool webSearch, int64_t maxSteps, const Emit& emit);

// What one tool call gives back. Content and error may both be present.
struct ToolOutcome {
  std::string content;
  std::vector<std::string> images;
  std::vector<std::string> imageMimes;
  bool softTerminate = false;
  std::optional<Error> error;
};
ToolOutcome runTool(AiBot& bot, const Emit& emit, const std::string& model, const LLMToolCall& call,
                    const CancelTokenPtr& token);

std::string buildDeniedToolContent(const std::string& command, const std::string& note);
std::string buildSoftTerminateToolContent(const std::string& command, const std::string& note);

// -1 -> 10000; below 1 -> the configured ai_max_step (100 when that is below 1).
int64_t effectiveStepLimit(int64_t maxSteps);

// The system text of a run: the base prompt for the shell's working directory, the
// bot's extra text.
std::string composeSystemText(AiBot& bot, bool askMode);

}  // namespace qmt
