// Projects, tasks, messages, uploads and downloads.
#include <algorithm>

#include "agent/bot_registry.h"
#include "agent/checkpoint.h"
#include "agent/command_log.h"
#include "attach/attachment_store.h"
#include "core/console.h"
#include "core/database.h"
#include "core/records.h"
#include "core/text.h"
#include "core/uuid.h"
#include "http/multipart.h"
#include "http/routes.h"
#include "http/router.h"
#include "http/static_files.h"
#include "term/terminals.h"

namespace qmt::http {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t kMessagePage = 100;
constexpr std::int64_t kRecentTasks = 100;
// One upload request: eight files at the cap and their form overhead fit with room.
constexpr std::uint64_t kMaxUploadBody = 128ull << 20;
// The start of the answer to an upload the disk had no room for.
constexpr std::string_view kUploadDiskFullText = "磁盘已满，文件未保存: ";

Result<std::shared_ptr<Database>> db() {
  auto d = CurrentDatabase();
  if (!d) return Fail(std::string(kNoDatabase));
  return d;
}

Response fail(std::string_view prefix, const Error& e) { return Response::Error(Error::Wrap(std::string(prefix), e)); }

Response apiProjectSave(Request& req) {
  auto body = BindJson(req, {{"title", FieldType::String, Required::Yes, kMaxTitleChars},
                             {"project_id", FieldType::String, Required::No, kMaxIdChars},
                             {"description", FieldType::String, Required::No, kMaxProseChars},
                             {"requirements", FieldType::String, Required::No, kMaxProseChars},
                             {"config", FieldType::Object}});
  if (!body) return Response::Error(body.error());
  auto d = db();
  if (!d) return fail("保存项目失败: ", d.error());
  std::string projectID = GetString(*body, "project_id");
  if (!projectID.empty()) {
    ProjectUpdate u{GetString(*body, "title"), GetString(*body, "description"), GetString(*body, "requirements")};
    auto r = (*d)->UpdateProject(projectID, u);
    if (!r) return fail("保存项目失败: ", r.error());
    return Response::Json(json{{"project_id", projectID}, {"updated_at", FormatRFC3339(r->UpdatedAt)}});
  }
  ProjectRecord p;
  p.ProjectID = NewUUID();
  p.Title = GetString(*body, "title");
  p.Description = GetString(*body, "description");
  p.Requirements = GetString(*body, "requirements");
  auto stored = (*d)->CreateProject(std::move(p));
  if (!stored) return fail("保存项目失败: ", stored.error());
  return Response::Json(json{{"project_id", stored->ProjectID},
                             {"id", stored->ID},
                             {"created_at", FormatRFC3339(stored->CreatedAt)},
                             {"updated_at", FormatRFC3339(stored->UpdatedAt)}});
}

Response apiProjectList(Request&) {
  auto d = db();
  if (!d) return fail("获取项目列表失败: ", d.error());
  auto list = (*d)->ListProjects(true);
  if (!list) return fail("获取项目列表失败: ", list.error());
  ojson out = ojson::array();
  out.get_ref<ojson::array_t&>().reserve(list->size());
  for (auto& p : *list) out.push_back(ToJson(std::move(p)));
  return Response::OrderedJson(ojson{{"project_list", std::move(out)}});
}

// How long a delete waits for the task's run to stop after closing its bot; a run
// stops at its next check (a command within 100 ms, a model call at once).
constexpr auto kStopWait = std::chrono::seconds(10);

// A task goes away whole: first its bot (the run, its queued inputs and its shell) is
// closed and its threads have ended, so nothing it still does is stored under the
// deleted id; then its messages, its attachments with their files, and its row.
// The task's interactive terminal is closed first as well.
Result<std::int64_t> deleteTaskWhole(Database& d, const std::string& taskID) {
  term::Terminals().Close(taskID);
  if (auto bot = GetBotByID(taskID)) {
    bot->Close(AiBot::OpenInputs::kEndAsClosed);
    if (!bot->WaitStopped(kStopWait)) ColorPrintf(Color::kRed, "任务 {} 的会话未能及时结束\n", taskID);
  }
  if (auto n = d.DeleteTaskMessages(taskID); !n) return Fail(n.error());
  if (auto n = d.DeleteTaskAttachments(taskID); !n) return Fail(n.error());
  // Only an id that names its folder as it is (the folder of " x " would be that of x).
  if (IsUsableTaskDirName(taskID) && TrimSpace(taskID) == taskID) {
    if (auto st = RemoveTaskAttachmentFiles(taskID); !st) return Fail(st.error());
    if (auto st = Checkpoints().RemoveTask(taskID); !st) return Fail(st.error());
    if (auto st = RemoveTaskCommandLog(taskID); !st) return Fail(st.error());
  }
  return d.DeleteTask(taskID);
}

Response apiProjectDelete(Request& req) {
  auto body = BindJson(req, {{"project_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto d = db();
  if (!d) return fail("删除项目失败: ", d.error());
  const std::string projectID = GetString(*body, "project_id");
  auto tasks = (*d)->ListProjectTasks(projectID);
  if (!tasks) return fail("删除项目失败: ", tasks.error());
  for (const auto& t : *tasks) {
    if (auto n = deleteTaskWhole(**d, t.TaskID); !n) return fail("删除项目失败: ", n.error());
  }
  auto n = (*d)->DeleteProject(projectID);
  if (!n) return fail("删除项目失败: ", n.error());
  return Response::Json(json::object());
}

Response apiTaskSave(Request& req) {
  auto body = BindJson(req, {{"project_id", FieldType::String, Required::No, kMaxIdChars},
                             {"title", FieldType::String, Required::Yes, kMaxTitleChars},
                             {"task_id", FieldType::String, Required::No, kMaxIdChars}});
  if (!body) return Response::Error(body.error());
  TaskRecord t;
  t.ProjectID = GetString(*body, "project_id");
  t.TaskID = GetString(*body, "task_id");
  t.Title = GetString(*body, "title");
  if (!t.TaskID.empty()) {
    auto d = db();
    if (!d) return fail("保存任务失败: ", d.error());
    auto r = (*d)->UpdateTask(t.TaskID, TaskUpdate{t.ProjectID, t.Title});
    if (!r) return fail("保存任务失败: ", r.error());
    t.UpdatedAt = r->UpdatedAt;
    return Response::OrderedJson(ojson{{"task", ToJson(t)}});
  }
  if (t.ProjectID.empty()) return Response::Error("项目ID不能为空", ErrorCode::kInvalid);
  auto d = db();
  if (!d) return fail("保存任务失败: ", d.error());
  t.TaskID = NewUUID();
  auto stored = (*d)->CreateTask(std::move(t));
  if (!stored) return fail("保存任务失败: ", stored.error());
  return Response::OrderedJson(ojson{{"task", ToJson(*stored)}});
}

Response apiTaskList(Request&) {
  auto d = db();
  if (!d) return fail("获取历史任务失败: ", d.error());
  auto list = (*d)->ListRecentTasks(kRecentTasks);
  if (!list) return fail("获取历史任务失败: ", list.error());
  ojson out = ojson::array();
  for (const auto& t : *list) out.push_back(ToJson(t));
  return Response::OrderedJson(ojson{{"task_list", std::move(out)}});
}

Response apiTaskDelete(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto d = db();
  if (!d) return Response::Error(d.error());
  auto n = deleteTaskWhole(**d, GetString(*body, "task_id"));
  if (!n) return Response::Error(n.error());
  // The task's stored files go with it (uploads, generated speech and images).
  if (*n > 0) {
    if (auto st = RemoveTaskAttachmentFiles(GetString(*body, "task_id")); !st) {
      ColorPrintf(Color::kRed, "删除任务文件失败: {}\n", st.error().message());
    }
  }
  return Response::Json(json{{"rows_affected", *n}});
}

// The task messages with their attachments (every key of the record plus
// "attachments" when the message has any).
ojson enrichTaskMessages(const std::string& taskID, const std::vector<TaskMessageRecord>& messages) {
  std::vector<MessageRef> users;
  for (const auto& m : messages) {
    if (m.MsgType == MsgType::kUser && m.ID != 0) users.push_back(MessageRef{m.ID, m.CreatedAt});
  }
  (void)AssignOrphanAttachments(taskID, users);
  auto groups = AttachmentsForTask(taskID);
  ojson out = ojson::array();
  for (const auto& m : messages) {
    ojson j = ToJson(m);
    if (groups) {
      auto it = groups->find(m.ID);
      if (m.ID != 0 && it != groups->end() && !it->second.empty()) {
        ojson list = ojson::array();
        for (const auto& a : it->second) list.push_back(ToJson(a));
        j["attachments"] = std::move(list);
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

Response apiTaskMessageList(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}, {"before_id", FieldType::Uint}});
  if (!body) return Response::Error(body.error());
  auto d = db();
  if (!d) return fail("获取会话消息失败: ", d.error());
  std::string taskID = GetString(*body, "task_id");
  auto before = static_cast<std::uint64_t>(GetInt(*body, "before_id"));
  auto rows = (*d)->ListTaskMessagesBefore(taskID, before, kMessagePage + 1);
  if (!rows) return fail("获取会话消息失败: ", rows.error());
  bool hasMore = static_cast<std::int64_t>(rows->size()) > kMessagePage;
  if (hasMore) rows->resize(kMessagePage);
  std::reverse(rows->begin(), rows->end());
  return Response::OrderedJson(ojson{{"has_more", hasMore}, {"message_list", enrichTaskMessages(taskID, *rows)}});
}

Response apiTaskUpload(Request& req, BodyReader& reader) {
  auto boundary = MultipartBoundary(req.Header("Content-Type"));
  if (!boundary) return Response::Error(Error::Wrap("请选择文件: ", boundary.error()));
  auto form = ReadMultipart(reader, *boundary);
  if (!form) {
    // The upload is spooled before it is stored: no room for it is no fault of the form.
    if (form.error().Is(ErrorCode::kDiskFull)) return Response::Error(Error::Wrap(std::string(kUploadDiskFullText), form.error()));
    return Response::Error(Error::Wrap("请选择文件: ", form.error()));
  }
  std::string taskID = TrimSpace(form->fields["task_id"]);
  if (taskID.empty()) return Response::Error(kAttachmentEmptyTaskID, ErrorCode::kInvalid);
  if (form->fileParts == 0) return Response::Error("未收到文件", ErrorCode::kInvalid);
  if (form->fileParts > kMaxAttachmentsPerMessage) return Response::Error(kAttachmentTooMany, ErrorCode::kInvalid);
  ojson list = ojson::array();
  for (SpooledFile& f : form->files) {
    UploadedFile up;
    up.Filename = f.filename;
    up.DeclaredSize = static_cast<std::int64_t>(f.size);
    up.ContentType = f.contentType;
    int fd = f.fd.get();
    up.Read = [fd](char* data, std::size_t size) { return platform::ReadSome(fd, std::span<char>(data, size)); };
    auto stored = SaveChatAttachmentUpload(taskID, &up);
    if (!stored) {
      // The store removed what it had written of this file.
      if (stored.error().Is(ErrorCode::kDiskFull)) {
        return Response::Error(Error::Wrap(std::string(kUploadDiskFullText), stored.error()));
      }
      return Response::Error(stored.error());
    }
    list.push_back(ToJson(ChatAttachmentPublic::From(*stored)));
  }
  return Response::OrderedJson(ojson{{"attachments", std::move(list)}});
}

// Content-Disposition for a download: quotes, backslashes and control characters
// removed from the plain name (non-ASCII replaced there), and the full UTF-8 name in
// filename*.
std::string contentDisposition(const std::string& name) {
  std::string plain, encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    plain += c < 0x80 ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "inline; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// The type a download is served with: text kinds as plain text, images only as one of
// the five accepted image types, everything else as the stored type.
std::string downloadType(const ChatAttachment& a) {
  std::string mime = ToLowerAscii(TrimSpace(a.MimeType));
  if (a.Kind == "text") return mime == "application/json" ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
  if (mime.empty()) return "application/octet-stream";
  if (a.Kind == "image" || mime.starts_with("image/")) {
    static const char* kImages[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};
    for (const char* t : kImages) {
      if (mime == t) return mime;
    }
    return "application/octet-stream";
  }
  if (mime.starts_with("text/") || mime.find("html") != std::string::npos || mime.find("xml") != std::string::npos ||
      mime.find("javascript") != std::string::npos) {
    return "text/plain; charset=utf-8";
  }
  return a.MimeType;
}

Response apiTaskAttachment(Request& req) {
  std::string id = TrimSpace(req.Param("id"));
  auto a = GetChatAttachmentByID(id);
  if (!a) {
    if (a.error().Is(ErrorCode::kNotFound)) return Response::Json(ErrorJson(kAttachmentNotFound, ErrorCode::kNotFound), 404);
    return Response::Error(a.error());
  }
  std::string name = lastPathElement(a->Filename.empty() ? a->StoragePath : a->Filename);
  ServeFileOptions opts;
  opts.contentType = downloadType(*a);
  opts.extraHeaders = {{"Content-Disposition", contentDisposition(name)},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Content-Security-Policy", "sandbox"}};
  return ServeFile(req, resolveAttachmentPath(a->StoragePath), opts);
}

}  // namespace

void RegisterProjectRoutes(Router& r) {
  r.Handle("POST", "/api/project/save", apiProjectSave);
  r.Handle("POST", "/api/project/list", apiProjectList);
  r.Handle("POST", "/api/project/delete", apiProjectDelete);
  r.Handle("POST", "/api/task/save", apiTaskSave);
  r.Handle("POST", "/api/task/list", apiTaskList);
  r.Handle("POST", "/api/task/delete", apiTaskDelete);
  r.Handle("POST", "/api/task/message/list", apiTaskMessageList);
  r.HandleBody("POST", "/api/task/upload", kMaxUploadBody, apiTaskUpload);
  r.Handle("GET", "/api/task/attachment/:id", apiTaskAttachment);
}

}  // namespace qmt::http
