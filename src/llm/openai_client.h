#pragma once
// The chat-completions client: the agent's conversation turned into an OpenAI-style
// request (with the DashScope and MiMo web-search adaptations), the non-streaming call
// with tools that the agent loop makes, the decoding of the answer into the program's
// types, and the listing of a provider's models (GET /models).
//
// Every operation runs on the caller's thread and blocks until the answer is complete;
// the client keeps no state between calls. Firing the token aborts a call in flight
// (the call then returns an error that Is(kCancelledText) or the token's own reason).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "llm/chat_types.h"

namespace qmt {

// Entry point of the agent loop: resolves provider and model (ResolveForChat; its
// errors unchanged), then asks. `tools` is the tool catalogue, passed through as is.
Result<LLMAnswer> AskAgent(CancelToken* token, std::string_view providerId, std::string_view model,
                                 const std::vector<LLMMessage>& conversation,
                                 const std::vector<nlohmann::json>& tools, bool webSearch);

Result<LLMAnswer> askOpenAIAgentWithConfig(CancelToken* token, const LLMProviderConfig& provider,
                                                 std::string_view model,
                                                 const std::vector<LLMMessage>& conversation, bool webSearch,
                                                 const std::vector<nlohmann::json>& tools);

// Runs the adapters (MiMo, then DashScope); nothing without a provider or body.
void applyLLMCallAdaptations(const LLMProviderConfig* provider, std::string_view model, nlohmann::json* body,
                             bool webSearch);
// GET base + "/models" with "Authorization: Bearer <key>" and a 30-second limit; the
// ids trimmed, blanks and repeats dropped, answer order kept.
Result<std::vector<std::string>> OpenAIModelListAt(std::string_view baseUrl, std::string_view apiKey,
                                                   bool useProxy, CancelToken* token = nullptr);

}  // namespace qmt
