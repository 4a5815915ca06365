#include "core/database.h"

#include <mutex>

#include "core/console.h"

namespace qmt {

namespace {

std::mutex gHandleMu;
std::shared_ptr<Database> gHandle;  // guarded by gHandleMu

// Serialises whole replacements (close, open, migrate, install), so two settings saves
// at once cannot interleave and leave the older choice installed.
std::mutex gInitMu;

void install(std::shared_ptr<Database> db) {
  std::shared_ptr<Database> old;
  {
    std::lock_guard lock(gHandleMu);
    old = std::exchange(gHandle, std::move(db));
  }
  // `old` is released here, outside the lock: closing a pool may take a moment.
}

// Migrates and installs `db`; prints the migration error and installs nothing when it
// fails, so a database without its tables is never reported as open.
bool migrateAndInstall(std::shared_ptr<Database> db) {
  if (auto s = db->AutoMigrate(); !s) {
    ColorPrintf(Color::kRed, "数据库迁移失败: {}\n", s.error().message());
    return false;
  }
  install(std::move(db));
  return true;
}

}  // namespace

std::shared_ptr<Database> CurrentDatabase() {
  std::lock_guard lock(gHandleMu);
  return gHandle;
}

void InstallDatabaseForTesting(std::shared_ptr<Database> db) { install(std::move(db)); }

void CloseDatabase() { install(nullptr); }

namespace {

bool openSqlite3(const std::string& path) {
  if (CurrentDatabase()) return true;
  auto db = OpenSqliteDatabase(path);
  if (!db) {
    ColorPrintf(Color::kRed, "{}\n", db.error().message());
    return false;
  }
  return migrateAndInstall(std::move(*db));
}

bool openPostgres(const std::string& host, const std::string& port, const std::string& user,
                  const std::string& password, const std::string& database) {
  auto db = OpenPostgresDatabase(PostgresParams{host, port, user, password, database});
  if (!db) {
    ColorPrintf(Color::kRed, "连接数据库失败: {}\n", db.error().message());
    return false;
  }
  auto version = PostgresServerVersion(**db);
  if (!version) {
    ColorPrintf(Color::kRed, "数据库连接失败: {}\n", version.error().message());
    return false;
  }
  if (IsDebugMode()) ColorPrintf(Color::kGreen, "PostgreSQL连接成功: {}\n", *version);
  return migrateAndInstall(std::move(*db));
}

}  // namespace

bool InitDatabase(const DatabaseSettings& s) {
  std::lock_guard lock(gInitMu);
  CloseDatabase();
  if (s.DbType == "postgresql") {
    return openPostgres(s.PgHost, s.PgPort, s.PgUser, s.PgPassword, s.PgDatabase);
  }
  return openSqlite3(s.SqlitePath.empty() ? std::string(kDefaultSqlitePath) : s.SqlitePath);
}

}  // namespace qmt
