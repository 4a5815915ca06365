#pragma once
// RunbookReplay: the steps of a runbook run again, one after the other, in a task's
// shell, through the path every command of the task takes: the shell lease (so the
// agent's and the user's own commands wait for the step, and it for them), the task's
// approval gate when it asks before running (the page's approval dialog answers it,
// or Answer), typed input through the task's stdin path, and a stored record of each
// step (a "manual_result" whose command_run says "replayed").
//
// Each step's result stands beside the original's: its exit status and a line diff of
// the output tails. The replay stops at the first step whose exit status differs from
// the recorded one (its status is then "diverged"), when the user stops it or ends it
// at an approval, and when the session goes.
//
// Replays are kept per task (the last one, also once it ended), so a page that is
// reloaded reads the state back.
//
// Thread: each replay runs on a thread of its own; mu_ guards the state and is never
// held while waiting on the shell, the gate or the lease.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/bot.h"
#include "agent/runbook.h"
#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

inline constexpr std::string_view kReplayRunningText = "回放进行中";
inline constexpr std::string_view kNoReplayText = "没有进行中的回放";
inline constexpr std::string_view kReplayNoApprovalText = "回放没有待确认的步骤";
inline constexpr std::string_view kReplayKindText = "Runbook 的命令属于 {} Shell，不能在 {} Shell 中回放";

// Step statuses.
namespace ReplayStepStatus {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproval = "approval";  // waiting for the user's answer
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kSkipped = "skipped";    // not run when recorded
inline constexpr std::string_view kRejected = "rejected";  // the user rejected it now
inline constexpr std::string_view kStopped = "stopped";
}  // namespace ReplayStepStatus

// Replay statuses.
namespace ReplayStatus {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kDiverged = "diverged";  // a step's exit status differed
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";      // the shell could not be used
}  // namespace ReplayStatus

struct ReplayStep {
  RunbookStep original;
  std::string status = std::string(ReplayStepStatus::kPending);
  std::optional<CommandRun> result;
  bool exitDiffers = false;
  bool outputDiffers = false;
  std::string diff;  // unified diff of the output tails (recorded → now); empty when equal
};

struct ReplayState {
  std::string id;
  std::string taskId;
  std::string status = std::string(ReplayStatus::kRunning);
  int current = -1;     // index of the step shown now; -1 before the first
  std::string message;  // why it stopped, diverged or failed
  std::vector<ReplayStep> steps;
};

nlohmann::json ToJson(const ReplayState& state);

class RunbookReplay {
 public:
  // Checks that the bot has a shell, is idle and that the steps suit its shell's
  // kind, then starts the replay thread.
  static Result<std::shared_ptr<RunbookReplay>> Start(AiBotPtr bot, std::vector<RunbookStep> steps);
  ~RunbookReplay();
  RunbookReplay(const RunbookReplay&) = delete;
  RunbookReplay& operator=(const RunbookReplay&) = delete;

  ReplayState State() const;
  bool Running() const;
  // Answers the approval the replay waits for. kReplayNoApprovalText when none.
  Status Answer(ApprovalAction action);
  // Ends the replay: a step waiting or running is stopped (the command interrupted).
  void Stop();
  // Waits until the replay thread has ended (tests, shutdown).
  void Join();

 private:
  RunbookReplay(AiBotPtr bot, std::vector<RunbookStep> steps);
  void run();
  // One step; false when the replay ends with it.
  bool runStep(size_t index);
  void setStep(size_t index, std::string_view status);
  void finish(std::string_view status, std::string message);

  AiBotPtr bot_;
  CancelTokenPtr token_ = CancelToken::Create();

  mutable std::mutex mu_;
  ReplayState state_;  // guarded by mu_
  std::thread thread_;
};

// The replays of all tasks, the last one of each kept.
// Errors of StartTaskReplay: those of RunbookReplay::Start, kReplayRunningText.
Result<ReplayState> StartTaskReplay(AiBotPtr bot, std::vector<RunbookStep> steps);
std::optional<ReplayState> TaskReplayState(const std::string& taskId);
bool TaskReplayRunning(const std::string& taskId);
Status AnswerTaskReplay(const std::string& taskId, ApprovalAction action);
Status StopTaskReplay(const std::string& taskId);
// Stops and forgets every replay (shutdown, tests).
void StopAllReplays();

}  // namespace qmt
