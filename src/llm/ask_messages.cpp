// The conversation of ask mode (and of the OpenAI-compatible image call) as
// chat-completions messages, with the DashScope variants.
#include "llm/ask_messages.h"

#include <fmt/format.h>

#include "core/model_capabilities.h"
#include "core/text.h"
#include "llm/image_data.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {


}  // namespace

// Searches from the end, so the newest user message wins and comes back alone, with its images and
// other fields intact. With no user message at all, the whole conversation is returned unchanged,
// so callers must cope with several entries, or with none if the input was empty.
std::vector<LLMMessage> zImageMessagesOnly(const std::vector<LLMMessage>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (TrimSpace(it->Role) == "user") return {*it};
  }
  return conversation;
}

nlohmann::json openAIMultimodalContent(const std::string&, const std::string& content, const std::string&,
                                       const std::vector<std::string>& images, const std::vector<std::string>& mimes) {
  nlohmann::json parts = nlohmann::json::array();
  if (!IsBlank(content)) parts.push_back({{"type", "text"}, {"text", content}});
  for (size_t i = 0; i < images.size(); ++i) {
    // MIME types pair with images by position. Images past the end of the shorter list pass an
    // empty type, and one whose URL comes back empty is left out below.
    std::string url = ImageDataURL(i < mimes.size() ? mimes[i] : std::string(), images[i]);
    if (!url.empty()) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  // Keeps the content array from going out empty: blank text without a usable image becomes one
  // part holding a single space.
  if (parts.empty()) parts.push_back({{"type", "text"}, {"text", " "}});
  return parts;
}

std::string openAITextOnlyContent(const std::string&, const std::string& content, const std::string&,
                                  const std::vector<std::string>& images, const std::vector<std::string>&) {
  std::string text = TrimSpace(content);
  if (images.empty()) return text;
  std::string note = fmt::format("[本条含 {} 张图片，当前 API 不支持视觉输入，图片未发送]", images.size());
  return text.empty() ? note : text + "\n\n" + note;
}

nlohmann::json defaultOpenAIMessages(const std::string& model, const std::vector<LLMMessage>& conversationIn,
                                     bool vision) {
  std::vector<LLMMessage> conversation = conversationIn;
  // An empty model name skips this test. dashscopeMessagesToOpenAI relies on that for vision
  // models, whose images must stay content parts.
  if (!model.empty() && ModelIsImageGen(model)) {
    conversation = zImageMessagesOnly(conversation);
    vision = false;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : conversation) {
    std::string role = TrimSpace(m.Role);
    if (role.empty()) continue;
    nlohmann::json msg{{"role", role}};
    bool thinking = role == "assistant" && !IsBlank(m.Thinking);
    if (thinking) msg["reasoning_content"] = m.Thinking;
    if (!m.Images.empty()) {
      msg["content"] = vision ? openAIMultimodalContent(role, m.Content, m.Thinking, m.Images, m.ImageMimes)
                              : nlohmann::json(openAITextOnlyContent(role, m.Content, m.Thinking, m.Images,
                                                                     m.ImageMimes));
    } else if (!m.Content.empty()) {
      msg["content"] = m.Content;
    } else if (thinking) {
      // An assistant turn with reasoning but no text carries an explicit null content; with
      // neither, the key stays absent.
      msg["content"] = nullptr;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

nlohmann::json dashscopeZImageMessages(const std::string& model, const std::vector<LLMMessage>& conversation) {
  auto only = zImageMessagesOnly(conversation);
  // Guards the front() call below, which is undefined on an empty vector.
  if (only.empty()) return nlohmann::json::array();
  const auto& first = only.front();
  std::string text = TrimSpace(first.Content);
  if (!first.Images.empty()) {
    std::string note =
        fmt::format("[已忽略 {} 张上传图片：{} 为文生图模型，仅使用文字描述]", first.Images.size(), model);
    text = text.empty() ? note : text + "\n\n" + note;
  }
  if (text.empty()) text = " ";
  // The cut comes after the note is appended, so the note counts towards the 800 code points. A
  // text of 1000 characters with one image keeps its first 800 and loses the note.
  text = FirstCodePoints(text, 800);
  // The role is fixed to "user" even when the fallback in zImageMessagesOnly put a message of
  // another role first.
  return nlohmann::json::array(
      {{{"role", "user"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}});
}

nlohmann::json dashscopeMessagesToOpenAI(const std::string& model, const std::vector<LLMMessage>& conversation) {
  switch (ClassifyDashScopeModel(model)) {
    case DashScopeModelKind::kImageGeneration:
      return dashscopeZImageMessages(model, conversation);
    case DashScopeModelKind::kVision:
      return defaultOpenAIMessages("", conversation, true);
    case DashScopeModelKind::kText:
      break;
  }
  return defaultOpenAIMessages(model, conversation, true);
}

nlohmann::json askMessagesToOpenAI(const LLMProviderConfig& provider, const std::string& model,
                                   const std::vector<LLMMessage>& conversation) {
  // The provider's address decides first; on this branch SupportsChatVision is not consulted and
  // the model's kind picks the format.
  if (IsDashScopeAPI(provider.baseUrl)) return dashscopeMessagesToOpenAI(model, conversation);
  return defaultOpenAIMessages(model, conversation, SupportsChatVision(&provider, model));
}

}  // namespace qmt
