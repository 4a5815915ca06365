/*
 * Keeps uploaded chat files on disk under a folder per task and records each in the database, then
 * looks up, links and repairs those rows. An upload passes the task id check, classification by
 * type and name, a look at its first bytes and a size-capped copy before its row is inserted, so a
 * failure after the file is created also deletes it. A new row starts unlinked; linking gives it
 * to a message, and the orphan repair does the same for uploads left behind. The lookups by
 * message and the path resolver serve the readers of stored files.
 */
#include "attach/attachment_store.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "core/database.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/fd.h"
#include "platform/file_system.h"

namespace qmt {
namespace fs = std::filesystem;

namespace {

// The extension of a name from its last "." (lower-cased), "" when none.
std::string lowerExtension(std::string_view name) {
  std::string last = lastPathElement(name);
  auto q = last.find_first_of("?#");
  if (q != std::string::npos) last.resize(q);
  auto dot = last.find_last_of('.');
  if (dot == std::string::npos) return {};
  return ToLowerAscii(last.substr(dot));
}

// Callers hold the returned pointer in a local, which keeps the database alive until they finish
// even if another one becomes current meanwhile.
std::shared_ptr<Database> database() { return CurrentDatabase(); }

// Entries need the leading dot and lower case, since they are compared whole with the result of
// lowerExtension.
constexpr const char* kTextExtensions[] = {
    ".c",   ".h",   ".go",  ".js",  ".kt",  ".md",  ".py",  ".rb",   ".rs",   ".sh",   ".ts",   ".bat",
    ".cpp", ".css", ".csv", ".env", ".htm", ".ini", ".jsx", ".log",  ".php",  ".ps1",  ".sql",  ".tsx",
    ".txt", ".vue", ".xml", ".yml", ".html", ".java", ".json", ".toml", ".yaml", ".swift"};

}  // namespace

// Both separators count on every platform, so "C:\docs\a.txt" gives "a.txt" anywhere. A name that
// ends in a separator gives "".
std::string lastPathElement(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string storedExtension(std::string_view clientName) {
  std::string last = lastPathElement(clientName);
  auto dot = last.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string ext = last.substr(dot);
  // The size includes the dot, so 2 to 17 means 1 to 16 characters after it. "archive.tar.gz"
  // keeps ".gz", while "a." and "a.x-y" keep nothing.
  if (ext.size() < 2 || ext.size() > 17) return {};
  for (std::size_t i = 1; i < ext.size(); ++i) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return {};
  }
  return ext;
}

bool IsUsableTaskDirName(std::string_view taskID) {
  // The explicit length 4 keeps the NUL and the colon in the set; without it the view would end at
  // the NUL.
  return !taskID.empty() && taskID != "." && taskID != ".." &&
         taskID.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos &&
         std::none_of(taskID.begin(), taskID.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

Status RemoveTaskAttachmentFiles(std::string_view taskIDIn) {
  std::string taskID = TrimSpace(taskIDIn);
  // This check has to come before any removal: joined with an empty id the path would be the base
  // folder of all tasks, and with ".." its parent.
  if (!IsUsableTaskDirName(taskID)) return Fail(std::string(kAttachmentBadTaskID));
  for (std::string_view base : {kUploadDir, kAudioDir, kImageDir}) {
    std::error_code ec;
    fs::remove_all(fs::path(std::string(base)) / taskID, ec);
    // Stops at the first folder that can't be removed and leaves the later ones untouched; calling
    // again is fine, as folders already gone are passed over.
    if (ec) return Fail("remove " + (fs::path(std::string(base)) / taskID).string() + ": " + ec.message());
  }
  return {};
}

bool IsImageMime(std::string_view mime) { return ToLowerAscii(TrimSpace(mime)).starts_with("image/"); }

bool isTextAttachment(std::string_view mime, std::string_view filename) {
  std::string m = ToLowerAscii(TrimSpace(mime));
  // The application types must match whole, while "text/" is a prefix and so accepts parameters
  // such as "text/plain; charset=utf-8".
  if (m.starts_with("text/") || m == "application/xml" || m == "application/json" || m == "application/x-yaml" ||
      m == "application/javascript") {
    return true;
  }
  // The name can still make a file text when the type does not: "application/octet-stream" with
  // "main.rs" is accepted through ".rs".
  std::string ext = lowerExtension(filename);
  if (ext.empty()) return false;
  return std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) != std::end(kTextExtensions);
}

std::optional<std::string> classifyAttachmentFile(std::string_view mime, std::string_view filename) {
  // The image test goes first, so a file "a.xml" declared as "image/svg+xml" is an image here; an
  // upload of it is then refused, because its bytes match no known image signature.
  if (IsImageMime(mime)) return "image";
  if (isTextAttachment(mime, filename)) return "text";
  return std::nullopt;
}

std::string guessMimeFromFilename(std::string_view name) {
  std::string ext = lowerExtension(name);
  // This list is shorter than kTextExtensions. A ".rs" file gets "application/octet-stream" from
  // here and is still classed as text by its extension.
  static const char* kPlain[] = {".py",  ".sh",  ".ts",  ".go",  ".js",  ".md",  ".log", ".sql",
                                 ".txt", ".vue", ".yml", ".htm", ".css", ".csv", ".yaml", ".html"};
  if (std::find(std::begin(kPlain), std::end(kPlain), ext) != std::end(kPlain)) return "text/plain";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  if (ext == ".xml") return "application/xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string sniffImageMime(std::string_view h) {
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (h.size() >= 3 && static_cast<unsigned char>(h[0]) == 0xFF && static_cast<unsigned char>(h[1]) == 0xD8 &&
      static_cast<unsigned char>(h[2]) == 0xFF) {
    return "image/jpeg";
  }
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are skipped. This test
  // needs the most input, 12 bytes, and callers pass up to 16.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return "image/webp";
  // Two letters alone would match ordinary text, so the 14 bytes of a BMP file header must be
  // there too.
  if (h.starts_with("BM") && h.size() >= 14) return "image/bmp";
  return {};
}

Result<ChatAttachment> SaveChatAttachmentUpload(std::string_view taskIDIn, const UploadedFile* file) {
  if (!file) return Fail(std::string(kAttachmentEmptyFile));
  // An early refusal that saves the copy. The declared size is optional and is not relied on: the
  // bytes are counted again while they are written.
  if (file->DeclaredSize && *file->DeclaredSize > kMaxAttachmentBytes) return Fail(std::string(kAttachmentTooLarge));
  std::string taskID = TrimSpace(taskIDIn);
  if (taskID.empty()) return Fail(std::string(kAttachmentEmptyTaskID));
  if (!IsUsableTaskDirName(taskID)) return Fail(std::string(kAttachmentBadTaskID));

  std::string mime = TrimSpace(file->ContentType);
  // A missing or generic type says nothing about the content, so the name decides instead.
  if (mime.empty() || mime == "application/octet-stream") mime = guessMimeFromFilename(file->Filename);
  auto kind = classifyAttachmentFile(mime, file->Filename);
  if (!kind) return Fail(std::string(kAttachmentKindNotAllowed));

  // The first bytes decide what an image really is.
  std::string head;
  bool ended = false;
  // Read may return fewer bytes than asked for, so this repeats until 16 are held or the content
  // ends. The bytes are consumed from the source and have to be written first later on.
  while (head.size() < 16 && !ended) {
    char buf[16];
    auto n = file->Read(buf, 16 - head.size());
    if (!n) return Fail(n.error());
    if (*n == 0) ended = true;
    head.append(buf, *n);
  }
  if (*kind == "image") {
    // Replaces the declared type: a JPEG sent as "image/png" is recorded as "image/jpeg".
    mime = sniffImageMime(head);
    if (mime.empty()) return Fail(std::string(kAttachmentKindNotAllowed));
  } else if (ToLowerAscii(mime) != "application/json") {
    // Text is stored as plain text, so it is never served as markup or script.
    mime = "text/plain";
  }

  std::string id = NewUUID();
  std::error_code ec;
  fs::path dir = fs::path(std::string(kUploadDir)) / taskID;
  fs::create_directories(dir, ec);
  if (ec) {
    // A full disk gets its own error code, so callers can tell it from other failures.
    const bool full = ec == std::errc::no_space_on_device || ec == std::errc::file_too_large;
    return Fail(Error("mkdir " + dir.string() + ": " + ec.message(), full ? ErrorCode::kDiskFull : ErrorCode::kOther));
  }
  fs::path path = dir / (id + storedExtension(file->Filename));
  // An absolute path keeps the row valid if the working directory changes. If it can't be worked
  // out, the relative path is stored and resolveAttachmentPath completes it on reading.
  fs::path abs = fs::absolute(path, ec);
  if (!ec) path = abs;

  auto created = platform::CreateForWrite(path.string(), 0666, platform::FollowLinks::kNo);
  if (!created) return Fail(created.error());
  platform::UniqueFd out = std::move(*created);
  // Closes the file before deleting it, since some platforms refuse to remove an open file. A
  // failed removal is ignored so that the caller gets the error that led here.
  auto removeFile = [&] {
    out.Reset();
    std::error_code rec;
    fs::remove(path, rec);
  };

  std::int64_t written = 0;
  auto put = [&](const char* data, std::size_t n) -> Status {
    // Past the cap nothing more is written; the byte that crosses it is counted.
    std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(0, kMaxAttachmentBytes + 1 - written));
    // With 10485700 bytes written and a chunk of 65536, room is 61, so 61 bytes are written and
    // the count becomes 10485761. That one byte over the cap ends the loop and marks the file as
    // too large.
    std::size_t take = std::min(n, room);
    if (take > 0) {
      if (auto st = platform::WriteAll(out.get(), std::string_view(data, take)); !st) return st;
    }
    written += static_cast<std::int64_t>(take);
    return {};
  };
  if (auto st = put(head.data(), head.size()); !st) {
    removeFile();
    return Fail(st.error());
  }
  std::vector<char> buf(64 * 1024);
  // When the first read loop already met the end, Read is not called again.
  while (!ended && written <= kMaxAttachmentBytes) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) {
      removeFile();
      return Fail(n.error());
    }
    if (*n == 0) break;
    if (auto st = put(buf.data(), *n); !st) {
      removeFile();
      return Fail(st.error());
    }
  }
  if (written > kMaxAttachmentBytes) {
    removeFile();
    return Fail(std::string(kAttachmentTooLarge));
  }
  // Closes the file before its row is inserted, so a row is only created for a finished file.
  out.Reset();

  ChatAttachment a;
  a.ID = id;
  a.TaskID = taskID;
  // 0 marks the row as unlinked; AttachmentsForTask skips such rows.
  a.MessageID = 0;
  a.Filename = lastPathElement(file->Filename);
  a.MimeType = mime;
  a.Size = written;
  a.StoragePath = path.string();
  a.Kind = *kind;
  auto db = database();
  if (!db) {
    removeFile();
    return Fail(std::string(kNoDatabase));
  }
  auto stored = db->InsertChatAttachment(a);
  if (!stored) {
    removeFile();
    return Fail(stored.error());
  }
  return *stored;
}

Result<std::vector<ChatAttachment>> GetChatAttachmentsByIDs(std::string_view taskID, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<ChatAttachment>{};
  if (ids.size() > kMaxAttachmentsPerMessage) return Fail(std::string(kAttachmentTooMany));
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto rows = db->GetChatAttachmentsByIDs(taskID, ids);
  if (!rows) return Fail(rows.error());
  // One count covers every mismatch: the ids {a, a} match a single row, and 1 differs from 2.
  if (rows->size() != ids.size()) return Fail(Error::NotFound(std::string(kAttachmentNotFound)));
  return rows;
}

Result<ChatAttachment> GetChatAttachmentByID(std::string_view id) {
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto row = db->GetChatAttachment(id);
  if (!row) {
    // Only a missing row gets the store's own text; other database errors pass through unchanged.
    if (row.error().Is(ErrorCode::kNotFound)) return Fail(Error::NotFound(std::string(kAttachmentNotFound)));
    return Fail(row.error());
  }
  return row;
}

Status LinkAttachmentsToMessage(std::uint64_t messageID, const std::vector<std::string>& ids) {
  if (messageID == 0 || ids.empty()) return {};
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto n = db->LinkAttachmentsToMessage(messageID, ids);
  if (!n) return Fail(n.error());
  // Fails only when no row changed: with 3 ids and 2 rows linked the call succeeds.
  if (*n == 0) return Fail(Error::NotFound(std::string(kAttachmentNotFound)));
  return {};
}

Result<std::map<std::uint64_t, std::vector<ChatAttachmentPublic>>> AttachmentsForTask(std::string_view taskIDIn) {
  std::map<std::uint64_t, std::vector<ChatAttachmentPublic>> out;
  std::string taskID = TrimSpace(taskIDIn);
  if (taskID.empty()) return out;
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto rows = db->ListTaskAttachments(taskID);
  if (!rows) return Fail(rows.error());
  for (const ChatAttachment& a : *rows) {
    if (a.MessageID == 0) continue;
    out[a.MessageID].push_back(ChatAttachmentPublic::From(a));
  }
  return out;
}

Status AssignOrphanAttachments(std::string_view taskID, const std::vector<MessageRef>& messages) {
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto orphans = db->ListOrphanAttachments(taskID);
  // A failed listing counts as nothing to repair, whereas a failed link below is returned.
  if (!orphans || orphans->empty()) return {};
  std::size_t next = 0;
  // Orphans are used up in order. With orphans from times 10 and 20 and bare messages from 5, 12,
  // 15 and 25, message 12 gets the first and 25 the second; 5 and 15 are each too old for the
  // orphan then due.
  for (const MessageRef& m : messages) {
    if (next >= orphans->size()) break;
    if (m.ID == 0) continue;
    // An upload belongs only to a message sent after it.
    if (m.CreatedAt < (*orphans)[next].CreatedAt) continue;
    auto count = db->CountAttachmentsForMessage(m.ID);
    if (count && *count > 0) continue;
    auto linked = db->LinkAttachmentsToMessage(m.ID, {(*orphans)[next].ID});
    if (!linked) return Fail(linked.error());
    ++next;
  }
  return {};
}

Result<std::map<std::uint64_t, std::vector<ChatAttachment>>> loadAttachmentsByMessageID(
    const std::vector<std::uint64_t>& messageIDs) {
  std::map<std::uint64_t, std::vector<ChatAttachment>> out;
  if (messageIDs.empty()) return out;
  auto db = database();
  if (!db) return Fail(std::string(kNoDatabase));
  auto rows = db->ListAttachmentsByMessageIDs(messageIDs);
  if (!rows) return Fail(rows.error());
  // A message without attachments gets no key, so look ids up with find.
  for (ChatAttachment& a : *rows) out[a.MessageID].push_back(std::move(a));
  return out;
}

std::string resolveAttachmentPath(std::string_view stored) {
  fs::path p{std::string(stored)};
  if (p.is_absolute()) return p.string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return p.string();
  return (cwd / p).string();
}

}  // namespace qmt
