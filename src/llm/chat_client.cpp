/*
 * Forwards the agent's two kinds of model call to the provider functions, a turn with tools to
 * AskAgent and a streamed answer to StreamAskModeAgent.
 */
#include "llm/chat_client.h"

#include "llm/openai_client.h"

namespace qmt {

namespace {

class Providers final : public ChatClient {
 public:
  Result<LLMAnswer> Ask(CancelToken* token, const ChatRequest& request) override {
    static const std::vector<nlohmann::json> kNoTools;
    // The conversation pointer is dereferenced unchecked, so it must be set; null tools become an
    // empty list.
    return AskAgent(token, request.providerId, request.model, *request.conversation,
                    request.tools ? *request.tools : kNoTools, request.webSearch);
  }
  Result<LLMAnswer> Stream(CancelToken* token, const ChatRequest& request,
                                 const AskStreamCallback& onText) override {
    return StreamAskModeAgent(token, request.providerId, request.model, *request.conversation, onText,
                              request.webSearch);
  }
};

}  // namespace

ChatClient& ProviderChatClient() {
  static Providers providers;
  return providers;
}

}  // namespace qmt
