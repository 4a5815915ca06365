// The SQLite engine: one connection in the serialised threading mode with the
// write-ahead-log journal, used by one statement at a time under mu_.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/database.h"
#include "core/sql_database.h"
#include "core/sql_executor.h"

namespace qmt {

namespace {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteExecutor final : public SqlExecutor {
 public:
  explicit SqliteExecutor(SqlitePtr db) : db_(std::move(db)) {}

  DatabaseEngine Engine() const override { return DatabaseEngine::kSqlite; }

  Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    std::vector<SqlRow> rows;
    if (auto s = timed(sql, params, &rows); !s) return Fail(s.error());
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    int64_t changes = 0;
    if (auto s = timed(sql, params, nullptr, &changes); !s) return Fail(s.error());
    return changes;
  }

 private:
  Error lastError() const { return Error(sqlite3_errmsg(db_.get())); }

  // Runs the statement under the lock and logs it when slow or failed. The time
  // includes waiting for the lock: that is what the caller waited.
  Status timed(std::string_view sql, std::span<const SqlValue> params, std::vector<SqlRow>* rows,
               int64_t* changes = nullptr) {
    auto start = std::chrono::steady_clock::now();
    Status s;
    {
      std::lock_guard lock(mu_);
      s = run(sql, params, rows);
      if (s && changes) *changes = static_cast<int64_t>(sqlite3_changes64(db_.get()));
    }
    LogStatement(sql, std::chrono::steady_clock::now() - start, s ? nullptr : &s.error());
    return s;
  }

  // REQUIRES: mu_ held.
  Status run(std::string_view sql, std::span<const SqlValue> params, std::vector<SqlRow>* rows) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return Fail(lastError());
    }
    StmtPtr stmt(raw);
    if (!stmt) return {};  // empty statement
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return sqlite3_bind_null(stmt.get(), idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(stmt.get(), idx, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(stmt.get(), idx, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(stmt.get(), idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              std::string text = SqliteTimeText(v);
              return sqlite3_bind_text64(stmt.get(), idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return Fail(lastError());
    }
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(lastError());
      if (!rows) continue;
      int n = sqlite3_column_count(stmt.get());
      SqlRow row;
      row.reserve(n);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt.get(), c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const unsigned char* text = sqlite3_column_text(stmt.get(), c);
        int bytes = sqlite3_column_bytes(stmt.get(), c);
        row.emplace_back(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)));
      }
      rows->push_back(std::move(row));
    }
  }

  std::mutex mu_;
  SqlitePtr db_;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<Database>> OpenSqliteDatabase(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // mode 0777 before the umask
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Other processes (a second instance, the sqlite3 shell) may hold the write lock
  // for a moment; wait for it instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  char* err = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  return std::shared_ptr<Database>(std::make_shared<SqlDatabase>(std::make_unique<SqliteExecutor>(std::move(db))));
}

}  // namespace qmt
