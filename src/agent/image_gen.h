#pragma once
// Image generation: the task's last user message sent to an image-generation model
// (DashScope's native multimodal generation endpoint on DashScope, one non-streaming
// chat-completions request elsewhere), the image addresses dug out of the answer,
// shown as Markdown images in a stored "result" record, then downloaded and stored
// as attachments of that record.
//
// Runs on the bot's input thread within one ask-mode run; no state of its own.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/ask_mode.h"
#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "llm/chat_types.h"

namespace qmt {

inline constexpr std::string_view kZImageNoPrompt = "请输入图片描述";
inline constexpr std::string_view kZImageNoURL = "未解析到图片地址";
// Prompt limit in code points.
inline constexpr size_t kZImagePromptLimit = 800;

// Resolves provider and model, asks for the images with the task's last user message
// (from the request's history), publishes the stored answer and saves the images under
// the task's folder (a failure to save is only a console warning). Errors are
// returned; a null token never fires.
Status RunZImageForTask(const AskMediaRequest& request);

// The trimmed content of the last user entry (of the first entry when there is none),
// cut to 800 code points; "" for an empty conversation.
std::string zImagePromptFromMessages(const std::vector<LLMMessage>& conversation);

// The DashScope request body for a prompt.
nlohmann::ordered_json BuildDashScopeZImageBody(const std::string& model, const std::string& prompt);
// POST to the region's generation endpoint; the body of a successful answer.
Result<std::string> callDashScopeZImageGeneration(CancelToken* token, const std::string& baseUrl,
                                                  const std::string& apiKey, const std::string& model,
                                                  bool useProxy, const std::vector<LLMMessage>& conversation);
// POST base + "/chat/completions" (no tools, not streamed); the body of a successful
// answer.
Result<std::string> callOpenAICompatibleZImage(CancelToken* token, const LLMProviderConfig& provider,
                                               const std::string& model, const std::vector<LLMMessage>& conversation);

// The error a DashScope body carries ("error"."message", else "code: message" or the
// message), "" when none.
std::string dashScopeAPIErrorMessage(std::string_view body);

// Every image address of an answer body, in the order found; kZImageNoURL when none.
Result<std::vector<std::string>> parseZImageImageURLs(std::string_view body);
std::vector<std::string> parseZImageImagesFromBody(std::string_view body);
std::vector<std::string> parseZImageImagesFromDashScopeOutput(std::string_view body);
// The "image", "image_url" (text) or "image_url"."url" of each part of a content list.
std::vector<std::string> parseOpenAIContentParts(const nlohmann::json& content);
// Values that look like image addresses under keys "image", "image_url" or "*_url",
// anywhere in the JSON, each once.
std::vector<std::string> findImageURLsInJSON(std::string_view body);
// An http(s) address naming a png/jpg/jpeg/webp file or a DashScope file host.
bool looksLikeImageURL(std::string_view text);

// One Markdown image line per URL, separated by blank lines.
std::string formatZImageDisplay(const std::vector<std::string>& urls);

}  // namespace qmt
