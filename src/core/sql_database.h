/*
 * Puts the typed Database operations on top of a single owned SqlExecutor, so callers deal in
 * records while the engine sees statement text and bound values. OpenSqliteDatabase builds the
 * executor first, hands it over here and returns the object as a shared Database. The executor is
 * the only member, so whatever calls share, such as connections and locks, lives behind it. The
 * two message-window texts fit together: the id found by the first can serve as the lower bound of
 * the second.
 */
#pragma once
// Internal to the database layer: the typed operations of Database written once in
// portable SQL over an SqlExecutor, for both engines.
#include <memory>

#include "core/database.h"
#include "core/sql_executor.h"

namespace qmt {

class SqlDatabase final : public Database {
 public:
  // Takes ownership; the pointer must not be null, because Engine() and Executor() dereference it
  // unchecked. References from Executor() stay valid only as long as this object.
  explicit SqlDatabase(std::unique_ptr<SqlExecutor> executor) : exec_(std::move(executor)) {}

  // The engine's executor (migration, diagnostics and tests). Thread-safe.
  SqlExecutor& Executor() { return *exec_; }

  DatabaseEngine Engine() const override { return exec_->Engine(); }
  Status AutoMigrate() override;

  Result<ProjectRecord> CreateProject(ProjectRecord project) override;
  Result<UpdateResult> UpdateProject(std::string_view projectID, const ProjectUpdate& update) override;
  Result<ProjectRecord> GetProject(std::string_view projectID) override;
  Result<std::vector<ProjectRecord>> ListProjects(bool withTasks) override;
  Result<int64_t> DeleteProject(std::string_view projectID) override;

  Result<TaskRecord> CreateTask(TaskRecord task) override;
  Result<UpdateResult> UpdateTask(std::string_view taskID, const TaskUpdate& update) override;
  Result<TaskRecord> GetTask(std::string_view taskID) override;
  Result<std::vector<TaskRecord>> ListRecentTasks(int64_t limit) override;
  Result<std::vector<TaskRecord>> ListProjectTasks(std::string_view projectID) override;
  Result<int64_t> DeleteTask(std::string_view taskID) override;
  Result<int64_t> DeleteTaskMessages(std::string_view taskID) override;
  Result<int64_t> DeleteTaskAttachments(std::string_view taskID) override;

  Result<TaskMessageRecord> InsertTaskMessage(TaskMessageRecord message) override;
  Result<std::vector<TaskMessageRecord>> ListTaskMessagesBefore(std::string_view taskID, uint64_t beforeID,
                                                                int64_t limit) override;
  Result<std::vector<TaskMessageRecord>> ListTaskMessages(std::string_view taskID) override;
  // Message ids are uint64_t here while SqlValue carries int64_t, so an id has to be converted
  // before it is bound, and SqlToInt hands it back signed.
  Result<uint64_t> LatestNewContextID(std::string_view taskID) override;
  Result<std::vector<TaskMessageRecord>> ListContextMessages(std::string_view taskID, int64_t limit) override;

  Result<std::vector<TaskRecord>> SearchTasks(std::string_view needle, int64_t limit) override;
  Result<std::vector<TaskMessageRecord>> SearchTaskMessages(std::string_view needle, int64_t limit) override;

  Result<ChatAttachment> InsertChatAttachment(ChatAttachment attachment) override;
  Result<ChatAttachment> GetChatAttachment(std::string_view id) override;
  // SqlValue has no list form, so matching n ids takes n placeholders and the statement text
  // varies with n: two ids and three ids fill two entries of a connection's statement cache.
  Result<std::vector<ChatAttachment>> GetChatAttachmentsByIDs(std::string_view taskID,
                                                              const std::vector<std::string>& ids) override;
  Result<int64_t> LinkAttachmentsToMessage(uint64_t messageID, const std::vector<std::string>& ids) override;
  Result<std::vector<ChatAttachment>> ListTaskAttachments(std::string_view taskID) override;
  Result<std::vector<ChatAttachment>> ListOrphanAttachments(std::string_view taskID) override;
  Result<std::vector<ChatAttachment>> ListAttachmentsByMessageIDs(const std::vector<uint64_t>& messageIDs) override;
  Result<int64_t> CountAttachmentsForMessage(uint64_t messageID) override;

 private:
  std::unique_ptr<SqlExecutor> exec_;  // thread-safe itself; never replaced
};

// The SQL texts of the two message-window statements (exposed so tests can ask the
// engine for their query plans).
inline constexpr std::string_view kLatestNewContextSql =
    "SELECT id FROM task_message_records WHERE task_id = ? AND is_new_context = ? ORDER BY id DESC LIMIT 1";
// Binds task id, lowest id (inclusive) and limit, in that order. Descending order makes the limit
// keep the newest rows: with ids 5 to 9, lower bound 6 and limit 2, it returns 9, then 8. Rows are
// positional, so changing the column order changes what a decoder reads.
inline constexpr std::string_view kContextWindowSql =
    "SELECT id, task_id, project_id, shell_type, shell_name, msg_type, content, ai_meta, is_new_context, "
    "created_at FROM task_message_records WHERE task_id = ? AND id >= ? ORDER BY id DESC LIMIT ?";

}  // namespace qmt
