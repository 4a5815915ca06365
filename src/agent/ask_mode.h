#pragma once
// Ask mode: the chat side of a task. The model answers without tools; its answer is
// streamed (Server-Sent Events) and published as transient records carrying the whole
// text so far, then stored complete as one "result" record.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bot.h"
#include "agent/tts_input.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "llm/chat_types.h"

namespace qmt {

// How long the stream is still read after the finish reason, for a trailing usage
// chunk and "[DONE]".
inline constexpr std::chrono::milliseconds kStreamGraceAfterFinish{1500};

// Called with (answer so far, reasoning so far, model name).
using AskStreamCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;

void runAskMode(AiBot& bot, const CancelTokenPtr& token, const std::string& providerId, const std::string& model,
                std::string systemText, const MiMoTTSInput* tts, bool webSearch, const Emit& emit);

Result<LLMToolResponse> StreamAskModeAgent(CancelToken* token, const std::string& providerId, const std::string& model,
                                           const std::vector<LLMMessage>& conversation,
                                           const AskStreamCallback& callback, bool webSearch);
Result<LLMToolResponse> streamAskOpenAI(CancelToken* token, const LLMProviderConfig& provider,
                                        const std::string& model, const std::vector<LLMMessage>& conversation,
                                        const AskStreamCallback& callback, bool webSearch);

nlohmann::json askMessagesToOpenAI(const LLMProviderConfig& provider, const std::string& model,
                                   const std::vector<LLMMessage>& conversation);
nlohmann::json defaultOpenAIMessages(const std::string& model, const std::vector<LLMMessage>& conversation,
                                     bool vision);
nlohmann::json dashscopeMessagesToOpenAI(const std::string& model, const std::vector<LLMMessage>& conversation);
nlohmann::json dashscopeZImageMessages(const std::string& model, const std::vector<LLMMessage>& conversation);
std::vector<LLMMessage> zImageMessagesOnly(const std::vector<LLMMessage>& conversation);
nlohmann::json openAIMultimodalContent(const std::string& role, const std::string& content,
                                       const std::string& thinking, const std::vector<std::string>& images,
                                       const std::vector<std::string>& mimes);
std::string openAITextOnlyContent(const std::string& role, const std::string& content, const std::string& thinking,
                                  const std::vector<std::string>& images, const std::vector<std::string>& mimes);

// The speech and image-generation runs of ask mode, installed by their modules. An
// error return becomes the failure (or cancellation) record.
using AskMediaRunner = std::function<Status(const CancelTokenPtr& token, AiBot& bot, const std::string& providerId,
                                            const std::string& model, const MiMoTTSInput* tts, const Emit& emit)>;
void SetAskMediaRunners(AskMediaRunner imageGeneration, AskMediaRunner speech);

}  // namespace qmt
