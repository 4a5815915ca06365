/*
 * Runs a user's command on a worker thread, one at a time. Start checks the input, takes the shell
 * lease and leaves a job; work picks it up and hands it to run, which executes it and publishes
 * the result through the job's handler. Stop discards a waiting job, cancels a running one and
 * joins the thread.
 */
#include "agent/manual_command.h"

#include <chrono>

#include "agent/approval.h"
#include "agent/command_log.h"
#include "agent/command_run.h"
#include "core/console.h"
#include "agent/text_util.h"
#include "core/thread_entry.h"
#include "shell/output.h"

namespace qmt {

Status ManualCommands::Start(const std::string& command, MessageHandler handler) {
  if (!lease_.shell()) return Fail(Error::Unavailable("请先连接 Shell"));
  std::string trimmed = TrimSpace(command);
  if (trimmed.empty()) return Fail(Error::Invalid("命令不能为空"));
  auto held = lease_.TryAcquire();
  if (!held) {
    if (held.error().Is(ErrorCode::kBusy)) return Fail(Error::Busy("任务执行中，请稍后再试"));
    return Fail(held.error());
  }
  {
    std::lock_guard lock(mu_);
    // The lease is already held here; returning destroys the local holder, which gives it back.
    if (stopping_) return Fail(Error("会话不存在", ErrorCode::kNoSession));
    job_.emplace(Job{std::move(trimmed), std::move(handler), std::move(*held), CancelToken::Create()});
    if (!worker_.joinable()) worker_ = std::thread(&ManualCommands::work, this);
  }
  jobReady_.notify_all();
  return {};
}

void ManualCommands::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    job_.reset();  // a job not yet taken gives its lease back here
    if (running_) running_->Cancel();
    // The thread is moved out so that the join happens without mu_, which the worker needs in
    // order to finish. A second Stop finds nothing to join.
    worker = std::move(worker_);
  }
  jobReady_.notify_all();
  if (worker.joinable()) worker.join();
}

void ManualCommands::work() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mu_);
      jobReady_.wait(lock, [&] { return stopping_ || job_.has_value(); });
      if (stopping_) return;
      job.emplace(std::move(*job_));
      job_.reset();
      // Set under the same lock that empties job_, so Stop finds the job in one place or the other
      // and can end it.
      running_ = job->token;
    }
    // The job is moved into run, so this copy is what can still report a failure.
    MessageHandler handler = job->handler;
    if (auto done = GuardUnit("手动命令", [&] { run(std::move(*job)); }); !done && handler) {
      TaskMessageRecord r;
      r.Done = true;
      r.MsgType = std::string(MsgType::kError);
      r.Content = done.error().message();
      CompleteTaskRecord(r, projectId_, taskId_, nullptr);
      (void)GuardUnit("手动命令", [&] { handler(r); });
    }
    std::lock_guard lock(mu_);
    running_.reset();
  }
}

void ManualCommands::run(Job job) {
  IShell& shell = job.lease.shell();
  // The records of a manual command skip the bot's sink: completed, masked, pushed.
  Emit emit = [&](TaskMessageRecord& r) {
    CompleteTaskRecord(r, projectId_, taskId_, &shell);
    r.Content = lease_.Mask(std::move(r.Content));
    if (r.AiMeta) r.AiMeta->PendingCommand = lease_.Mask(std::move(r.AiMeta->PendingCommand));
    if (job.handler) job.handler(r);
  };
  RunObserver observer = newShellWaitingObserver(taskId_, emit);
  CommandRun info;
  info.how = std::string(RunHow::kManual);
  info.command = shell.PreparedCommand(job.command);
  info.workDir = shell.WorkingFolder(job.token.get());
  const auto started = std::chrono::steady_clock::now();
  RunResult run = shell.Run(job.command, &observer, job.token.get());
  FinishCommandRun(info, run, started, lease_);
  // Logging still uses the shell, so it comes before the lease is released.
  TaskMessageRecord result = LogCommandResult(projectId_, taskId_, shell, job.command, run, info, lease_);
  { ShellLease::Held release = std::move(job.lease); }  // released before the result is seen
  if (job.handler) job.handler(result);
}

}  // namespace qmt
