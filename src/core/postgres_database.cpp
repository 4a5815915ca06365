// The PostgreSQL engine: a small pool of libpq connections. Parameters go to the
// server separately from the statement text (PQexecParams), and connection settings
// go to libpq as keyword/value pairs (PQconnectdbParams), so no value is ever parsed
// as SQL or as connection options.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/database.h"
#include "core/sql_database.h"
#include "core/sql_executor.h"

namespace qmt {

namespace {

constexpr int kMaxOpen = 50;
// Idle connections beyond this are closed on return, so a burst of 50 shrinks back to 10.
constexpr size_t kMaxIdle = 10;
// Counted from opening and checked when an idle connection is taken out, so one in use is not cut
// off.
constexpr auto kMaxLifetime = std::chrono::hours(1);
// Without a limit a host that drops packets keeps a request waiting for minutes.
constexpr std::string_view kConnectTimeoutSeconds = "10";

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultClearer>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// No notices (such as "relation already exists, skipping") on standard error.
void ignoreNotice(void*, const char*) {}

Result<PgConnPtr> connect(const PostgresParams& p) {
  // Keys and values pair up by position and both lists end in a null pointer, so an entry added to
  // one needs its partner at the same place in the other.
  const char* keys[] = {"host",     "port",    "user",     "password", "dbname", "sslmode",
                        "options",  "connect_timeout", "client_encoding", nullptr};
  std::string timeout(kConnectTimeoutSeconds);
  const char* values[] = {p.Host.c_str(),
                          p.Port.c_str(),
                          p.User.c_str(),
                          p.Password.c_str(),
                          p.Database.c_str(),
                          "disable",
                          "-c TimeZone=Asia/Shanghai",
                          timeout.c_str(),
                          "UTF8",
                          nullptr};
  // expand_dbname = 0: the database name is a name, never a connection text.
  PgConnPtr conn(PQconnectdbParams(keys, values, 0));
  // libpq returns null only when it cannot allocate the object; a refused connection still yields
  // one, which carries the message and has to be closed.
  if (!conn) return Fail("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(trimmed(PQerrorMessage(conn.get())));
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  return conn;
}

class PgExecutor final : public SqlExecutor {
 public:
  PgExecutor(PostgresParams params, PgConnPtr first) : params_(std::move(params)) {
    idle_.push_back(Pooled{std::move(first), std::chrono::steady_clock::now()});
    open_ = 1;
  }

  DatabaseEngine Engine() const override { return DatabaseEngine::kPostgres; }

  Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    auto res = run(sql, params);
    if (!res) return Fail(res.error());
    PGresult* r = res->get();
    std::vector<SqlRow> rows;
    int n = PQntuples(r), cols = PQnfields(r);
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      SqlRow row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r, i, c)) {
          row.emplace_back(std::nullopt);
        } else {
          // The bytes are copied because PQgetvalue points into the result, which is freed when
          // res goes out of scope.
          row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    auto res = run(sql, params);
    if (!res) return Fail(res.error());
    return SqlToInt(std::string(PQcmdTuples(res->get())), "rows affected");
  }

 private:
  struct Pooled {
    PgConnPtr conn;
    std::chrono::steady_clock::time_point opened;
  };

  // Prefers the most recently returned connection, then opens a new one while fewer than 50 exist,
  // and otherwise waits. Each success must be matched by one release, or the slot is lost.
  Result<Pooled> acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        if (std::chrono::steady_clock::now() - p.opened < kMaxLifetime) return p;
        --open_;  // expired: closed when p goes out of scope
      }
      if (open_ < kMaxOpen) break;
      cv_.wait(lock);
    }
    // The slot is taken before unlocking, so other threads count it while this one connects;
    // otherwise several could pass the check together and exceed the limit. Connecting runs
    // unlocked because it can take seconds.
    ++open_;
    lock.unlock();
    auto conn = connect(params_);
    if (!conn) {
      // Gives the slot back and wakes a waiter, which could otherwise sleep on although there is
      // room.
      lock.lock();
      --open_;
      cv_.notify_one();
      return Fail(conn.error());
    }
    return Pooled{std::move(*conn), std::chrono::steady_clock::now()};
  }

  void release(Pooled p) {
    std::lock_guard lock(mu_);
    // A connection left inside a transaction is not reused, as the next statement would run in it.
    // A BEGIN sent through Exec therefore does not carry over to the next call.
    bool healthy = PQstatus(p.conn.get()) == CONNECTION_OK && PQtransactionStatus(p.conn.get()) == PQTRANS_IDLE;
    if (healthy && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(p));
    } else {
      --open_;  // closed when p goes out of scope (outside the pool's bookkeeping)
    }
    cv_.notify_one();
  }

  Result<PgResultPtr> run(std::string_view sql, std::span<const SqlValue> params) {
    std::string text = NumberPlaceholders(sql);
    std::vector<std::string> values;
    std::vector<const char*> ptrs;
    values.reserve(params.size());
    for (const auto& v : params) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              // An empty filler keeps values and params at the same index; the null itself is
              // passed as a null pointer below.
              values.emplace_back();
            } else if constexpr (std::is_same_v<T, int64_t>) {
              values.push_back(std::to_string(x));
            } else if constexpr (std::is_same_v<T, bool>) {
              values.emplace_back(x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::string>) {
              values.push_back(x);
            } else {
              values.push_back(FormatRFC3339(x));
            }
          },
          v);
    }
    // Pointers are taken only once values is complete: if the vector grew afterwards, short
    // strings would move and their c_str() would dangle.
    for (size_t i = 0; i < params.size(); ++i) {
      ptrs.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : values[i].c_str());
    }
    auto start = std::chrono::steady_clock::now();
    auto conn = acquire();
    if (!conn) {
      LogStatement(sql, std::chrono::steady_clock::now() - start, &conn.error());
      return Fail(conn.error());
    }
    // No parameter types are given, so the server infers them; the final 0 asks for results as
    // text, which Query and Exec rely on.
    PgResultPtr res(PQexecParams(conn->conn.get(), text.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(),
                                 nullptr, nullptr, 0));
    // Wrapped in a lambda so that success and failure alike reach the release and the log below.
    // The error text is copied here, while this statement still owns the connection.
    Result<PgResultPtr> out = [&]() -> Result<PgResultPtr> {
      if (!res) return Fail(trimmed(PQerrorMessage(conn->conn.get())));
      ExecStatusType st = PQresultStatus(res.get());
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        // SQLSTATE 53100 (disk_full): the server had no room for what was to be stored.
        const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
        // state is null when libpq itself raised the error, for instance after losing the server.
        const bool full = state && std::string_view(state) == "53100";
        return Fail(Error(trimmed(PQresultErrorMessage(res.get())), full ? ErrorCode::kDiskFull : ErrorCode::kOther));
      }
      return std::move(res);
    }();
    // A PGresult does not depend on its connection, so out stays valid after the release.
    release(std::move(*conn));
    LogStatement(sql, std::chrono::steady_clock::now() - start, out ? nullptr : &out.error());
    return out;
  }

  const PostgresParams params_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled when a connection is returned or a slot frees
  std::vector<Pooled> idle_;    // guarded by mu_
  int open_ = 0;                // guarded by mu_; connections idle or in use
};

}  // namespace

Result<std::shared_ptr<Database>> OpenPostgresDatabase(const PostgresParams& params) {
  // Connecting here reports a wrong host or password at opening rather than at the first
  // statement.
  auto conn = connect(params);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<Database>(
      std::make_shared<SqlDatabase>(std::make_unique<PgExecutor>(params, std::move(*conn))));
}

Result<std::string> PostgresServerVersion(Database& db) {
  // A Database of another class gives a null pointer here and ends in the same error as another
  // engine.
  auto* sql = dynamic_cast<SqlDatabase*>(&db);
  if (!sql || db.Engine() != DatabaseEngine::kPostgres) return Fail("not a PostgreSQL database");
  auto rows = sql->Executor().Query("SELECT version()", {});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("SELECT version() returned no row");
  return SqlToText(rows->front()[0]);
}

}  // namespace qmt
