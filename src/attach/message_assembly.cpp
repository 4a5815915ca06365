/*
 * Turns stored messages and attachments into model input, and saves the media a model returns. On
 * the way in, text files are merged into the user's message and images are attached to the history
 * as base64. On the way out, audio arrives as base64 and images as addresses; both are checked,
 * given a type and handed to one helper that writes the file and then inserts its row. Generated
 * media is linked to its message from the start, so the message must already have an id.
 */
#include "attach/message_assembly.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "attach/attachment_store.h"
#include "attach/media_fetch.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/console.h"
#include "core/database.h"
#include "core/http_client.h"
#include "core/model_capabilities.h"
#include "core/text.h"
#include "core/uuid.h"

namespace qmt {

namespace fs = std::filesystem;

namespace {

// Reads a whole file; at most `limit` + 1 bytes when a limit is given, so callers can
// tell an over-long file without reading all of it.
Result<std::string> readFileBytes(const std::string& path, int64_t limit = -1) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Fail(fmt::format("open {}: {}", path, ec.message()));
  }
  std::string data;
  if (limit >= 0) {
    data.resize(static_cast<size_t>(limit) + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Reading a file shorter than the buffer sets the fail and end flags but not the bad flag, so
    // it is no error below; gcount gives the real length.
    data.resize(static_cast<size_t>(in.gcount()));
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    data = std::move(ss).str();
  }
  if (in.bad()) return Fail(fmt::format("read {}: I/O error", path));
  return data;
}

Result<fs::path> makeMediaDir(std::string_view base, const std::string& taskId) {
  fs::path dir = fs::path(std::string(base)) / taskId;
  if (auto st = MakeDirs(dir); !st) return Fail(st.error());
  return dir;
}

fs::path absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// Writes the media file and inserts its row. The file appears whole or not at all (a
// temporary file beside it is renamed into place), and a failed insertion removes it.
Result<ChatAttachment> storeMedia(std::string_view baseDir, ChatAttachment row, const std::string& ext,
                                  const std::string& bytes) {
  // The file comes first and the row second, so a row is never inserted for a file that failed to
  // be written. The caller fills in every field but StoragePath, which is set here.
  auto dir = makeMediaDir(baseDir, row.TaskID);
  if (!dir) return Fail(dir.error());
  fs::path path = absolutePath(*dir / (row.ID + ext));
  if (auto st = WriteFileAtomic(path, bytes, 0644); !st) return Fail(st.error());
  row.StoragePath = path.string();
  auto db = CurrentDatabase();
  // A missing database is turned into a failed result, so that both failures go through the same
  // removal of the file.
  Result<ChatAttachment> stored = db ? db->InsertChatAttachment(row) : Result<ChatAttachment>(Fail(std::string(kNoDatabase)));
  if (!stored) {
    std::error_code ec;
    fs::remove(path, ec);
    return Fail(stored.error());
  }
  return stored;
}

}  // namespace

Result<std::string> BuildUserMessageContent(const std::string& text, const std::vector<ChatAttachment>& attachments) {
  std::string out = TrimSpace(text);
  bool hasImage = false;
  // The text "Look" with a file a.txt holding "hi" becomes "Look\n\n--- a.txt ---\nhi". Images add
  // nothing here and are only remembered for the fallback below.
  for (const auto& a : attachments) {
    if (a.Kind == "image") {
      hasImage = true;
      continue;
    }
    auto bytes = readFileBytes(resolveAttachmentPath(a.StoragePath), kMaxTextAttachmentBytes);
    if (!bytes) return Fail(bytes.error());
    // The read stops at one byte over the limit, so a larger size here means too long, however big
    // the file is. One such file fails the whole message.
    if (static_cast<int64_t>(bytes->size()) > kMaxTextAttachmentBytes) {
      return Fail(fmt::format("文件 {} 过大（文本附件上限 {} KB）", a.Filename, kMaxTextAttachmentBytes / 1024));
    }
    if (!out.empty()) out += "\n\n";
    out += "--- ";
    out += a.Filename;
    out += " ---\n";
    out += *bytes;
  }
  out = TrimSpace(out);
  // Gives the model a prompt when the user sent only images. With neither text nor attachments the
  // result stays empty.
  if (out.empty() && hasImage) return std::string("请描述这些图片。");
  return out;
}

Result<std::string> AttachmentImageBase64(const ChatAttachment& attachment) {
  if (attachment.Kind != "image") return Fail("非图片附件");
  auto bytes = readFileBytes(resolveAttachmentPath(attachment.StoragePath));
  if (!bytes) return Fail(bytes.error());
  return Base64Encode(*bytes);
}

Result<std::vector<LLMMessage>> BuildLLMMessagesFromTaskHistory(const std::vector<TaskMessageRecord>& records,
                                                                const std::string& model) {
  std::vector<const TaskMessageRecord*> kept;
  // An image generation model gets only the latest user message, found by walking backwards. If
  // there is none, the list stays empty and the full history is used instead.
  if (ModelIsImageGen(model)) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->MsgType == MsgType::kUser) {
        kept.push_back(&*it);
        break;
      }
    }
  }
  // The list holds pointers into records, which must not change while it is in use.
  if (kept.empty()) {
    for (const auto& r : records) kept.push_back(&r);
  }

  std::vector<uint64_t> ids;
  for (const auto* r : kept) {
    // Id 0 is left out because it is the mark of unlinked uploads and names no message.
    if ((r->MsgType == MsgType::kUser || r->MsgType == MsgType::kResult) && r->ID != 0) ids.push_back(r->ID);
  }
  auto byMessage = loadAttachmentsByMessageID(ids);
  if (!byMessage) return Fail(byMessage.error());

  std::vector<LLMMessage> out;
  for (const auto* r : kept) {
    LLMMessage m;
    if (r->MsgType == MsgType::kUser) {
      m.Role = "user";
    } else if (r->MsgType == MsgType::kResult) {
      m.Role = "assistant";
    } else {
      // Other record types are not part of the conversation and produce no message.
      continue;
    }
    m.Content = r->Content;
    if (r->AiMeta) m.Thinking = r->AiMeta->Thinking;
    if (r->MsgType == MsgType::kUser) {
      auto it = byMessage->find(r->ID);
      if (it != byMessage->end()) {
        for (const auto& a : it->second) {
          if (a.Kind != "image") continue;
          auto b64 = AttachmentImageBase64(a);
          // Skipping before either push keeps Images and ImageMimes the same length; entries with
          // the same index belong together.
          if (!b64) continue;  // an unreadable image is left out
          m.Images.push_back(std::move(*b64));
          m.ImageMimes.push_back(a.MimeType);
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// "mp3" in any case gives MP3; everything else, including an empty format, is treated as WAV.
std::pair<std::string, std::string> audioExtMime(std::string_view format) {
  if (ToLowerAscii(TrimSpace(format)) == "mp3") return {".mp3", "audio/mpeg"};
  return {".wav", "audio/wav"};
}

std::string extensionForImageMime(std::string_view mime) {
  std::string m = ToLowerAscii(TrimSpace(mime));
  if (m == "image/jpg" || m == "image/jpeg") return ".jpg";
  if (m == "image/png") return ".png";
  if (m == "image/bmp") return ".bmp";
  if (m == "image/gif") return ".gif";
  if (m == "image/webp") return ".webp";
  return "";
}

Result<ChatAttachment> SaveGeneratedAudioFromBase64(const std::string& taskIdIn, uint64_t messageId,
                                                    const std::string& base64, const std::string& format) {
  std::string data = TrimSpace(base64);
  if (data.empty()) return Fail("音频数据为空");
  std::string taskId = TrimSpace(taskIdIn);
  if (taskId.empty() || messageId == 0) return Fail("task_id 或 message_id 无效");
  if (!IsUsableTaskDirName(taskId)) return Fail("task_id 或 message_id 无效");
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(Error::Wrap("解码音频失败: ", bytes.error()));
  if (bytes->empty()) return Fail("音频内容为空");
  // The limit applies to the decoded bytes, which are about three quarters of the base64 length.
  if (static_cast<int64_t>(bytes->size()) > kMaxGeneratedMediaBytes) return Fail("文件过大");

  auto [ext, mime] = audioExtMime(format);
  // Only when no format was given do the bytes get a say. An MPEG audio frame starts with eleven
  // set bits, so FF FB switches to MP3, while a WAV file starts with "RIFF" and keeps the default.
  if (format.empty() && ext == ".wav") {
    const std::string& b = *bytes;
    if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0) {
      ext = ".mp3";
      mime = "audio/mpeg";
    }
  }

  ChatAttachment row;
  // The stored file is named after this id; Filename is only recorded in the row, so several files
  // called "speech.wav" don't collide.
  row.ID = NewUUID();
  row.TaskID = taskId;
  row.MessageID = messageId;
  row.Filename = "speech" + ext;
  row.MimeType = mime;
  row.Size = static_cast<int64_t>(bytes->size());
  row.Kind = "audio";
  return storeMedia(kAudioDir, std::move(row), ext, *bytes);
}

Result<ChatAttachment> SaveGeneratedImageFromURL(const std::string& taskIdIn, uint64_t messageId,
                                                 const std::string& urlIn, const MediaDownloadOptions& options) {
  std::string url = TrimSpace(urlIn);
  if (url.empty()) return Fail("图片地址为空");
  std::string taskId = TrimSpace(taskIdIn);
  if (taskId.empty()) return Fail("task_id 不能为空");
  if (messageId == 0) return Fail("message_id 无效");
  if (!IsUsableTaskDirName(taskId)) return Fail("task_id 不能为空");

  HttpClient client = HTTPClient(kImageDownloadTimeout, options.useProxy);
  auto fetched = FetchMediaURL(url, MediaKind::kImage, client, options.token, kMaxGeneratedMediaBytes);
  if (!fetched) return Fail(fetched.error());
  if (fetched->bytes.empty()) return Fail("图片内容为空");

  // The stored type comes from the bytes, never from what the server declared: the
  // file is served with that type later.
  std::string mime = sniffImageMime(std::string_view(fetched->bytes).substr(0, 16));
  if (mime.empty()) return Fail(std::string(kGeneratedImageUnknownFormat));
  // Never empty here, since each type sniffImageMime can return has an extension in this table.
  std::string ext = extensionForImageMime(mime);

  ChatAttachment row;
  row.ID = NewUUID();
  row.TaskID = taskId;
  row.MessageID = messageId;
  row.Filename = "generated" + ext;
  row.MimeType = mime;
  row.Size = static_cast<int64_t>(fetched->bytes.size());
  row.Kind = "image";
  return storeMedia(kImageDir, std::move(row), ext, fetched->bytes);
}

Result<int> PersistGeneratedImagesToMessage(const std::string& taskId, uint64_t messageId,
                                            const std::vector<std::string>& urls,
                                            const MediaDownloadOptions& options) {
  // Nothing to do is a success with 0, unlike a list whose addresses are all blank, which ends in
  // the error at the bottom.
  if (messageId == 0 || urls.empty()) return 0;
  int saved = 0;
  for (const auto& raw : urls) {
    std::string url = TrimSpace(raw);
    if (url.empty()) continue;
    auto r = SaveGeneratedImageFromURL(taskId, messageId, url, options);
    // A cancelled task downloads nothing more.
    if (!r && options.token && options.token->Cancelled()) return Fail(r.error());
    if (!r) {
      // Long addresses are cut to 80 bytes to keep the console line readable.
      std::string shown = url.size() > 80 ? url.substr(0, 80) + "…(truncated)" : url;
      ColorPrintf(Color::kYellow, "保存生成图片到本地失败 ({}): {}\n", shown, r.error().message());
      continue;
    }
    ++saved;
  }
  // One bad address doesn't spoil the rest: with three addresses and one failure the result is 2.
  // A cancellation returns its error even if earlier images were saved, and those stay stored.
  if (saved >= 1) return saved;
  return Fail("未能保存任何生成图片到本地");
}

}  // namespace qmt
