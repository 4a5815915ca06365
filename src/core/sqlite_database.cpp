// The SQLite engine: one writing connection and a few reading ones over the same
// file, all with the write-ahead-log journal. Every statement that changes anything
// runs on the writing connection, one at a time under its lock, so writes stay in the
// order they were asked for; a statement that only reads runs on whichever reading
// connection is free (the WAL lets readers work beside the writer and each other).
// Reading connections are opened as queries first need them, so opening the database
// costs one connection. Each connection keeps its prepared statements by SQL text, so
// the hot statements are compiled once.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/atomic_file.h"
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

// Reading connections beside the writing one.
constexpr size_t kReaders = 4;
// Prepared statements kept per connection. The typed operations use a few dozen
// texts; lists of n placeholders make more, so a full cache starts over.
constexpr size_t kMaxCachedStatements = 64;

// One connection and its prepared statements. Used by one thread at a time (the
// writer under SqliteExecutor::writeMu_, a reader while leased from the pool).
class Connection {
 public:
  explicit Connection(SqlitePtr db) : db_(std::move(db)) {}

  sqlite3* get() const { return db_.get(); }

  // Runs one statement to its end and appends its rows to `rows` (when given). With
  // `readOnlyOnly`, a statement that would change the database is not run and
  // `*wasReadOnly` is set to false.
  Status Run(std::string_view sql, std::span<const SqlValue> params, std::vector<SqlRow>* rows,
             bool readOnlyOnly = false, bool* wasReadOnly = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    auto it = stmts_.find(sql);
    StmtPtr uncached;
    if (it != stmts_.end()) {
      stmt = it->second.get();
    } else {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                             &tail) != SQLITE_OK) {
        return Fail(lastError());
      }
      uncached.reset(raw);
      if (!raw) return {};  // empty statement
      stmt = raw;
      // Only a text that is exactly one statement is kept: what follows the first one
      // would never run from the cache.
      bool single = tail == sql.data() + sql.size();
      if (single && (!readOnlyOnly || sqlite3_stmt_readonly(raw))) {
        if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
        stmts_.emplace(std::string(sql), std::move(uncached));
      }
    }
    if (readOnlyOnly && !sqlite3_stmt_readonly(stmt)) {
      if (wasReadOnly) *wasReadOnly = false;
      return {};
    }
    // Leaves the statement reset and unbound whatever happens, so a kept statement
    // holds no read snapshot and no caller's values between uses.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              return sqlite3_bind_null(stmt, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(stmt, idx, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(stmt, idx, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
              std::string text = SqliteTimeText(v);
              return sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return Fail(lastError());
    }
    const int n = sqlite3_column_count(stmt);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Fail(lastError());
      if (!rows) continue;
      SqlRow& row = rows->emplace_back();
      row.reserve(n);
      for (int c = 0; c < n; ++c) {
        // The type is asked only when there is no text: a NULL value, or a value that
        // reads as empty (a zero-length blob).
        const unsigned char* text = sqlite3_column_text(stmt, c);
        if (!text) {
          if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::in_place);
          }
          continue;
        }
        int bytes = sqlite3_column_bytes(stmt, c);
        row.emplace_back(std::in_place, reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
      }
    }
  }

 private:
  // A database or journal that found no room on the disk is a kind of its own, so the
  // caller can say the disk is full.
  Error lastError() const {
    const bool full = (sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_FULL;
    return Error(sqlite3_errmsg(db_.get()), full ? ErrorCode::kDiskFull : ErrorCode::kOther);
  }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Declared after db_, so the statements are finalized before the connection closes.
  SqlitePtr db_;
  std::unordered_map<std::string, StmtPtr, TextHash, std::equal_to<>> stmts_;
};

// Reads the first keyword of a statement: only SELECT and WITH texts are tried on a
// reading connection (SQLite itself then confirms that the statement reads only).
bool startsAsQuery(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  auto word = [&](std::string_view w) {
    if (sql.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char c = sql[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[k]) return false;
    }
    return true;
  };
  return word("SELECT") || word("WITH");
}

Result<SqlitePtr> openConnection(const std::string& path, int threading);
Result<SqlitePtr> openReader(const std::string& path);

class SqliteExecutor final : public SqlExecutor {
 public:
  // `readerPath`: the file reading connections open when queries first need them;
  // empty for a database only its writing connection sees.
  SqliteExecutor(SqlitePtr writer, std::string readerPath)
      : writer_(std::move(writer)), readerPath_(std::move(readerPath)) {}

  DatabaseEngine Engine() const override { return DatabaseEngine::kSqlite; }

  Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    std::vector<SqlRow> rows;
    auto start = std::chrono::steady_clock::now();
    Status s;
    bool done = false;
    if (!readerPath_.empty() && startsAsQuery(sql)) {
      if (Connection* c = lease()) {
        bool readOnly = true;
        s = c->Run(sql, params, &rows, /*readOnlyOnly=*/true, &readOnly);
        giveBack(c);
        done = readOnly;
      }
    }
    if (!done) {
      std::lock_guard lock(writeMu_);
      s = writer_.Run(sql, params, &rows);
    }
    LogStatement(sql, std::chrono::steady_clock::now() - start, s ? nullptr : &s.error());
    if (!s) return Fail(s.error());
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    // The time includes waiting for the lock: that is what the caller waited.
    auto start = std::chrono::steady_clock::now();
    Status s;
    int64_t changes = 0;
    {
      std::lock_guard lock(writeMu_);
      s = writer_.Run(sql, params, nullptr);
      if (s) changes = static_cast<int64_t>(sqlite3_changes64(writer_.get()));
    }
    LogStatement(sql, std::chrono::steady_clock::now() - start, s ? nullptr : &s.error());
    if (!s) return Fail(s.error());
    return changes;
  }

 private:
  // A free reading connection; a new one while fewer than kReaders are open (so a start
  // opens none, and a quiet program only the few it used). Nullptr when opening one
  // failed: the writing connection serves that query.
  Connection* lease() {
    std::unique_lock lock(poolMu_);
    poolCv_.wait(lock, [&] { return !idle_.empty() || opened_ < kReaders; });
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    ++opened_;
    lock.unlock();
    auto reader = openReader(readerPath_);
    lock.lock();
    if (!reader) {
      --opened_;
      lock.unlock();
      poolCv_.notify_one();
      return nullptr;
    }
    readers_.push_back(std::make_unique<Connection>(std::move(*reader)));
    return readers_.back().get();
  }

  void giveBack(Connection* c) {
    {
      std::lock_guard lock(poolMu_);
      idle_.push_back(c);
    }
    poolCv_.notify_one();
  }

  std::mutex writeMu_;
  Connection writer_;  // guarded by writeMu_

  const std::string readerPath_;
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Connection>> readers_;  // guarded by poolMu_ (owns them)
  size_t opened_ = 0;                                 // guarded by poolMu_: open or being opened
  std::vector<Connection*> idle_;  // guarded by poolMu_; a leased reader is used only by its holder
};

// `threading` is SQLITE_OPEN_FULLMUTEX (the writing connection: the serialised mode) or
// SQLITE_OPEN_NOMUTEX (a reading connection, only ever used by the thread leasing it).
Result<SqlitePtr> openConnection(const std::string& path, int threading) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | threading, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Other processes (a second instance, the sqlite3 shell) may hold the write lock
  // for a moment; wait for it instead of failing at once.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

Status execText(sqlite3* db, const std::string& path, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Fail(fmt::format("open {}: {}", path, msg));
  }
  return {};
}

// A reading connection never writes, whatever a statement asks.
Result<SqlitePtr> openReader(const std::string& path) {
  auto reader = openConnection(path, SQLITE_OPEN_NOMUTEX);
  if (!reader) return Fail(reader.error());
  if (auto s = execText(reader->get(), path, "PRAGMA query_only=1"); !s) return Fail(s.error());
  return reader;
}

}  // namespace

Result<std::shared_ptr<Database>> OpenSqliteDatabase(const std::string& path) {
  namespace fs = std::filesystem;
  // A database file (not ":memory:" or a "file:" URI) is created for the user alone
  // before SQLite opens it; its journal and WAL files take the same permissions.
  const bool plainFile = !path.empty() && !path.starts_with(":") && !path.starts_with("file:");
  fs::path dir = fs::path(path).parent_path();
  if (plainFile && !dir.empty()) {
    if (auto made = MakeDirs(dir, kPrivateDirMode); !made) return Fail(made.error());
  }
  if (plainFile) {
    if (auto created = CreateFileIfMissing(path, kPrivateFileMode); !created) return Fail(created.error());
  }
  auto writer = openConnection(path, SQLITE_OPEN_FULLMUTEX);
  if (!writer) return Fail(writer.error());
  if (auto s = execText(writer->get(), path, "PRAGMA journal_mode=WAL"); !s) return Fail(s.error());
  // Reading connections only where a second connection sees the same database: a
  // file in WAL mode (an in-memory or temporary database is private to its
  // connection, and a file that refused WAL would make readers block the writer).
  std::string readerPath;
  const char* mode = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(writer->get(), "PRAGMA journal_mode", -1, &raw, nullptr) == SQLITE_OK) {
    StmtPtr stmt(raw);
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    bool wal = mode && std::string_view(mode) == "wal";
    const char* file = sqlite3_db_filename(writer->get(), "main");
    bool onDisk = file && *file;
    if (wal && onDisk) readerPath = file;  // the absolute name, whatever the working folder later
  }
  return std::shared_ptr<Database>(
      std::make_shared<SqlDatabase>(std::make_unique<SqliteExecutor>(std::move(*writer), std::move(readerPath))));
}

}  // namespace qmt
