#pragma once
// The conversation of ask mode as chat-completions messages: images as content parts
// (data URLs) for a model that sees them, a note in the text for one that does not, and
// the DashScope variants (vision models always get parts, image-generation models only
// the last user message as text, cut to 800 code points). Pure functions.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "llm/chat_types.h"

namespace qmt {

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

}  // namespace qmt
