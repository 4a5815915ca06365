/*
 * Stores and reads projects, tasks, task messages and chat attachments through one SQL executor. A
 * read builds its statement with bound parameters, passes the rows to decodeAll, and gets records
 * from a decoder that picks columns by position; single-record reads then go through
 * firstOrNotFound. Inserts stamp the time themselves and hand back the completed record, while
 * updates and deletes report a row count. Errors travel up as Result values, and the methods open
 * no transaction, so a caller that combines several of them gets separate statements. The schema
 * must be in place, through AutoMigrate or otherwise, before the other methods can work.
 */
#include "core/sql_database.h"

#include <fmt/format.h>

#include <map>

#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/migrate.h"

namespace qmt {

namespace {

using nlohmann::ordered_json;
using Params = std::vector<SqlValue>;

// Position in these four lists is a contract with the decoders: the third name here, config, is
// read as r[2] in decodeProject. Adding, removing or moving a column means renumbering the
// matching decoder, and for tasks and messages also the columns spelled out in the search
// statements.
constexpr std::string_view kProjectColumns =
    "id, project_id, config, title, description, requirements, created_at, updated_at";
constexpr std::string_view kTaskColumns = "id, task_id, project_id, config, title, created_at, updated_at";
constexpr std::string_view kMessageColumns =
    "id, task_id, project_id, shell_type, shell_name, msg_type, content, ai_meta, is_new_context, created_at";
constexpr std::string_view kAttachmentColumns =
    "id, task_id, message_id, filename, mime_type, size, storage_path, kind, created_at";

std::string str(std::string_view s) { return std::string(s); }

// A text column moved out of its row (a row is decoded once).
std::string take(std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); }

// A JSON object column; a missing or unreadable value reads as "{}".
ordered_json decodeConfig(const std::optional<std::string>& v) {
  // The literal "{}" is answered without running the parser. Valid JSON of another kind, such as
  // "[1]" or "null", also ends up as an empty object below, so callers can rely on an object.
  if (!v || v->empty() || *v == "{}") return ordered_json::object();
  auto j = ParseOrderedJson(*v);
  if (!j || !j->is_object()) return ordered_json::object();
  return std::move(*j);
}

// A default-constructed JSON value is null and would dump as "null"; writing "{}" instead keeps
// the column an object, matching what decodeConfig returns.
std::string encodeConfig(const ordered_json& j) { return j.is_object() ? j.dump() : std::string("{}"); }

// "ai_meta": NULL, "null" or an unreadable value read as absent, so one damaged row
// does not hide a task's whole history.
std::optional<AiMeta> decodeAiMeta(const std::optional<std::string>& v) {
  // Checked before parsing because NULL is the normal stored form for a message without metadata;
  // InsertTaskMessage writes it that way.
  if (!v || v->empty()) return std::nullopt;
  auto j = ParseOrderedJson(*v);
  if (!j || !j->is_object()) return std::nullopt;
  auto meta = AiMetaFromJson(*j);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Decoders take the row by mutable reference because take() moves the text out, so a column must
// not be read again afterwards. NULL text becomes an empty string and a damaged config becomes an
// empty object, but an id or time that does not convert fails the whole record.
Result<ProjectRecord> decodeProject(SqlRow& r) {
  ProjectRecord p;
  auto id = SqlToInt(r[0], "id");
  if (!id) return Fail(id.error());
  p.ID = static_cast<uint64_t>(*id);
  p.ProjectID = take(r[1]);
  p.Config = decodeConfig(r[2]);
  p.Title = take(r[3]);
  p.Description = take(r[4]);
  p.Requirements = take(r[5]);
  auto c = SqlToTime(r[6], "created_at");
  if (!c) return Fail(c.error());
  auto u = SqlToTime(r[7], "updated_at");
  if (!u) return Fail(u.error());
  p.CreatedAt = *c;
  p.UpdatedAt = *u;
  return p;
}

// The indexes differ from decodeProject after the second column: project_id sits at r[2], which
// moves config to r[3].
Result<TaskRecord> decodeTask(SqlRow& r) {
  TaskRecord t;
  auto id = SqlToInt(r[0], "id");
  if (!id) return Fail(id.error());
  t.ID = static_cast<uint64_t>(*id);
  t.TaskID = take(r[1]);
  t.ProjectID = take(r[2]);
  t.Config = decodeConfig(r[3]);
  t.Title = take(r[4]);
  auto c = SqlToTime(r[5], "created_at");
  if (!c) return Fail(c.error());
  auto u = SqlToTime(r[6], "updated_at");
  if (!u) return Fail(u.error());
  t.CreatedAt = *c;
  t.UpdatedAt = *u;
  return t;
}

// Only ai_meta is read leniently here. A bad is_new_context is an error, since that flag is what
// divides a task's history into contexts.
Result<TaskMessageRecord> decodeMessage(SqlRow& r) {
  TaskMessageRecord m;
  auto id = SqlToInt(r[0], "id");
  if (!id) return Fail(id.error());
  m.ID = static_cast<uint64_t>(*id);
  m.TaskID = take(r[1]);
  m.ProjectID = take(r[2]);
  m.ShellType = take(r[3]);
  m.ShellName = take(r[4]);
  m.MsgType = take(r[5]);
  m.Content = take(r[6]);
  m.AiMeta = decodeAiMeta(r[7]);
  auto ctx = SqlToBool(r[8], "is_new_context");
  if (!ctx) return Fail(ctx.error());
  m.IsNewContext = *ctx;
  auto c = SqlToTime(r[9], "created_at");
  if (!c) return Fail(c.error());
  m.CreatedAt = *c;
  return m;
}

// Unlike in the other tables, the id is text supplied by the caller, so it is taken as a string
// and needs no conversion. A message_id of 0 marks an attachment not yet tied to a message.
Result<ChatAttachment> decodeAttachment(SqlRow& r) {
  ChatAttachment a;
  a.ID = take(r[0]);
  a.TaskID = take(r[1]);
  auto mid = SqlToInt(r[2], "message_id");
  if (!mid) return Fail(mid.error());
  a.MessageID = static_cast<uint64_t>(*mid);
  a.Filename = take(r[3]);
  a.MimeType = take(r[4]);
  auto size = SqlToInt(r[5], "size");
  if (!size) return Fail(size.error());
  a.Size = *size;
  a.StoragePath = take(r[6]);
  a.Kind = take(r[7]);
  auto c = SqlToTime(r[8], "created_at");
  if (!c) return Fail(c.error());
  a.CreatedAt = *c;
  return a;
}

// Takes the query result by value so that the decoder can empty the rows as it goes. A failed
// query passes its error through, and one row that fails to decode discards the records already
// built, so a caller gets the complete list or an error. No rows gives an empty list, not an
// error.
template <class T, class Decode>
Result<std::vector<T>> decodeAll(Result<std::vector<SqlRow>> rows, Decode decode) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto v = decode(r);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Keeps two outcomes apart: a failed query or decode returns its own error, while a successful
// query without rows becomes NotFound. Callers can therefore tell a missing record from a broken
// database.
template <class T>
Result<T> firstOrNotFound(Result<std::vector<T>> list) {
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(Error::NotFound(str(kRecordNotFound)));
  return std::move(list->front());
}

// "?, ?, ?" for n values.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Appends the RETURNING clause itself, so sql must be a plain INSERT without a closing semicolon
// or a RETURNING of its own. Getting the id from the same statement avoids a second query that
// could pick up another writer's row.
Result<int64_t> insertReturningID(SqlExecutor& exec, const std::string& sql, const Params& params) {
  auto rows = exec.Query(sql + " RETURNING id", params);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("insert returned no id");
  return SqlToInt(rows->front()[0], "id");
}

// A LIKE pattern that matches text holding `needle` literally: the escape character
// "!" (named by every statement that uses the pattern) guards itself, "%" and "_".
std::string containsPattern(std::string_view needle) {
  // For example, "5%_a!" becomes "%5!%!_a!!%": the outer percent signs match any text around it,
  // and the inner ones are escaped. An empty needle gives "%%", which matches every title or
  // content that is not NULL.
  std::string p = "%";
  p.reserve(needle.size() + 2);
  for (char c : needle) {
    if (c == '!' || c == '%' || c == '_') p += '!';
    p += c;
  }
  p += '%';
  return p;
}

// Rows of tasks that still belong to a stored project (aliases t and p).
constexpr std::string_view kLiveTasks =
    "task_records t JOIN project_records p ON p.project_id = t.project_id";

}  // namespace

// Runs on the same executor as the queries, so the schema is changed in the database that they
// will use.
Status SqlDatabase::AutoMigrate() { return MigrateSchema(*exec_); }

// --- projects -----------------------------------------------------------------

Result<ProjectRecord> SqlDatabase::CreateProject(ProjectRecord p) {
  // Later reads, updates and deletes find the row by project_id and not by the numeric id, so a
  // row without one would be out of practical reach.
  if (p.ProjectID.empty()) return Fail("project_id is empty");
  // Normalised in the record as well as in encodeConfig, so that the returned project shows the
  // same config a later GetProject would read.
  if (!p.Config.is_object()) p.Config = ordered_json::object();
  // One clock reading serves both fields, which makes a new row's times equal. Whatever times the
  // caller put in the record are overwritten.
  p.CreatedAt = p.UpdatedAt = NowTimestamp();
  auto id = insertReturningID(*exec_,
                              "INSERT INTO project_records (project_id, config, title, description, requirements, "
                              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              {p.ProjectID, encodeConfig(p.Config), p.Title, p.Description, p.Requirements,
                               p.CreatedAt, p.UpdatedAt});
  if (!id) return Fail(id.error());
  p.ID = static_cast<uint64_t>(*id);
  return p;
}

// Changes only the fields that are not empty, so an empty string means "leave as it is" and cannot
// be used to clear a column. The time is always written, which also keeps the SET list valid when
// nothing else is given.
Result<UpdateResult> SqlDatabase::UpdateProject(std::string_view projectID, const ProjectUpdate& u) {
  UpdateResult out;
  out.UpdatedAt = NowTimestamp();
  std::string sql = "UPDATE project_records SET updated_at = ?";
  Params params{out.UpdatedAt};
  // Column names go straight into the SQL text and must stay literals from this method; the values
  // are bound. With only a title the statement reads "SET updated_at = ?, title = ?", followed by
  // the WHERE part, with three parameters.
  auto set = [&](const char* column, const std::string& v) {
    if (v.empty()) return;
    sql += fmt::format(", {} = ?", column);
    params.emplace_back(v);
  };
  set("title", u.Title);
  set("description", u.Description);
  set("requirements", u.Requirements);
  // Placeholders are filled in order, so the id has to be appended after the last optional column.
  sql += " WHERE project_id = ?";
  params.emplace_back(str(projectID));
  auto n = exec_->Exec(sql, params);
  if (!n) return Fail(n.error());
  // An unknown project gives success with a count of zero; the caller has to look at the count to
  // notice it.
  out.RowsAffected = *n;
  return out;
}

Result<ProjectRecord> SqlDatabase::GetProject(std::string_view projectID) {
  Params params{str(projectID)};
  return firstOrNotFound(decodeAll<ProjectRecord>(
      exec_->Query(fmt::format("SELECT {} FROM project_records WHERE project_id = ? LIMIT 1", kProjectColumns), params),
      decodeProject));
}

Result<std::vector<ProjectRecord>> SqlDatabase::ListProjects(bool withTasks) {
  auto projects = decodeAll<ProjectRecord>(
      exec_->Query(fmt::format("SELECT {} FROM project_records ORDER BY created_at DESC, id DESC", kProjectColumns), {}),
      decodeProject);
  // This also returns a failed project query unchanged, so the dereferences below are reached only
  // with a filled list.
  if (!projects || !withTasks || projects->empty()) return projects;
  // One query fetches the tasks of all projects, in place of one query per project. The subquery
  // drops tasks whose project row is gone.
  auto tasks = decodeAll<TaskRecord>(
      exec_->Query(fmt::format("SELECT {} FROM task_records WHERE project_id IN (SELECT project_id FROM "
                               "project_records) ORDER BY created_at DESC, id DESC",
                               kTaskColumns),
                   {}),
      decodeTask);
  if (!tasks) return Fail(tasks.error());
  std::map<std::string, std::vector<TaskRecord>, std::less<>> byProject;
  // The subscript copies the project ID into the map before push_back moves the record away. Rows
  // arrive newest first and are appended in that order, so each project's list stays newest first.
  for (auto& t : *tasks) byProject[t.ProjectID].push_back(std::move(t));
  for (auto& p : *projects) {
    auto it = byProject.find(p.ProjectID);
    // A project id that occurs twice (possible in a database without the unique
    // index) shows its tasks under the first row only.
    if (it != byProject.end()) p.Tasks = std::move(it->second), byProject.erase(it);
  }
  return projects;
}

// The statement names project_records alone. Task rows left behind no longer show up in
// ListProjects or the searches, since both require a stored project.
Result<int64_t> SqlDatabase::DeleteProject(std::string_view projectID) {
  Params params{str(projectID)};
  return exec_->Exec("DELETE FROM project_records WHERE project_id = ?", params);
}

// --- tasks --------------------------------------------------------------------

Result<TaskRecord> SqlDatabase::CreateTask(TaskRecord t) {
  // Both ids are required: task_id is the key for later lookups, and project_id is what attaches
  // the task to a project in lists and searches.
  if (t.TaskID.empty()) return Fail("task_id is empty");
  if (t.ProjectID.empty()) return Fail("project_id is empty");
  if (!t.Config.is_object()) t.Config = ordered_json::object();
  t.CreatedAt = t.UpdatedAt = NowTimestamp();
  auto id = insertReturningID(
      *exec_,
      "INSERT INTO task_records (task_id, project_id, config, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      {t.TaskID, t.ProjectID, encodeConfig(t.Config), t.Title, t.CreatedAt, t.UpdatedAt});
  if (!id) return Fail(id.error());
  t.ID = static_cast<uint64_t>(*id);
  return t;
}

// Follows the same rule as UpdateProject: empty fields stay as they are and updated_at always
// moves, which also lifts the task to the top of ListRecentTasks. A non-empty ProjectID moves the
// task to another project.
Result<UpdateResult> SqlDatabase::UpdateTask(std::string_view taskID, const TaskUpdate& u) {
  UpdateResult out;
  out.UpdatedAt = NowTimestamp();
  std::string sql = "UPDATE task_records SET updated_at = ?";
  Params params{out.UpdatedAt};
  if (!u.ProjectID.empty()) {
    sql += ", project_id = ?";
    params.emplace_back(u.ProjectID);
  }
  if (!u.Title.empty()) {
    sql += ", title = ?";
    params.emplace_back(u.Title);
  }
  sql += " WHERE task_id = ?";
  params.emplace_back(str(taskID));
  auto n = exec_->Exec(sql, params);
  if (!n) return Fail(n.error());
  out.RowsAffected = *n;
  return out;
}

Result<TaskRecord> SqlDatabase::GetTask(std::string_view taskID) {
  Params params{str(taskID)};
  return firstOrNotFound(decodeAll<TaskRecord>(
      exec_->Query(fmt::format("SELECT {} FROM task_records WHERE task_id = ? LIMIT 1", kTaskColumns), params),
      decodeTask));
}

// Ordered by last update, not creation; the id breaks ties between equal times so that the order
// is stable.
Result<std::vector<TaskRecord>> SqlDatabase::ListRecentTasks(int64_t limit) {
  Params params{limit};
  return decodeAll<TaskRecord>(
      exec_->Query(fmt::format("SELECT {} FROM task_records ORDER BY updated_at DESC, id DESC LIMIT ?", kTaskColumns),
                   params),
      decodeTask);
}

Result<std::vector<TaskRecord>> SqlDatabase::ListProjectTasks(std::string_view projectID) {
  Params params{str(projectID)};
  return decodeAll<TaskRecord>(
      exec_->Query(
          fmt::format("SELECT {} FROM task_records WHERE project_id = ? ORDER BY created_at DESC, id DESC", kTaskColumns),
          params),
      decodeTask);
}

// Messages and attachments have their own delete methods below, and this statement does not touch
// their tables. A count of zero means that no such task was stored.
Result<int64_t> SqlDatabase::DeleteTask(std::string_view taskID) {
  Params params{str(taskID)};
  return exec_->Exec("DELETE FROM task_records WHERE task_id = ?", params);
}

Result<int64_t> SqlDatabase::DeleteTaskMessages(std::string_view taskID) {
  Params params{str(taskID)};
  return exec_->Exec("DELETE FROM task_message_records WHERE task_id = ?", params);
}

Result<int64_t> SqlDatabase::DeleteTaskAttachments(std::string_view taskID) {
  Params params{str(taskID)};
  return exec_->Exec("DELETE FROM chat_attachments WHERE task_id = ?", params);
}

// --- task messages ------------------------------------------------------------

Result<TaskMessageRecord> SqlDatabase::InsertTaskMessage(TaskMessageRecord m) {
  m.CreatedAt = NowTimestamp();
  // Starts as SQL NULL and is replaced only when metadata exists, so that decodeAiMeta reads a
  // message without it as absent.
  SqlValue meta = nullptr;
  if (m.AiMeta) meta = ToJsonText(ToJson(*m.AiMeta));
  auto id = insertReturningID(*exec_,
                              "INSERT INTO task_message_records (task_id, project_id, shell_type, shell_name, msg_type, "
                              "content, ai_meta, is_new_context, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {m.TaskID, m.ProjectID, m.ShellType, m.ShellName, m.MsgType, m.Content, meta,
                               m.IsNewContext, m.CreatedAt});
  if (!id) return Fail(id.error());
  m.ID = static_cast<uint64_t>(*id);
  return m;
}

// Pages backwards through a task's history by id, newest first. With ids 1 to 10 and a limit of 3,
// beforeID 0 gives 10, 9, 8; passing 8 next gives 7, 6, 5. Messages added in between do not shift
// the pages, as they would with an offset.
Result<std::vector<TaskMessageRecord>> SqlDatabase::ListTaskMessagesBefore(std::string_view taskID, uint64_t beforeID,
                                                                           int64_t limit) {
  Params params{str(taskID)};
  std::string sql = fmt::format("SELECT {} FROM task_message_records WHERE task_id = ?", kMessageColumns);
  if (beforeID != 0) {
    sql += " AND id < ?";
    params.emplace_back(static_cast<int64_t>(beforeID));
  }
  // The limit is the last placeholder whether or not the id condition was added, so its parameter
  // must be appended last.
  sql += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(limit);
  return decodeAll<TaskMessageRecord>(exec_->Query(sql, params), decodeMessage);
}

// Returns the whole history oldest first, the reverse of the paged variant above.
Result<std::vector<TaskMessageRecord>> SqlDatabase::ListTaskMessages(std::string_view taskID) {
  Params params{str(taskID)};
  return decodeAll<TaskMessageRecord>(
      exec_->Query(fmt::format("SELECT {} FROM task_message_records WHERE task_id = ? ORDER BY id", kMessageColumns),
                   params),
      decodeMessage);
}

Result<uint64_t> SqlDatabase::LatestNewContextID(std::string_view taskID) {
  Params params{str(taskID), true};
  auto rows = exec_->Query(kLatestNewContextSql, params);
  if (!rows) return Fail(rows.error());
  // Zero stands for "no row found". It fits as a lower bound in ListContextMessages, which uses
  // the same value when the lookup fails.
  if (rows->empty()) return 0;
  auto id = SqlToInt(rows->front()[0], "id");
  if (!id) return Fail(id.error());
  return static_cast<uint64_t>(*id);
}

Result<std::vector<TaskMessageRecord>> SqlDatabase::ListContextMessages(std::string_view taskID, int64_t limit) {
  // Without the boundary the window starts at the task's first message: the newest
  // `limit` records still give the model its recent context, where failing here would
  // leave it none.
  auto boundary = LatestNewContextID(taskID);
  // The order of the three values must match the placeholders in kContextWindowSql: task, boundary
  // id, limit.
  Params params{str(taskID), static_cast<int64_t>(boundary.value_or(0)), limit};
  auto list = decodeAll<TaskMessageRecord>(exec_->Query(kContextWindowSql, params), decodeMessage);
  if (!list) return list;
  // The returned order is the opposite of the one the query selects, so a change to its ORDER BY
  // has to be matched here.
  std::reverse(list->begin(), list->end());
  return list;
}

// --- search -------------------------------------------------------------------

Result<std::vector<TaskRecord>> SqlDatabase::SearchTasks(std::string_view needle, int64_t limit) {
  // The columns are written with the t prefix because the joined project table shares names such
  // as id, title and config, which would be ambiguous in kTaskColumns. Both sides are lowered, so
  // letter case is ignored as far as the database's LOWER goes.
  Params params{containsPattern(needle), limit};
  return decodeAll<TaskRecord>(
      exec_->Query(fmt::format("SELECT t.id, t.task_id, t.project_id, t.config, t.title, t.created_at, t.updated_at "
                               "FROM {} WHERE LOWER(t.title) LIKE LOWER(?) ESCAPE '!' "
                               "ORDER BY t.updated_at DESC, t.id DESC LIMIT ?",
                               kLiveTasks),
                   params),
      decodeTask);
}

// The project check is a subquery, not a join, so a message is listed once even if several task or
// project rows match its task_id. The selected columns must keep the order that decodeMessage
// expects.
Result<std::vector<TaskMessageRecord>> SqlDatabase::SearchTaskMessages(std::string_view needle, int64_t limit) {
  Params params{containsPattern(needle), limit};
  return decodeAll<TaskMessageRecord>(
      exec_->Query(fmt::format("SELECT m.id, m.task_id, m.project_id, m.shell_type, m.shell_name, m.msg_type, "
                               "m.content, m.ai_meta, m.is_new_context, m.created_at "
                               "FROM task_message_records m WHERE m.task_id IN (SELECT t.task_id FROM {}) "
                               "AND LOWER(m.content) LIKE LOWER(?) ESCAPE '!' ORDER BY m.id DESC LIMIT ?",
                               kLiveTasks),
                   params),
      decodeMessage);
}

// --- chat attachments ---------------------------------------------------------

Result<ChatAttachment> SqlDatabase::InsertChatAttachment(ChatAttachment a) {
  // The id comes from the caller and is not generated by the database, which is why this insert
  // uses Exec and needs no RETURNING.
  if (a.ID.empty()) return Fail("attachment id is empty");
  a.CreatedAt = NowTimestamp();
  Params params{a.ID,   a.TaskID,      static_cast<int64_t>(a.MessageID), a.Filename, a.MimeType,
                a.Size, a.StoragePath, a.Kind,                            a.CreatedAt};
  auto n = exec_->Exec(
      "INSERT INTO chat_attachments (id, task_id, message_id, filename, mime_type, size, storage_path, kind, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      params);
  if (!n) return Fail(n.error());
  return a;
}

Result<ChatAttachment> SqlDatabase::GetChatAttachment(std::string_view id) {
  Params params{str(id)};
  return firstOrNotFound(decodeAll<ChatAttachment>(
      exec_->Query(fmt::format("SELECT {} FROM chat_attachments WHERE id = ? LIMIT 1", kAttachmentColumns), params),
      decodeAttachment));
}

// An id that is unknown or belongs to another task is left out without an error, so the result may
// be shorter than ids. No order is requested, so callers must match records by ID and not by
// position.
Result<std::vector<ChatAttachment>> SqlDatabase::GetChatAttachmentsByIDs(std::string_view taskID,
                                                                         const std::vector<std::string>& ids) {
  // With no ids the condition would read "IN ()", which many databases reject as a syntax error.
  if (ids.empty()) return std::vector<ChatAttachment>{};
  Params params{str(taskID)};
  for (const auto& id : ids) params.emplace_back(id);
  return decodeAll<ChatAttachment>(
      exec_->Query(fmt::format("SELECT {} FROM chat_attachments WHERE task_id = ? AND id IN ({})", kAttachmentColumns,
                               placeholders(ids.size())),
                   params),
      decodeAttachment);
}

Result<int64_t> SqlDatabase::LinkAttachmentsToMessage(uint64_t messageID, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  // The message id fills the first placeholder, in SET, and must come before the attachment ids.
  // An attachment already linked is moved to the new message.
  Params params{static_cast<int64_t>(messageID)};
  for (const auto& id : ids) params.emplace_back(id);
  return exec_->Exec(fmt::format("UPDATE chat_attachments SET message_id = ? WHERE id IN ({})", placeholders(ids.size())),
                     params);
}

Result<std::vector<ChatAttachment>> SqlDatabase::ListTaskAttachments(std::string_view taskID) {
  Params params{str(taskID)};
  return decodeAll<ChatAttachment>(
      exec_->Query(
          fmt::format("SELECT {} FROM chat_attachments WHERE task_id = ? ORDER BY created_at, id", kAttachmentColumns),
          params),
      decodeAttachment);
}

// Finds attachments still carrying message_id 0, the state before LinkAttachmentsToMessage gives
// them a message.
Result<std::vector<ChatAttachment>> SqlDatabase::ListOrphanAttachments(std::string_view taskID) {
  Params params{str(taskID), int64_t{0}};
  return decodeAll<ChatAttachment>(
      exec_->Query(fmt::format("SELECT {} FROM chat_attachments WHERE task_id = ? AND message_id = ? ORDER BY "
                               "created_at, id",
                               kAttachmentColumns),
                   params),
      decodeAttachment);
}

// Covers several messages with one query. The result is a single list ordered by time across all
// of them, not grouped, so the caller sorts records out by MessageID.
Result<std::vector<ChatAttachment>> SqlDatabase::ListAttachmentsByMessageIDs(const std::vector<uint64_t>& messageIDs) {
  if (messageIDs.empty()) return std::vector<ChatAttachment>{};
  Params params;
  for (auto id : messageIDs) params.emplace_back(static_cast<int64_t>(id));
  return decodeAll<ChatAttachment>(
      exec_->Query(fmt::format("SELECT {} FROM chat_attachments WHERE message_id IN ({}) ORDER BY created_at, id",
                               kAttachmentColumns, placeholders(messageIDs.size())),
                   params),
      decodeAttachment);
}

Result<int64_t> SqlDatabase::CountAttachmentsForMessage(uint64_t messageID) {
  Params params{static_cast<int64_t>(messageID)};
  auto rows = exec_->Query("SELECT COUNT(*) FROM chat_attachments WHERE message_id = ?", params);
  if (!rows) return Fail(rows.error());
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so this only guards the
  // front() access below.
  if (rows->empty()) return 0;
  return SqlToInt(rows->front()[0], "count");
}

}  // namespace qmt
