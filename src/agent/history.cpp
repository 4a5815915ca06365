// Loading of the context window from the process-wide database.
#include "agent/history.h"

#include "core/database.h"

namespace qmt {

std::vector<TaskMessageRecord> loadTaskMessageRecords(const std::string& taskId) {
  auto db = CurrentDatabase();
  if (!db) return {};
  // Two index look-ups: the latest new-context id, then the newest window above it.
  auto rows = db->ListContextMessages(taskId, kHistoryWindow);
  if (!rows) return {};
  return std::move(*rows);
}

HistorySource& DatabaseHistory() {
  struct FromDatabase final : HistorySource {
    std::vector<TaskMessageRecord> ContextWindow(const std::string& taskId) override {
      return loadTaskMessageRecords(taskId);
    }
  };
  static FromDatabase source;
  return source;
}

std::vector<LLMMessage> loadTaskHistory(const std::string& taskId) {
  return taskRecordsToHistory(loadTaskMessageRecords(taskId));
}

}  // namespace qmt
