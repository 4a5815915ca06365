#pragma once
// The attachment store: files a user attaches to a task message, kept under
// data/uploads/task/<task id>/<attachment id><ext> and recorded as ChatAttachment rows
// of the current database. An upload is stored unlinked (MessageID 0) and linked once
// the message that names it has been stored.
//
// Uploaded file names are never used as paths: only the attachment's UUID (and an
// extension of 1 to 16 letters or digits) names the stored file. Every operation
// takes CurrentDatabase() once; no lock of this module's own.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace qmt {

// Error texts of the store (kAttachmentNotFound comes with ErrorCode::kNotFound).
inline constexpr std::string_view kAttachmentNotFound = "附件不存在";
inline constexpr std::string_view kAttachmentTooLarge = "文件过大";
inline constexpr std::string_view kAttachmentTooMany = "附件数量过多";
inline constexpr std::string_view kAttachmentKindNotAllowed = "仅支持图片和文本文件";
inline constexpr std::string_view kAttachmentNeedsVision = "图片附件需要支持视觉的模型服务";
inline constexpr std::string_view kAttachmentDeepSeekNoImages =
    "当前 LLM 不支持图片：DeepSeek 官方 API 仅支持纯文本，请换视觉模型或其它服务";
inline constexpr std::string_view kAttachmentImageGenNoImages = "Z-Image 文生图模型仅支持文字提示词，不支持上传图片";
inline constexpr std::string_view kAttachmentTTSNoImages = "TTS 语音合成模型仅支持文字，不支持上传图片";
inline constexpr std::string_view kAttachmentEmptyFile = "空文件";
inline constexpr std::string_view kAttachmentEmptyTaskID = "task_id 不能为空";
inline constexpr std::string_view kAttachmentBadTaskID = "task_id 无效";

inline constexpr std::int64_t kMaxAttachmentBytes = 10485760;  // 10 MiB per file
inline constexpr std::size_t kMaxAttachmentsPerMessage = 8;
inline constexpr std::string_view kUploadDir = "data/uploads/task";
inline constexpr std::string_view kAudioDir = "data/audio/task";
inline constexpr std::string_view kImageDir = "data/images/task";

// One uploaded file part.
struct UploadedFile {
  std::string Filename;          // as the client sent it
  std::optional<std::int64_t> DeclaredSize;
  std::string ContentType;       // the part's Content-Type header
  // Reads the next bytes of the content; 0 at its end.
  std::function<Result<std::size_t>(char* data, std::size_t size)> Read;
};

// Stores one upload: the kind from the declared (or guessed) type; images only when
// the content is PNG, JPEG, GIF, WebP or BMP (stored with the type of the content);
// text kinds stored as "text/plain" ("application/json" stays). Copies at most
// 10485761 bytes; over 10485760 (declared or actual) is "文件过大" and leaves no file.
Result<ChatAttachment> SaveChatAttachmentUpload(std::string_view taskID, const UploadedFile* file);

// True when the task id can name the task's folder: one plain path element (not
// empty, ".", ".."; no "/", "\\", ":", NUL or control characters).
bool IsUsableTaskDirName(std::string_view taskID);
// Removes the task's folders of uploads, generated speech and generated images (rows
// are the database's concern). Missing folders are no error.
Status RemoveTaskAttachmentFiles(std::string_view taskID);

// "image" or "text", or nullopt when the file is neither.
std::optional<std::string> classifyAttachmentFile(std::string_view mime, std::string_view filename);
bool IsImageMime(std::string_view mime);
bool isTextAttachment(std::string_view mime, std::string_view filename);
// The media type for a file name's extension (any path or URL text).
std::string guessMimeFromFilename(std::string_view name);
// The image type of the content's first bytes (png, jpeg, gif, webp, bmp), or "".
std::string sniffImageMime(std::string_view head);
// The extension kept for a stored file: "." and 1 to 16 letters or digits from the
// last path element ("/" and "\" both separate) of the client's name, case kept; "".
std::string storedExtension(std::string_view clientName);
// The last path element of a client file name.
std::string lastPathElement(std::string_view name);

// Rows of this task with these ids: empty for no ids; more than 8 ids is
// "附件数量过多"; an unknown id, another task's id or a duplicate is "附件不存在".
Result<std::vector<ChatAttachment>> GetChatAttachmentsByIDs(std::string_view taskID,
                                                            const std::vector<std::string>& ids);
// "附件不存在" when there is none.
Result<ChatAttachment> GetChatAttachmentByID(std::string_view id);
// Links the rows to the message; "附件不存在" when nothing changed. Nothing for
// message id 0 or no ids.
Status LinkAttachmentsToMessage(std::uint64_t messageID, const std::vector<std::string>& ids);
// The task's linked attachments by message id, each list oldest first. A blank task
// id gives an empty map.
Result<std::map<std::uint64_t, std::vector<ChatAttachmentPublic>>> AttachmentsForTask(std::string_view taskID);

// A stored message as the orphan repair sees it.
struct MessageRef {
  std::uint64_t ID = 0;
  Timestamp CreatedAt = kZeroTime;
};
// Repair of uploads whose linking never happened: walks the messages in order and
// gives each message without attachments the oldest remaining orphan of the task, but
// only when the message was created after that orphan (an upload never lands on an
// older message it was not sent with).
Status AssignOrphanAttachments(std::string_view taskID, const std::vector<MessageRef>& messages);
// Rows linked to these messages, oldest first, by message id.
Result<std::map<std::uint64_t, std::vector<ChatAttachment>>> loadAttachmentsByMessageID(
    const std::vector<std::uint64_t>& messageIDs);
// An absolute stored path unchanged, a relative one joined to the working directory.
std::string resolveAttachmentPath(std::string_view storedPath);

}  // namespace qmt
