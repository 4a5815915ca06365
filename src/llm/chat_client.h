#pragma once
// The model as the agent sees it: one turn with tools (task mode) and one streamed
// answer without tools (ask mode). The agent takes a ChatClient rather than calling
// the providers directly, so its paths can be driven by a scripted client in tests.
//
// ProviderChatClient is the real one: the configured providers through the
// chat-completions client (openai_client.h) and the streamed client (chat_stream.h).
// It keeps no state; one instance serves every bot.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/error.h"
#include "llm/chat_stream.h"
#include "llm/chat_types.h"

namespace qmt {

// What one model call is about. The pointers are the caller's and outlive the call.
struct ChatRequest {
  std::string providerId;
  std::string model;
  const std::vector<LLMMessage>* conversation = nullptr;
  const std::vector<nlohmann::json>* tools = nullptr;  // task mode only; null: none
  bool webSearch = false;
};

class ChatClient {
 public:
  virtual ~ChatClient() = default;
  // One turn with the tool catalogue. Errors are the client's texts; a fired token
  // gives an error with ErrorCode::kCancelled.
  virtual Result<LLMAnswer> Ask(CancelToken* token, const ChatRequest& request) = 0;
  // One streamed answer; `onText` as in chat_stream.h.
  virtual Result<LLMAnswer> Stream(CancelToken* token, const ChatRequest& request,
                                         const AskStreamCallback& onText) = 0;
};

// The configured providers.
ChatClient& ProviderChatClient();

}  // namespace qmt
