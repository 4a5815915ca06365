#pragma once
// The tool seam of the agent loop: what one tool call gives back, what a handler is
// given, and the table that maps a tool's exact name to its handler. Each tool family
// (the shell's run_command, the file tools, the calculator, the browser tools) adds its
// rows to the table; the loop never names a tool itself.
//
// Handler convention: the raw JSON arguments of the call in (for rows marked
// ToolArgs::ShellPaths, after the shell's path rewriting), a ToolOutcome out. Content
// and error may both be present; a handler never throws. An error with
// ErrorCode::kCancelled ends the run as a cancellation; any other error becomes the
// tool's result for the model.
//
// Where families join (both in src/agent/tools.cpp, one line each):
//   - BuildToolTable() builds the process's table once: AddShellTools(table) (the
//     run_command row), then AddFileTools(table), AddCalculatorTool(table),
//     AddBrowserTools(table) as those families land.
//   - BuildToolCatalog(kind, english) composes the catalogue offered to the model, in
//     the order the model sees it: run_command, calculate, the file tools (not on SSH),
//     the browser tools. A family contributes a function giving its entries per
//     language.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/record_path.h"
#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

class IShell;
class ApprovalGate;
class ShellLease;
class CheckpointStore;

// What one tool call gives back.
struct ToolOutcome {
  std::string content;
  std::vector<std::string> images;      // Base64, only browser tools give images
  std::vector<std::string> imageMimes;  // one per image
  bool softTerminate = false;
  std::optional<Error> error;
  // How the call ended when the user decided it (Outcome::kRejected, kTerminated);
  // the loop adds the kinds it decides itself.
  std::string outcome;
  // The checkpoint taken before the call changed files, and why it is not wholly
  // covered (AiMeta::CheckpointID, AiMeta::NotCovered).
  std::string checkpointId;
  std::string notCovered;
  // run_command's CommandRun (agent/command_run.h) as JSON; null for other tools.
  nlohmann::ordered_json commandRun;

  static ToolOutcome Text(std::string text) {
    ToolOutcome o;
    o.content = std::move(text);
    return o;
  }
  // An error with no content: the loop records it as "调用: …, 错误: …".
  static ToolOutcome Failure(Error error) {
    ToolOutcome o;
    o.error = std::move(error);
    return o;
  }
};

// What a handler may use besides its arguments. Owned by the run; valid for the call.
struct ToolContext {
  CancelToken* token = nullptr;  // the run's token (never null inside a run)
  IShell* shell = nullptr;       // the task's shell (its kind and name), or null
  std::string taskId;
  std::string projectId;
  std::string model;   // the answering model
  std::string callId;  // the call's id
  // Publishes a record of the run (approval requests, waiting notices): stored and
  // pushed like every record of the input.
  Emit emit;
  // The task's approval gate (ask-before-run); never null inside a run.
  ApprovalGate* approval = nullptr;
  // The task's shell lease: a handler that writes into the shell holds it for the
  // whole use; null for a chat-only bot.
  ShellLease* shellLease = nullptr;
  // Where the steps that change files record their checkpoints; null records none.
  CheckpointStore* checkpoints = nullptr;
};

// How a row's arguments reach its handler.
enum class ToolArgs {
  Raw,         // as the model sent them
  ShellPaths,  // after the shell's path rewriting (ValidPathInArgs)
};

using ToolHandler = std::function<ToolOutcome(const ToolContext&, std::string_view arguments)>;

struct ToolRow {
  ToolArgs args = ToolArgs::Raw;
  ToolHandler handler;
};

// Name -> handler. Filled once before runs start, read-only afterwards (no lock).
class ToolTable {
 public:
  void Add(std::string name, ToolArgs args, ToolHandler handler) {
    rows_[std::move(name)] = ToolRow{args, std::move(handler)};
  }
  const ToolRow* Find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, ToolRow, std::less<>> rows_;
};

}  // namespace qmt
