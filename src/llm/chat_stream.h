#pragma once
// The streamed chat-completions call of ask mode (Server-Sent Events): no tools, the
// answer published while it is being written. The callback gets the whole answer and
// reasoning text so far (not the delta) and the current model name, on the calling
// thread, once per event that added text.
//
// Cancellation: an absent token never fires; a fired token gives its error at once,
// aborts the transfer and is checked before each line.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "llm/chat_types.h"

namespace qmt {

// How long the stream is still read after the finish reason, for a trailing usage
// chunk and "[DONE]".
inline constexpr std::chrono::milliseconds kStreamGraceAfterFinish{1500};

// Called with (answer so far, reasoning so far, model name).
using AskStreamCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;

// Resolves provider and model (ResolveForChat; its errors unchanged), then streams.
Result<LLMToolResponse> StreamAskModeAgent(CancelToken* token, const std::string& providerId, const std::string& model,
                                           const std::vector<LLMMessage>& conversation,
                                           const AskStreamCallback& callback, bool webSearch);
Result<LLMToolResponse> streamAskOpenAI(CancelToken* token, const LLMProviderConfig& provider,
                                        const std::string& model, const std::vector<LLMMessage>& conversation,
                                        const AskStreamCallback& callback, bool webSearch);

}  // namespace qmt
