#include "core/migrate.h"

#include <fmt/format.h>

#include <set>

namespace qmt {

namespace {

// Column types follow what the original mapper declared, so existing databases and
// new ones look the same: SQLite uses its loose type names, PostgreSQL the sized ones.
constexpr std::string_view kIdSqlite = "integer PRIMARY KEY AUTOINCREMENT";
constexpr std::string_view kIdPg = "bigserial PRIMARY KEY";

// Every NOT NULL column of the schema is text, so "" is its default when added later.
ColumnSpec col(std::string_view name, std::string_view sqliteType, std::string_view pgType, bool notNull = false,
               std::string_view comment = "") {
  return ColumnSpec{name, sqliteType, pgType, notNull, notNull ? "''" : "", comment};
}

std::vector<TableSpec> buildSchema() {
  std::vector<TableSpec> t;
  t.push_back(TableSpec{
      "project_records",
      {
          col("id", kIdSqlite, kIdPg),
          col("project_id", "text", "varchar(64)", true, "唯一项目ID"),
          col("config", "JSON", "json", false, "项目配置"),
          col("title", "text", "varchar(255)", true, "项目标题"),
          col("description", "text", "text", false, "项目描述"),
          col("requirements", "text", "text", true, "具体要求(System Prompt)"),
          col("created_at", "datetime", "timestamptz"),
          col("updated_at", "datetime", "timestamptz"),
      },
      {{"idx_project_records_project_id", "project_id", true}},
      {}});
  t.push_back(TableSpec{
      "task_records",
      {
          col("id", kIdSqlite, kIdPg),
          col("task_id", "text", "varchar(64)", true, "任务唯一ID"),
          col("project_id", "text", "varchar(64)", true, "所属项目ID"),
          col("config", "JSON", "json"),
          col("title", "text", "varchar(255)", false, "任务简述"),
          col("created_at", "datetime", "timestamptz"),
          col("updated_at", "datetime", "timestamptz"),
      },
      {{"idx_task_records_task_id", "task_id", true}, {"idx_task_records_project_id", "project_id"}},
      {{"fk_project_records_tasks", "project_id", "project_records", "project_id"}}});
  t.push_back(TableSpec{
      "task_message_records",
      {
          col("id", kIdSqlite, kIdPg),
          col("task_id", "text", "varchar(64)", true, "关联的主表会话ID"),
          col("project_id", "text", "varchar(64)", true, "关联的项目ID"),
          col("shell_type", "text", "varchar(64)", true, "终端类型(cmd/powershell/wsl/ssh)"),
          col("shell_name", "text", "varchar(64)", true, "终端名称(ssh时显示服务器ip)"),
          col("msg_type", "text", "varchar(32)", false, "消息类型"),
          col("content", "text", "text", false, "文本内容或工具的输出结果"),
          col("ai_meta", "JSON", "json", false, "AI相关数据集合"),
          col("is_new_context", "numeric", "boolean", false, "是否为新上下文的起点"),
          col("created_at", "datetime", "timestamptz"),
      },
      {
          {"idx_task_message_records_task_id", "task_id"},
          {"idx_task_message_records_project_id", "project_id"},
          {"idx_task_message_records_is_new_context", "is_new_context"},
          {"idx_task_message_records_created_at", "created_at"},
          // Composite indexes of our own: the message pages and the context window
          // (latest new-context id, then the newest N from it) are index range scans
          // whatever the number of messages of the task.
          {"idx_task_message_records_task_id_id", "task_id, id"},
          {"idx_task_message_records_task_id_is_new_context_id", "task_id, is_new_context, id"},
      },
      {{"fk_task_records_messages", "task_id", "task_records", "task_id"}}});
  t.push_back(TableSpec{
      "chat_attachments",
      {
          col("id", "text PRIMARY KEY", "varchar(36) PRIMARY KEY"),
          col("task_id", "text", "varchar(64)"),
          col("message_id", "integer", "bigint"),
          col("filename", "text", "varchar(255)"),
          col("mime_type", "text", "varchar(128)"),
          col("size", "integer", "bigint"),
          col("storage_path", "text", "varchar(512)"),
          col("kind", "text", "varchar(16)"),
          col("created_at", "datetime", "timestamptz"),
      },
      {{"idx_chat_attachments_task_id", "task_id"}, {"idx_chat_attachments_message_id", "message_id"}},
      {}});
  return t;
}

std::string quoteIdent(std::string_view name) { return fmt::format("\"{}\"", name); }
// Literals of our own constants only (comments, defaults); quotes doubled anyway.
std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string fkClause(const ForeignKeySpec& fk) {
  return fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({}) ON DELETE CASCADE", quoteIdent(fk.name),
                     quoteIdent(fk.column), quoteIdent(fk.refTable), quoteIdent(fk.refColumn));
}

class Migrator {
 public:
  explicit Migrator(SqlExecutor& exec) : exec_(exec), pg_(exec.Engine() == DatabaseEngine::kPostgres) {}

  Status Table(const TableSpec& t) {
    auto exists = tableExists(t.name);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      if (auto s = createTable(t); !s) return s;
    } else {
      if (auto s = addMissingColumns(t); !s) return s;
      if (auto s = addMissingForeignKeys(t); !s) return s;
    }
    for (const auto& idx : t.indexes) {
      std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", idx.unique ? "UNIQUE " : "",
                                    quoteIdent(idx.name), quoteIdent(t.name), quotedColumns(idx.columns));
      if (auto s = exec(sql); !s) return Fail(Error::Wrap(fmt::format("create index {}: ", idx.name), s.error()));
    }
    return {};
  }

 private:
  std::string_view typeOf(const ColumnSpec& c) const { return pg_ ? c.pgType : c.sqliteType; }

  static std::string quotedColumns(std::string_view list) {
    std::string out;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view name = list.substr(pos, comma - pos);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (!out.empty()) out += ", ";
      out += quoteIdent(name);
      pos = comma + 1;
    }
    return out;
  }

  Status exec(const std::string& sql) {
    auto r = exec_.Exec(sql, {});
    if (!r) return Fail(r.error());
    return {};
  }

  Result<int64_t> count(std::string_view sql, std::vector<SqlValue> params) {
    auto rows = exec_.Query(sql, params);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return 0;
    return SqlToInt(rows->front()[0], "count");
  }

  Result<bool> tableExists(std::string_view name) {
    auto n = pg_ ? count("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() AND "
                         "table_name = ?",
                         {std::string(name)})
                 : count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)});
    if (!n) return Fail(n.error());
    return *n > 0;
  }

  Result<std::set<std::string>> columnsOf(std::string_view table) {
    std::vector<SqlValue> params{std::string(table)};
    auto rows = pg_ ? exec_.Query("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                  "current_schema() AND table_name = ?",
                                  params)
                    : exec_.Query("SELECT name FROM pragma_table_info(?)", params);
    if (!rows) return Fail(rows.error());
    std::set<std::string> out;
    for (const auto& r : *rows) out.insert(SqlToText(r[0]));
    return out;
  }

  Status comment(const TableSpec& t, const ColumnSpec& c) {
    if (!pg_ || c.comment.empty()) return {};
    return exec(fmt::format("COMMENT ON COLUMN {}.{} IS {}", quoteIdent(t.name), quoteIdent(c.name),
                            quoteLiteral(c.comment)));
  }

  Status createTable(const TableSpec& t) {
    std::string sql = fmt::format("CREATE TABLE {} (", quoteIdent(t.name));
    bool first = true;
    for (const auto& c : t.columns) {
      sql += first ? "" : ",";
      first = false;
      sql += fmt::format("{} {}{}", quoteIdent(c.name), typeOf(c), c.notNull ? " NOT NULL" : "");
    }
    for (const auto& fk : t.foreignKeys) sql += "," + fkClause(fk);
    sql += ")";
    if (auto s = exec(sql); !s) return s;
    for (const auto& c : t.columns) {
      if (auto s = comment(t, c); !s) return s;
    }
    return {};
  }

  Status addMissingColumns(const TableSpec& t) {
    auto have = columnsOf(t.name);
    if (!have) return Fail(have.error());
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnSpec& c = t.columns[i];
      if (have->contains(std::string(c.name))) continue;
      if (i == 0) return Fail(fmt::format("table {} has no primary key column {}", t.name, c.name));
      std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quoteIdent(t.name), quoteIdent(c.name), typeOf(c));
      if (c.notNull) sql += fmt::format(" NOT NULL DEFAULT {}", c.addDefault.empty() ? "''" : c.addDefault);
      if (auto s = exec(sql); !s) return s;
      if (auto s = comment(t, c); !s) return s;
    }
    return {};
  }

  Status addMissingForeignKeys(const TableSpec& t) {
    if (!pg_) return {};
    for (const auto& fk : t.foreignKeys) {
      auto n = count(
          "SELECT count(*) FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON "
          "n.oid = t.relnamespace WHERE n.nspname = current_schema() AND t.relname = ? AND c.conname = ?",
          {std::string(t.name), std::string(fk.name)});
      if (!n) return Fail(n.error());
      if (*n > 0) continue;
      if (auto s = exec(fmt::format("ALTER TABLE {} ADD {} NOT VALID", quoteIdent(t.name), fkClause(fk))); !s) return s;
    }
    return {};
  }

  SqlExecutor& exec_;
  bool pg_;
};

}  // namespace

const std::vector<TableSpec>& SchemaTables() {
  static const std::vector<TableSpec> kTables = buildSchema();
  return kTables;
}

Status MigrateSchema(SqlExecutor& exec) {
  Migrator m(exec);
  auto migrate = [&]() -> Status {
    for (const auto& t : SchemaTables()) {
      if (auto s = m.Table(t); !s) return Fail(Error::Wrap(fmt::format("migrate {}: ", t.name), s.error()));
    }
    return {};
  };
  if (exec.Engine() != DatabaseEngine::kSqlite) return migrate();
  // On SQLite the whole schema is one transaction: one synchronous commit instead of
  // one per statement (a first start creates four tables and their indexes), and a
  // migration that fails half-way leaves nothing behind. SQLite's DDL is
  // transactional; its one writing connection runs these statements in order.
  // (PostgreSQL statements go to a pool of connections, so they run one by one.)
  if (auto begun = exec.Exec("BEGIN IMMEDIATE", {}); !begun) return Fail(begun.error());
  if (auto s = migrate(); !s) {
    (void)exec.Exec("ROLLBACK", {});
    return s;
  }
  if (auto done = exec.Exec("COMMIT", {}); !done) return Fail(done.error());
  return {};
}

}  // namespace qmt
