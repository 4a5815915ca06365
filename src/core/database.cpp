#include "core/database.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/thread_entry.h"

namespace qmt {

namespace {

using namespace std::chrono_literals;

// How long a caller waits for a database that is being opened (a slow PostgreSQL
// server, or the start's own open) before it is told none is open.
constexpr auto kOpenWait = 30s;

std::mutex gHandleMu;
std::shared_ptr<Database> gHandle;  // guarded by gHandleMu
int gOpening = 0;                   // guarded by gHandleMu: opens in progress
std::condition_variable gOpened;    // signalled when an open ends

// Marks an open in progress for its lifetime, so CurrentDatabase waits for its outcome.
class OpeningMark {
 public:
  OpeningMark() {
    std::lock_guard lock(gHandleMu);
    ++gOpening;
  }
  ~OpeningMark() {
    {
      std::lock_guard lock(gHandleMu);
      --gOpening;
    }
    gOpened.notify_all();
  }
  OpeningMark(const OpeningMark&) = delete;
  OpeningMark& operator=(const OpeningMark&) = delete;
};

// The start's open, when it runs on a thread of its own (joined by CloseDatabase).
std::mutex gBackgroundMu;
std::thread gBackground;  // guarded by gBackgroundMu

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
  std::unique_lock lock(gHandleMu);
  gOpened.wait_for(lock, kOpenWait, [] { return gOpening == 0; });
  return gHandle;
}

void InstallDatabaseForTesting(std::shared_ptr<Database> db) { install(std::move(db)); }

void CloseDatabase() {
  std::thread background;
  {
    std::lock_guard lock(gBackgroundMu);
    background = std::move(gBackground);
  }
  if (background.joinable()) background.join();
  std::lock_guard lock(gInitMu);
  install(nullptr);
}

void OpenDatabaseInBackground(std::function<DatabaseSettings()> settings) {
  std::lock_guard lock(gBackgroundMu);
  if (gBackground.joinable()) gBackground.join();
  // Marked before the thread starts, so a request that comes first already waits.
  auto mark = std::make_shared<OpeningMark>();
  gBackground = std::thread([settings = std::move(settings), mark = std::move(mark)] {
    (void)GuardUnit("打开数据库", [&] { (void)InitDatabase(settings()); });
  });
}

namespace {

bool openSqlite3(const std::string& path) {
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
  OpeningMark opening;
  std::lock_guard lock(gInitMu);
  install(nullptr);
  if (s.DbType == "postgresql") {
    return openPostgres(s.PgHost, s.PgPort, s.PgUser, s.PgPassword, s.PgDatabase);
  }
  return openSqlite3(s.SqlitePath.empty() ? std::string(kDefaultSqlitePath) : s.SqlitePath);
}

}  // namespace qmt
