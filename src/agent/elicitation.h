#pragma once
// Questions a tool server asks the user while one of its tools runs (MCP elicitation):
// each becomes an "elicitation_required" record of the task, a form card whose fields
// come from the requested schema with its defaults filled in, and waits for the answer
// the page posts back (accept with the form's content, decline, or cancel). The wait
// ends at once when the run is stopped or the server withdraws the question.
//
// Lock: mu_ guards the table of open questions; it is never held while publishing.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "core/records.h"
#include "mcp/client.h"

namespace qmt {

inline constexpr std::string_view kNoPendingElicitationText = "没有等待回答的问题";

class ElicitationDesk {
 public:
  static ElicitationDesk& Process();

  // Publishes the question as a record of the call's task and waits for the answer.
  // Errors: kCancelled when the run's token or `withdrawn` fires first.
  Result<mcp::ElicitAnswer> Ask(const ToolContext& ctx, const std::string& funcName, const mcp::ElicitRequest& request,
                                CancelToken* withdrawn);
  // Hands the user's answer to the open question `id` of `taskId`. Errors: kNotFound
  // ("没有等待回答的问题"), kInvalid (an unknown action, accept without an object).
  Status Answer(const std::string& taskId, const std::string& id, const std::string& action,
                const nlohmann::json& content);
  // The record of the oldest question of `taskId` still waiting for its answer, so a
  // page that opens or reloads while it waits shows it again.
  std::optional<TaskMessageRecord> Pending(const std::string& taskId);

 private:
  struct Open {
    std::string taskId;
    std::optional<mcp::ElicitAnswer> answer;
    TaskMessageRecord record;  // as it was published
    std::uint64_t seq = 0;     // the order questions were asked in
  };
  std::uint64_t asked_ = 0;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, Open> open_;  // guarded by mu_, by question id
};

}  // namespace qmt
