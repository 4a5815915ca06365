#pragma once
// Internal to the database layer: the schema of the four tables and the migration that
// only adds (tables, columns, indexes, foreign keys), for both engines.
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sql_executor.h"

namespace qmt {

struct ColumnSpec {
  std::string_view name;
  std::string_view sqliteType;  // the type words of SQLite
  std::string_view pgType;      // the type words of PostgreSQL
  bool notNull = false;
  // Default used only when the column is added to an existing table that may hold
  // rows, so NOT NULL columns can be added without losing or refusing old rows.
  std::string_view addDefault;
  std::string_view comment;  // PostgreSQL column comment; "" for none
};

struct IndexSpec {
  std::string_view name;
  std::string_view columns;  // "task_id" or "task_id, id"
  bool unique = false;
};

struct ForeignKeySpec {
  std::string_view name;
  std::string_view column;
  std::string_view refTable;
  std::string_view refColumn;
};

struct TableSpec {
  std::string_view name;
  std::vector<ColumnSpec> columns;  // the first is the primary key
  std::vector<IndexSpec> indexes;
  std::vector<ForeignKeySpec> foreignKeys;  // ON DELETE CASCADE
};

// The four tables in migration order: project_records, task_records,
// task_message_records, chat_attachments.
const std::vector<TableSpec>& SchemaTables();

// Creates what is missing; never drops or alters what exists. The first failing
// statement stops the migration and its error (naming the table) is returned.
// A foreign key missing from an existing table is added on PostgreSQL as NOT VALID
// (enforced for new and changed rows; old rows that break it are kept, not refused);
// SQLite cannot add a constraint to an existing table and does not enforce them.
Status MigrateSchema(SqlExecutor& exec);

}  // namespace qmt
