// InitDatabase over the live configuration. Kept apart from database.cpp so the
// database layer can be used (and tested) with explicit settings alone.
#include "core/config.h"
#include "core/console.h"
#include "core/database.h"

namespace qmt {

DatabaseSettings DatabaseSettingsFromConfig() {
  Config c = Snapshot();
  return DatabaseSettings{c.dbType,          c.sqlite.path,          c.postgresql.host, c.postgresql.port,
                          c.postgresql.user, c.postgresql.password, c.postgresql.database};
}

bool InitDatabase() { return InitDatabase(DatabaseSettingsFromConfig()); }

void OpenDatabaseInBackground() {
  OpenDatabaseInBackground([] {
    if (auto synced = SyncStartupConfig(); !synced) {
      ColorPrintf(Color::kRed, "写入配置文件错误：{}\n", synced.error().message());
    }
    return DatabaseSettingsFromConfig();
  });
}

}  // namespace qmt
