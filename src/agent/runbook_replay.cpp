/*
 * Runs recorded steps again, one at a time, on a thread of the replay's own, and keeps the last
 * replay of each task in a map keyed by task id. Control goes from StartTaskReplay through Start
 * to run, which calls runStep until one returns false or the token is cancelled. A step that ran
 * when recorded takes the shell lease, may wait at the approval gate, runs, gives the lease back
 * and is then compared with its record. Callers read the state under mu_; an answer reaches the
 * waiting thread through the bot's gate, a stop through the cancel token.
 */
#include "agent/runbook_replay.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "agent/command_log.h"
#include "agent/text_util.h"
#include "agent/tools/run_command.h"
#include "agent/tools/unified_diff.h"
#include "core/console.h"
#include "core/uuid.h"
#include "shell/output.h"
#include "shell/shell.h"

namespace qmt {

using nlohmann::json;

namespace {

// A missing status becomes null, so a page can tell it from exit status 0.
json optionalInt(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

// A kept tail as diff input: whole lines.
std::string diffText(const std::string& tail) { return tail.empty() ? tail : tail + "\n"; }

}  // namespace

// Takes no lock, so pass it the copy State() returns. A step without a result still has every key:
// exit_code is null, output is empty and duration_ms is 0, and only its status tells that from a
// silent command.
json ToJson(const ReplayState& state) {
  json steps = json::array();
  for (const auto& s : state.steps) {
    json j = {{"number", s.original.number},
              {"command", s.original.run.command},
              {"shell_kind", s.original.shellKind},
              {"shell_name", s.original.shellName},
              {"how", s.original.run.how},
              {"expected_exit", optionalInt(s.original.run.exitCode)},
              {"expected_output", s.original.run.outputTail},
              {"status", s.status},
              {"exit_code", s.result ? optionalInt(s.result->exitCode) : json(nullptr)},
              {"output", s.result ? s.result->outputTail : ""},
              {"duration_ms", s.result ? s.result->durationMs : 0},
              {"work_dir", s.result ? s.result->workDir : ""},
              {"exit_differs", s.exitDiffers},
              {"output_differs", s.outputDiffers},
              {"diff", s.diff}};
    steps.push_back(std::move(j));
  }
  return {{"id", state.id},           {"task_id", state.taskId}, {"status", state.status},
          {"current", state.current}, {"message", state.message}, {"steps", std::move(steps)}};
}

// Needs no lock, since the replay thread does not exist yet. The task id is read through bot_
// because the parameter has been moved from.
RunbookReplay::RunbookReplay(AiBotPtr bot, std::vector<RunbookStep> steps) : bot_(std::move(bot)) {
  state_.id = NewUUID();
  state_.taskId = bot_->TaskID;
  for (auto& s : steps) {
    ReplayStep step;
    step.original = std::move(s);
    state_.steps.push_back(std::move(step));
  }
}

Result<std::shared_ptr<RunbookReplay>> RunbookReplay::Start(AiBotPtr bot, std::vector<RunbookStep> steps) {
  auto shell = bot ? bot->Shell() : nullptr;
  if (!shell) return Fail(Error::Unavailable("请先连接 Shell"));
  if (bot->ReadRunState().running) return Fail(Error::Busy("任务执行中，请稍后再试"));
  const std::string kind = shell->GetType();
  for (const auto& s : steps) {
    // Steps that will be skipped, or that name no shell kind, cannot clash with the shell.
    if (!s.run.ran() || s.shellKind.empty()) continue;
    // Kinds that are not Windows ones may mix, so a bash step can replay over ssh. Windows kinds
    // must match exactly: a cmd step is refused in a powershell shell.
    if (IsWindowsKind(s.shellKind) != IsWindowsKind(kind) || (IsWindowsKind(kind) && s.shellKind != kind)) {
      return Fail(Error::Invalid(fmt::format(fmt::runtime(kReplayKindText), s.shellKind, kind)));
    }
  }
  std::shared_ptr<RunbookReplay> replay(new RunbookReplay(std::move(bot), std::move(steps)));
  // The thread holds a plain pointer, since a shared one would keep the replay alive from its own
  // thread. The pointer stays valid because the destructor joins before the members go.
  replay->thread_ = std::thread([r = replay.get()] { r->run(); });
  return replay;
}

// Stop comes first; Join alone would wait for the remaining steps, or for an approval nobody
// answers.
RunbookReplay::~RunbookReplay() {
  Stop();
  Join();
}

ReplayState RunbookReplay::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RunbookReplay::Running() const {
  std::lock_guard lock(mu_);
  return state_.status == ReplayStatus::kRunning;
}

// current is -1 before the first step, so it is tested before it is used as an index. The answer
// is submitted after mu_ is released.
Status RunbookReplay::Answer(ApprovalAction action) {
  {
    std::lock_guard lock(mu_);
    bool waiting = state_.current >= 0 && state_.steps[state_.current].status == ReplayStepStatus::kApproval;
    if (!waiting) return Fail(Error::NotFound(std::string(kReplayNoApprovalText)));
  }
  return bot_->SubmitCommandApproval({bot_->Approval().PendingID(), action, ""});
}

void RunbookReplay::Stop() { token_->Cancel(Error::Cancelled("回放已停止")); }

// A thread that joins itself gets an exception, hence the id check; joinable() makes a second call
// return at once.
void RunbookReplay::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Index and status change under one lock, so a reader sees them as a pair. The index counts from 0
// within this replay: with steps 3 to 5 selected, index 0 is step number 3.
void RunbookReplay::setStep(size_t index, std::string_view status) {
  std::lock_guard lock(mu_);
  state_.current = static_cast<int>(index);
  state_.steps[index].status = std::string(status);
}

void RunbookReplay::finish(std::string_view status, std::string message) {
  std::lock_guard lock(mu_);
  state_.status = std::string(status);
  state_.message = std::move(message);
}

void RunbookReplay::run() {
  const size_t count = state_.steps.size();  // fixed after construction
  for (size_t i = 0; i < count; ++i) {
    if (token_->Cancelled() || !runStep(i)) break;
  }
  std::lock_guard lock(mu_);
  // An end that runStep has already set, such as diverged or failed, is kept.
  if (state_.status == ReplayStatus::kRunning) {
    state_.status = std::string(token_->Cancelled() ? ReplayStatus::kStopped : ReplayStatus::kDone);
  }
  // The steps an early end left out say they did not run.
  for (auto& s : state_.steps) {
    if (s.status == ReplayStepStatus::kPending) s.status = std::string(ReplayStepStatus::kStopped);
  }
}

// Skipped and rejected steps return true, so a rejection drops one command and the replay goes on;
// terminating at the approval ends it.
bool RunbookReplay::runStep(size_t index) {
  // Copied so that the long waits below need not hold mu_.
  const RunbookStep original = [&] {
    std::lock_guard lock(mu_);
    return state_.steps[index].original;
  }();
  if (!original.run.ran()) {
    setStep(index, ReplayStepStatus::kSkipped);
    return true;
  }
  setStep(index, ReplayStepStatus::kRunning);
  ShellLease& lease = bot_->Lease();
  auto held = lease.Acquire(token_.get());
  if (!held) {
    bool stopped = held.error().Is(ErrorCode::kCancelled);
    setStep(index, ReplayStepStatus::kStopped);
    // A stop leaves the message empty; another lease error makes the replay failed and supplies
    // the text.
    finish(stopped ? ReplayStatus::kStopped : ReplayStatus::kFailed, stopped ? "" : held.error().message());
    return false;
  }
  IShell& shell = held->shell();
  // The records of the step take the bot's record path: completed, stored, pushed and
  // read back by a reloaded page (the approval and the waiting notice).
  Emit emit = [&](TaskMessageRecord& r) {
    r.Content = lease.Mask(std::move(r.Content));
    if (r.AiMeta) r.AiMeta->PendingCommand = lease.Mask(std::move(r.AiMeta->PendingCommand));
    (void)bot_->publish(r);
  };

  CommandRun info;
  info.how = std::string(RunHow::kReplayed);
  // The gate is shown this prepared form, while Run and the log get the recorded text.
  info.command = shell.PreparedCommand(original.run.command);
  ApprovalGate& gate = bot_->Approval();
  if (gate.AskBeforeRun()) {
    setStep(index, ReplayStepStatus::kApproval);
    const std::string callId = fmt::format("replay-{}-{}", state_.id, original.number);
    auto decision = gate.Wait({std::string(kRunCommandTool), info.command, ""}, emit, "", callId, token_.get());
    if (!decision || decision->action == ApprovalAction::kTerminate) {
      setStep(index, ReplayStepStatus::kStopped);
      bool stopped = !decision && decision.error().Is(ErrorCode::kCancelled);
      // A decision that is present here can only be terminate, so it counts as stopped, like a
      // cancelled wait. Other gate errors count as failed.
      finish(stopped || decision ? ReplayStatus::kStopped : ReplayStatus::kFailed,
             decision || stopped ? "" : decision.error().message());
      return false;
    }
    if (decision->action == ApprovalAction::kReject) {
      setStep(index, ReplayStepStatus::kRejected);
      return true;
    }
    // Leaving the approval status makes Answer refuse a second answer for this step.
    setStep(index, ReplayStepStatus::kRunning);
  }

  // Asked before the run, because the command may itself change the folder.
  info.workDir = shell.WorkingFolder(token_.get());
  RunObserver observer = newShellWaitingObserver(bot_->TaskID, emit);
  const auto started = std::chrono::steady_clock::now();
  RunResult run = shell.Run(original.run.command, &observer, token_.get());
  FinishCommandRun(info, run, started, lease);
  // Logged and pushed like a command run by hand (the task's command log, not its
  // messages).
  TaskMessageRecord record = LogCommandResult(bot_->ProjectID, bot_->TaskID, shell, original.run.command, run, info, lease);
  { ShellLease::Held release = std::move(*held); }
  // The lease has gone back by now, through the Held destroyed in the block above, so shell must
  // not be used from here on.
  record.SkipPersist = true;
  (void)bot_->publish(record);

  const bool cancelled = run.error && run.error->Is(ErrorCode::kCancelled);
  bool diverged = false;
  {
    std::lock_guard lock(mu_);
    ReplayStep& step = state_.steps[index];
    step.result = info;
    // A runbook that recorded no status (Markdown written elsewhere) has nothing to
    // compare with.
    if (original.run.exitCode) {
      // Equal failures pass: 1 recorded and 1 now is no difference. A recorded 0 against no status
      // now is one, reported as "none".
      step.exitDiffers = info.exitCode != original.run.exitCode;
      step.diff = UnifiedDiff("output", diffText(original.run.outputTail), diffText(info.outputTail));
      step.outputDiffers = !step.diff.empty();
    }
    step.status = std::string(cancelled ? ReplayStepStatus::kStopped : ReplayStepStatus::kDone);
    // Only the exit status can end the replay here; a differing output is just shown. An
    // interrupted command says nothing about divergence.
    diverged = step.exitDiffers && !cancelled;
    if (diverged) {
      auto status = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("none"); };
      // Set directly, because finish() would lock mu_ again and std::mutex is not recursive.
      state_.status = std::string(ReplayStatus::kDiverged);
      state_.message = fmt::format("Step {} exited with status {}; the recorded status is {}.", original.number,
                                   status(info.exitCode), status(original.run.exitCode));
    }
  }
  if (cancelled) {
    finish(ReplayStatus::kStopped, "");
    return false;
  }
  return !diverged;
}

// ---- the replays of all tasks -----------------------------------------------------

namespace {

std::mutex replaysMu;
std::map<std::string, std::shared_ptr<RunbookReplay>> replays;  // guarded by replaysMu

// Hands out a shared owner, so the replay outlives its map entry while a caller still uses it.
std::shared_ptr<RunbookReplay> replayOf(const std::string& taskId) {
  std::lock_guard lock(replaysMu);
  auto it = replays.find(taskId);
  return it == replays.end() ? nullptr : it->second;
}

}  // namespace

Result<ReplayState> StartTaskReplay(AiBotPtr bot, std::vector<RunbookStep> steps) {
  if (!bot) return Fail(Error("会话不存在", ErrorCode::kNoSession));
  std::shared_ptr<RunbookReplay> previous;
  std::shared_ptr<RunbookReplay> started;
  {
    // Held across the check and the start, so two requests for one task cannot both start a
    // replay. If Start fails, the ended replay stays readable.
    std::lock_guard lock(replaysMu);
    auto it = replays.find(bot->TaskID);
    if (it != replays.end() && it->second->Running()) return Fail(Error::Busy(std::string(kReplayRunningText)));
    auto replay = RunbookReplay::Start(bot, std::move(steps));
    if (!replay) return Fail(replay.error());
    started = *replay;
    if (it != replays.end()) previous = std::exchange(it->second, started);
    else replays.emplace(bot->TaskID, started);
  }
  // The ended replay's thread is joined here, outside the lock.
  previous.reset();
  // The thread is already running, so this state may be past the first step.
  return started->State();
}

std::optional<ReplayState> TaskReplayState(const std::string& taskId) {
  auto replay = replayOf(taskId);
  if (!replay) return std::nullopt;
  return replay->State();
}

bool TaskReplayRunning(const std::string& taskId) {
  auto replay = replayOf(taskId);
  return replay && replay->Running();
}

Status AnswerTaskReplay(const std::string& taskId, ApprovalAction action) {
  auto replay = replayOf(taskId);
  if (!replay || !replay->Running()) return Fail(Error::NotFound(std::string(kNoReplayText)));
  return replay->Answer(action);
}

Status StopTaskReplay(const std::string& taskId) {
  auto replay = replayOf(taskId);
  if (!replay || !replay->Running()) return Fail(Error::NotFound(std::string(kNoReplayText)));
  replay->Stop();
  return {};
}

// The map is emptied under the lock but joined outside it, so other calls are not held up. All are
// stopped before the first join, so they wind down side by side.
void StopAllReplays() {
  std::map<std::string, std::shared_ptr<RunbookReplay>> all;
  {
    std::lock_guard lock(replaysMu);
    all.swap(replays);
  }
  for (auto& [id, r] : all) r->Stop();
  all.clear();  // joins each
}

}  // namespace qmt
