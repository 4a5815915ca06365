#pragma once
// Conversation history: the agent keeps no conversation in memory between inputs;
// every run rebuilds it from the task's stored message records.
//
// The context window is the task's records whose id is at least the id of the latest
// record marked as a new context (0 when none), at most the 100 newest, in ascending
// id order. The window is turned into conversation entries and repaired so that a
// provider accepts it: every tool result follows the assistant entry that requested
// it and every requested call has exactly one result.
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "llm/chat_types.h"

namespace qmt {

// At most this many records form the context window.
inline constexpr int kHistoryWindow = 100;

// The text that stands in for a tool result that was never stored.
inline constexpr std::string_view kMissingToolResultText =
    "[历史记录不完整：该工具调用未留下结果（可能因任务中断或上下文截断），请忽略并继续。]";

// Where a run reads the task's stored records from: the process-wide database
// (DatabaseHistory), or a fixed list in tests.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // The context window of the task (database errors give an empty list).
  virtual std::vector<TaskMessageRecord> ContextWindow(const std::string& taskId) = 0;
};
HistorySource& DatabaseHistory();

// The context window of a task from the database (DatabaseHistory's).
std::vector<TaskMessageRecord> loadTaskMessageRecords(const std::string& taskId);
// The window converted by taskRecordToLLMMessage (unconvertible records left out).
std::vector<LLMMessage> loadTaskHistory(const std::string& taskId);
// The conversion of records already loaded (what loadTaskHistory does after loading).
std::vector<LLMMessage> taskRecordsToHistory(const std::vector<TaskMessageRecord>& records);

// Drops tool entries that do not directly follow an assistant entry with tool calls
// (or another such tool entry), then completeToolCallSequences. Approval notes (the
// "user" records an approval answer stores between a call and its result) are first
// moved behind the results they interrupt, so the real results survive the repair.
std::vector<LLMMessage> sanitizeToolMessagesForAPI(std::vector<LLMMessage> entries);

// Tool calls between the chat client's form and the stored form of AiMeta.
std::vector<nlohmann::ordered_json> ToolCallsToMeta(const std::vector<LLMToolCall>& calls);

}  // namespace qmt
