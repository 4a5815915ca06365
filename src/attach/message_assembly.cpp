#include "attach/message_assembly.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "attach/attachment_store.h"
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
    data.resize(static_cast<size_t>(in.gcount()));
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    data = std::move(ss).str();
  }
  if (in.bad()) return Fail(fmt::format("read {}: I/O error", path));
  return data;
}

// Writes bytes to a new file with the given permission bits; a partial file may stay
// behind on a failed write (the caller removes what it records).
Status writeNewFile(const fs::path& path, const std::string& bytes, fs::perms perms) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::error_code ec(errno, std::generic_category());
      return Fail(fmt::format("open {}: {}", path.string(), ec.message()));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return Fail(fmt::format("write {}: I/O error", path.string()));
  }
  std::error_code ec;
  fs::permissions(path, perms, fs::perm_options::replace, ec);
  return {};
}

Result<fs::path> makeMediaDir(std::string_view base, const std::string& taskId) {
  fs::path dir = fs::path(std::string(base)) / taskId;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return dir;
}

fs::path absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// Writes the media file and inserts its row; on a failed insertion the file is removed.
Result<ChatAttachment> storeMedia(std::string_view baseDir, ChatAttachment row, const std::string& ext,
                                  const std::string& bytes) {
  auto dir = makeMediaDir(baseDir, row.TaskID);
  if (!dir) return Fail(dir.error());
  fs::path path = absolutePath(*dir / (row.ID + ext));
  if (auto st = writeNewFile(path, bytes, fs::perms(0644)); !st) return Fail(st.error());
  row.StoragePath = path.string();
  auto db = CurrentDatabase();
  Result<ChatAttachment> stored = db ? db->InsertChatAttachment(row) : Result<ChatAttachment>(Fail(std::string(kNoDatabase)));
  if (!stored) {
    std::error_code ec;
    fs::remove(path, ec);
    return Fail(stored.error());
  }
  return stored;
}

// The task id as a single directory name: blank, "." and "..", or one holding a path
// separator, would leave the task folder.
bool usableTaskDirName(const std::string& taskId) {
  return !taskId.empty() && taskId != "." && taskId != ".." && taskId.find('/') == std::string::npos &&
         taskId.find('\\') == std::string::npos;
}

}  // namespace

Result<std::string> BuildUserMessageContent(const std::string& text, const std::vector<ChatAttachment>& attachments) {
  std::string out = TrimSpace(text);
  bool hasImage = false;
  for (const auto& a : attachments) {
    if (a.Kind == "image") {
      hasImage = true;
      continue;
    }
    auto bytes = readFileBytes(resolveAttachmentPath(a.StoragePath), kMaxTextAttachmentBytes);
    if (!bytes) return Fail(bytes.error());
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
  if (ModelIsImageGen(model)) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->MsgType == MsgType::kUser) {
        kept.push_back(&*it);
        break;
      }
    }
  }
  if (kept.empty()) {
    for (const auto& r : records) kept.push_back(&r);
  }

  std::vector<uint64_t> ids;
  for (const auto* r : kept) {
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
  if (!usableTaskDirName(taskId)) return Fail("task_id 或 message_id 无效");
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(Error::Wrap("解码音频失败: ", bytes.error()));
  if (bytes->empty()) return Fail("音频内容为空");
  if (static_cast<int64_t>(bytes->size()) > kMaxGeneratedMediaBytes) return Fail("文件过大");

  auto [ext, mime] = audioExtMime(format);
  if (format.empty() && ext == ".wav") {
    const std::string& b = *bytes;
    if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0) {
      ext = ".mp3";
      mime = "audio/mpeg";
    }
  }

  ChatAttachment row;
  row.ID = NewUUID();
  row.TaskID = taskId;
  row.MessageID = messageId;
  row.Filename = "speech" + ext;
  row.MimeType = mime;
  row.Size = static_cast<int64_t>(bytes->size());
  row.Kind = "audio";
  return storeMedia(kAudioDir, std::move(row), ext, *bytes);
}

namespace {

// The extension of a URL text: from its last ".", not looking past a "/" or "\".
std::string urlExtension(std::string_view url) {
  for (size_t i = url.size(); i > 0; --i) {
    char c = url[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(url.substr(i - 1));
  }
  return "";
}

}  // namespace

Result<ChatAttachment> SaveGeneratedImageFromURL(const std::string& taskIdIn, uint64_t messageId,
                                                 const std::string& urlIn) {
  std::string url = TrimSpace(urlIn);
  if (url.empty()) return Fail("图片地址为空");
  std::string taskId = TrimSpace(taskIdIn);
  if (taskId.empty()) return Fail("task_id 不能为空");
  if (messageId == 0) return Fail("message_id 无效");
  if (!usableTaskDirName(taskId)) return Fail("task_id 不能为空");

  // A client of its own with the 180-second limit; the program's proxy is not used.
  HttpClient client = HTTPClient(std::chrono::seconds(180), false);
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  std::string body;
  bool tooLarge = false;
  int status = 0;
  HttpClient::StreamHandlers handlers;
  handlers.onData = [&](std::string_view chunk) {
    if (static_cast<int64_t>(body.size() + chunk.size()) > kMaxGeneratedMediaBytes) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  std::string contentType;
  handlers.onHeaders = [&](int s, const HttpHeaders& headers) {
    status = s;
    for (const auto& [k, v] : headers) {
      if (ToLowerAscii(k) == "content-type") {
        contentType = v;
        break;
      }
    }
  };
  auto streamed = client.Stream(req, handlers);
  if (!streamed) return Fail(Error::Wrap("下载图片失败: ", streamed.error()));
  status = *streamed;
  if (status < 200 || status > 299) return Fail(fmt::format("下载图片 HTTP {}", status));
  if (tooLarge) return Fail("文件过大");
  if (body.empty()) return Fail("图片内容为空");

  std::string mime = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (mime.empty() || mime == "application/octet-stream") mime = guessMimeFromFilename(url);
  if (!IsImageMime(mime)) mime = "image/png";
  std::string ext = extensionForImageMime(mime);
  if (ext.empty()) {
    ext = urlExtension(url);
    if (ext.empty() || ext.size() > 8) ext = ".png";
  }

  ChatAttachment row;
  row.ID = NewUUID();
  row.TaskID = taskId;
  row.MessageID = messageId;
  row.Filename = "generated" + ext;
  row.MimeType = mime;
  row.Size = static_cast<int64_t>(body.size());
  row.Kind = "image";
  return storeMedia(kImageDir, std::move(row), ext, body);
}

Result<int> PersistGeneratedImagesToMessage(const std::string& taskId, uint64_t messageId,
                                            const std::vector<std::string>& urls) {
  if (messageId == 0 || urls.empty()) return 0;
  int saved = 0;
  for (const auto& raw : urls) {
    std::string url = TrimSpace(raw);
    if (url.empty()) continue;
    auto r = SaveGeneratedImageFromURL(taskId, messageId, url);
    if (!r) {
      std::string shown = url.size() > 80 ? url.substr(0, 80) + "…(truncated)" : url;
      ColorPrintf(Color::kYellow, "保存生成图片到本地失败 ({}): {}\n", shown, r.error().message());
      continue;
    }
    ++saved;
  }
  if (saved >= 1) return saved;
  return Fail("未能保存任何生成图片到本地");
}

}  // namespace qmt
