#pragma once
// Message assembly: stored attachments turned into what the model receives, and the
// media that models produce stored as attachments.
//
// Text attachments are inlined into the user message text; image attachments travel
// as Base64 beside the text and become data URLs in chat requests. Generated speech
// and images are saved under data/audio/task/<task> and data/images/task/<task> and
// recorded as attachments of the message that shows them.
//
// Called on the agent thread of the task concerned; no lock of its own (different
// tasks use different folders and rows with distinct random ids).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"
#include "core/records.h"
#include "llm/chat_types.h"
#include "llm/image_data.h"  // ImageDataURL and the MIME helpers of images

namespace qmt {

inline constexpr int64_t kMaxTextAttachmentBytes = 524288;      // 512 KiB
inline constexpr int64_t kMaxGeneratedMediaBytes = 10485760;    // 10 MiB

// The user's text, trimmed, followed by each non-image attachment as
// "--- name ---\n" + its bytes (separated by blank lines). "请描述这些图片。" when
// that is empty and an image is attached. A text attachment over 512 KiB fails with
// "文件 %s 过大（文本附件上限 %d KB）"; an unreadable one with the read error.
Result<std::string> BuildUserMessageContent(const std::string& text, const std::vector<ChatAttachment>& attachments);

// Standard Base64 of an image attachment's file; "非图片附件" for another kind.
Result<std::string> AttachmentImageBase64(const ChatAttachment& attachment);

// A task's records (in order) as chat messages: "user" and "result" records only,
// user messages with the Base64 of their image attachments. For an image-generation
// model only the last user record is used.
Result<std::vector<LLMMessage>> BuildLLMMessagesFromTaskHistory(const std::vector<TaskMessageRecord>& records,
                                                                const std::string& model);

// ".mp3"/"audio/mpeg" for the format "mp3" (trimmed, any case), else ".wav"/"audio/wav".
std::pair<std::string, std::string> audioExtMime(std::string_view format);
// ".jpg", ".png", ".bmp", ".gif", ".webp" by image type; "" for any other.
std::string extensionForImageMime(std::string_view mime);

// Saves Base64 audio as data/audio/task/<task>/<id><ext> and records it (kind
// "audio", file name "speech" + ext) as an attachment of the message.
Result<ChatAttachment> SaveGeneratedAudioFromBase64(const std::string& taskId, uint64_t messageId,
                                                    const std::string& base64, const std::string& format);

// How a generated image is downloaded.
struct MediaDownloadOptions {
  CancelToken* token = nullptr;  // the task's token: firing it ends the download
  bool useProxy = false;         // the proxy flag of the provider that drew the image
};

inline constexpr std::string_view kGeneratedImageUnknownFormat = "图片格式无法识别";

// Downloads an image (http or https only, 180 s limit, at most 10 MiB: see
// attach/media_fetch.h) into data/images/task/<task>/<id><ext> and records it (kind
// "image", file name "generated" + ext). The type is the one the bytes show (PNG,
// JPEG, GIF, WebP, BMP), whatever the server declared; other bytes are refused with
// kGeneratedImageUnknownFormat. A failed download stores nothing.
Result<ChatAttachment> SaveGeneratedImageFromURL(const std::string& taskId, uint64_t messageId,
                                                 const std::string& url, const MediaDownloadOptions& options = {});

// Saves every URL in turn (failures printed as warnings and skipped); the number
// saved, 0 for message id 0 or no URLs, or "未能保存任何生成图片到本地" when none was.
// Once the token has fired the loop stops with the token's error.
Result<int> PersistGeneratedImagesToMessage(const std::string& taskId, uint64_t messageId,
                                            const std::vector<std::string>& urls,
                                            const MediaDownloadOptions& options = {});

}  // namespace qmt
