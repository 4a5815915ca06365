#pragma once
// Internal to the chat-completions client: the steps of one call (request body, message
// conversion, the providers' adaptations, decoding), exposed for the client's tests and
// the benchmark.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/openai_client.h"

namespace qmt {

// The raw answer (with at least one choice) or one of the client's error texts.
Result<OpenAIChatResponse> askOpenAICompatible(CancelToken* token, const LLMProviderConfig& provider,
                                               std::string_view model,
                                               const std::vector<LLMMessage>& conversation, bool webSearch,
                                               const std::vector<nlohmann::json>& tools);

// The request body of askOpenAICompatible (before the adaptations), exposed for tests
// and the benchmark.
nlohmann::json buildChatRequestBody(const LLMProviderConfig& provider, const std::string& model,
                                    const std::vector<LLMMessage>& conversation,
                                    const std::vector<nlohmann::json>& tools);

nlohmann::json toOpenAIMessages(const std::vector<LLMMessage>& conversation, bool vision);
// A message's "content": text, a list of parts, or none.
std::optional<nlohmann::json> openAIToolResultContent(bool vision, const LLMMessage& entry);
std::string textOnlyWithImageNote(std::string_view text, std::size_t imageCount);
void applyOpenAIAssistantFields(nlohmann::json& message, const LLMMessage& entry);
nlohmann::json toOpenAIToolCallsPayload(const std::vector<LLMToolCall>& calls);
LLMAnswer openAIResponseToLLMFormat(std::string_view requestedModel, const OpenAIChatResponse& response);

void adaptMiMoChatPayload(const LLMProviderConfig& provider, std::string_view model, nlohmann::json& body,
                          bool webSearch);
void adaptDashScopeChatPayload(const LLMProviderConfig& provider, std::string_view model, nlohmann::json& body,
                               bool webSearch);
bool supportsMiMoWebSearch(std::string_view model);
bool supportsDashScopeWebSearch(std::string_view model);
void payloadAppendTools(nlohmann::json& body, const std::vector<nlohmann::json>& extraTools);

}  // namespace qmt
