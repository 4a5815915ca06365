#pragma once
// The storage interface over SQLite and PostgreSQL, and the process-wide handle.
//
// Every statement is parameterised; no caller text is ever pasted into SQL.
//
// Threading: every Database is safe to use from any number of threads at once.
//  - SQLite: one connection, opened in the serialised (full mutex) threading mode with
//    the write-ahead-log journal, guarded by a mutex of the implementation (statements
//    run one at a time).
//  - PostgreSQL: a small pool of libpq connections (at most 50 open, at most 10 kept
//    idle, each reused for at most one hour); a caller waits for a free connection
//    when all 50 are busy.
//
// The process-wide handle: CurrentDatabase() returns a shared_ptr, so a request or an
// agent that took the handle keeps using that database even while InitDatabase()
// replaces it; the old connection closes when its last user lets go. Callers take the
// handle once per operation (not once per process) so they see a replacement.
//
// Usage:
//   auto db = CurrentDatabase();
//   if (!db) return Fail(kNoDatabase);
//   auto rows = db->ListTaskMessagesBefore(taskID, beforeID, 101);
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace qmt {

// The error text of a look-up of one row that found none (compare with Error::Is).
inline constexpr std::string_view kRecordNotFound = "record not found";
// The error text of every query while no database is open.
inline constexpr std::string_view kNoDatabase = "数据库未连接";

enum class DatabaseEngine { kSqlite, kPostgres };

// The database part of the configuration, as InitDatabase reads it.
struct DatabaseSettings {
  std::string DbType{};      // exactly "postgresql" selects PostgreSQL; anything else SQLite
  std::string SqlitePath{};  // empty means "data/db/ai.sqlite3"
  std::string PgHost{};
  std::string PgPort{};
  std::string PgUser{};
  std::string PgPassword{};  // decrypted
  std::string PgDatabase{};
};
inline constexpr std::string_view kDefaultSqlitePath = "data/db/ai.sqlite3";

// Outcome of an update by public id: rows changed and the update time written.
struct UpdateResult {
  int64_t RowsAffected = 0;
  Timestamp UpdatedAt = kZeroTime;
};

// Fields of a project update; only non-empty values are written.
struct ProjectUpdate {
  std::string Title{};
  std::string Description{};
  std::string Requirements{};
};

// Fields of a task update; only non-empty values are written.
struct TaskUpdate {
  std::string ProjectID{};
  std::string Title{};
};

class Database {
 public:
  virtual ~Database() = default;

  virtual DatabaseEngine Engine() const = 0;

  // Brings the schema of the four tables up to date: creates missing tables (with
  // their indexes and, where the engine can, the two ON DELETE CASCADE foreign keys),
  // adds missing columns, indexes and foreign keys to existing tables. Never drops or
  // changes anything. Safe to run again.
  virtual Status AutoMigrate() = 0;

  // --- projects ---------------------------------------------------------------
  // Inserts the project (ProjectID must be non-empty; Config "{}" when not an object);
  // sets ID, CreatedAt and UpdatedAt (now) and returns the stored record.
  virtual Result<ProjectRecord> CreateProject(ProjectRecord project) = 0;
  // Updates the row with this project id: the non-empty fields of `update` and the
  // update time. No matching row is not an error (RowsAffected 0).
  virtual Result<UpdateResult> UpdateProject(std::string_view projectID, const ProjectUpdate& update) = 0;
  // kRecordNotFound (ErrorCode::kNotFound) when there is none. Tasks are not loaded.
  virtual Result<ProjectRecord> GetProject(std::string_view projectID) = 0;
  // All projects, newest first (creation time, then id); with `withTasks` each carries
  // its tasks, newest first, without their messages.
  virtual Result<std::vector<ProjectRecord>> ListProjects(bool withTasks) = 0;
  // Deletes the rows with this project id; returns the count. PostgreSQL also deletes
  // the project's tasks and their messages (foreign keys); SQLite leaves them.
  virtual Result<int64_t> DeleteProject(std::string_view projectID) = 0;

  // --- tasks ------------------------------------------------------------------
  // Inserts the task (TaskID and ProjectID non-empty); sets ID, CreatedAt, UpdatedAt.
  // On PostgreSQL a project id that names no project is refused by the foreign key.
  virtual Result<TaskRecord> CreateTask(TaskRecord task) = 0;
  // Updates the row with this task id: the non-empty fields and the update time.
  virtual Result<UpdateResult> UpdateTask(std::string_view taskID, const TaskUpdate& update) = 0;
  // kRecordNotFound (ErrorCode::kNotFound) when there is none. Messages are not loaded.
  virtual Result<TaskRecord> GetTask(std::string_view taskID) = 0;
  // The `limit` most recently updated tasks of all projects (update time descending).
  virtual Result<std::vector<TaskRecord>> ListRecentTasks(int64_t limit) = 0;
  // The tasks of one project, newest first (creation time).
  virtual Result<std::vector<TaskRecord>> ListProjectTasks(std::string_view projectID) = 0;
  // Deletes the rows with this task id; returns the count. PostgreSQL also deletes the
  // task's messages; attachments are never deleted.
  virtual Result<int64_t> DeleteTask(std::string_view taskID) = 0;
  // Deletes the task's messages and its attachment rows (not the stored files: the
  // attachment store removes those); each returns the count.
  virtual Result<int64_t> DeleteTaskMessages(std::string_view taskID) = 0;
  virtual Result<int64_t> DeleteTaskAttachments(std::string_view taskID) = 0;

  // --- task messages ----------------------------------------------------------
  // Inserts the message (Done and SkipPersist are not stored); sets ID and CreatedAt
  // and returns the stored record. TaskID/ProjectID emptiness is the caller's check.
  virtual Result<TaskMessageRecord> InsertTaskMessage(TaskMessageRecord message) = 0;
  // The task's messages with id below `beforeID` (all when beforeID is 0), newest
  // first (id descending), at most `limit`. The message list pages with this.
  virtual Result<std::vector<TaskMessageRecord>> ListTaskMessagesBefore(std::string_view taskID, uint64_t beforeID,
                                                                        int64_t limit) = 0;
  // All the task's messages in id order (oldest first).
  virtual Result<std::vector<TaskMessageRecord>> ListTaskMessages(std::string_view taskID) = 0;
  // The largest id among the task's messages with IsNewContext true; 0 when none.
  // Index look-up, independent of the task's message count.
  virtual Result<uint64_t> LatestNewContextID(std::string_view taskID) = 0;
  // The context window: the task's messages with id >= LatestNewContextID (0 when that
  // look-up fails), of which the `limit` with the largest ids, returned in ascending id
  // order. Index look-ups only (two statements), fast for a task with any number of
  // messages.
  virtual Result<std::vector<TaskMessageRecord>> ListContextMessages(std::string_view taskID, int64_t limit) = 0;

  // --- search -----------------------------------------------------------------
  // Both look for `needle` as literal text ("%", "_" and every other character match
  // only themselves), ignoring letter case, and see only tasks that still belong to a
  // stored project (SQLite keeps the rows of a deleted project's tasks).
  // Tasks whose title holds the needle, most recently updated first, at most `limit`.
  virtual Result<std::vector<TaskRecord>> SearchTasks(std::string_view needle, int64_t limit) = 0;
  // Messages whose content holds the needle, newest first (id descending), at most
  // `limit`. A full scan of the message table: callers keep `limit` small.
  virtual Result<std::vector<TaskMessageRecord>> SearchTaskMessages(std::string_view needle, int64_t limit) = 0;

  // --- chat attachments -------------------------------------------------------
  // Inserts the attachment (ID non-empty); sets CreatedAt and returns the stored row.
  virtual Result<ChatAttachment> InsertChatAttachment(ChatAttachment attachment) = 0;
  // kRecordNotFound (ErrorCode::kNotFound) when there is none.
  virtual Result<ChatAttachment> GetChatAttachment(std::string_view id) = 0;
  // Rows of this task whose id is in `ids`, in the database's order (duplicates in
  // `ids` yield one row). An empty list gives no rows.
  virtual Result<std::vector<ChatAttachment>> GetChatAttachmentsByIDs(std::string_view taskID,
                                                                      const std::vector<std::string>& ids) = 0;
  // Sets MessageID of every row whose id is in `ids`, whatever its task; returns the
  // number of rows changed.
  virtual Result<int64_t> LinkAttachmentsToMessage(uint64_t messageID, const std::vector<std::string>& ids) = 0;
  // All rows of the task (linked or not), oldest first (creation time, then id).
  virtual Result<std::vector<ChatAttachment>> ListTaskAttachments(std::string_view taskID) = 0;
  // The task's rows with MessageID 0, oldest first.
  virtual Result<std::vector<ChatAttachment>> ListOrphanAttachments(std::string_view taskID) = 0;
  // Rows whose MessageID is in `messageIDs`, oldest first. Empty list gives no rows.
  virtual Result<std::vector<ChatAttachment>> ListAttachmentsByMessageIDs(const std::vector<uint64_t>& messageIDs) = 0;
  // Number of rows (of any task) linked to this message.
  virtual Result<int64_t> CountAttachmentsForMessage(uint64_t messageID) = 0;
};

// Opens (creating the file and its directory, mode 0777 before umask) the SQLite
// database at `path` with the WAL journal: one connection in the serialised threading
// mode that runs every statement that writes, one at a time, and (for a file) a few
// reading connections that run queries side by side. Does not migrate. Errors carry
// the directory's or the driver's text.
Result<std::shared_ptr<Database>> OpenSqliteDatabase(const std::string& path);

// Connection parameters of PostgreSQL; passed to libpq as separate keyword/value
// pairs (never pasted into a connection text), with sslmode=disable and the session
// time zone Asia/Shanghai.
struct PostgresParams {
  std::string Host{};
  std::string Port{};
  std::string User{};
  std::string Password{};
  std::string Database{};
};
// Connects one connection (so errors show at once) and returns the pooled database.
// Does not migrate. An error carries libpq's text (never the password).
Result<std::shared_ptr<Database>> OpenPostgresDatabase(const PostgresParams& params);
// "SELECT version()" on a pooled connection.
Result<std::string> PostgresServerVersion(Database& db);

// --- the process-wide handle --------------------------------------------------

// The open database, or nullptr while none is open. While one is being opened (the
// start's open on its thread, or a reopen after a settings change) the caller waits for
// its outcome, at most 30 seconds, so a request that comes early gets its answer
// rather than "数据库未连接".
std::shared_ptr<Database> CurrentDatabase();

// Closes the open database (forgets the handle; in-flight users keep theirs) and
// opens the one the live configuration names: PostgreSQL when "db_type" is exactly
// "postgresql", SQLite at "sqlite"."path" (kDefaultSqlitePath when empty) otherwise.
// Migrates it and installs it. True when a database is open and migrated; on any
// failure the cause is printed in red on the console and no handle is installed.
// In debug mode a PostgreSQL connection prints the server version in green.
bool InitDatabase();
// The same with explicit settings (tests, and the configuration-backed overload).
bool InitDatabase(const DatabaseSettings& settings);
// The database settings of the live configuration.
DatabaseSettings DatabaseSettingsFromConfig();
// InitDatabase on a thread of its own, with the settings `settings` returns there: the
// start opens (and on a first start creates) the database while the server already
// answers what needs none. CurrentDatabase waits for it meanwhile.
void OpenDatabaseInBackground(std::function<DatabaseSettings()> settings);
// The same over the live configuration, after SyncStartupConfig: what the start wrote
// without waiting for the disk is synced on that thread first.
void OpenDatabaseInBackground();

// Waits for an open started by OpenDatabaseInBackground, then forgets the handle (the
// old database closes when its last user lets go).
void CloseDatabase();
// Replaces the handle directly (tests that hold a database of their own).
void InstallDatabaseForTesting(std::shared_ptr<Database> db);

}  // namespace qmt
