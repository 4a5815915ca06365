#pragma once
// The user's own commands in a task's shell: pushed to the page through the given
// handler, never stored and never shown to the model.
//
// One long-lived worker thread per bot runs them (started with the first command), so
// a command costs one hand-over to a waiting thread instead of a new thread. A command
// takes the shell lease before Start answers, so an agent command that starts next
// waits for it, and the lease is released before the result is published, so a page
// that sends its next command as soon as it sees the result finds the shell free.
//
// Cancelling an input does not reach a manual command: it runs under a token of its
// own, which only Stop (the bot's close) fires.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/record_path.h"
#include "agent/shell_lease.h"
#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

class ManualCommands {
 public:
  ManualCommands(std::string projectId, std::string taskId, ShellLease& lease)
      : projectId_(std::move(projectId)), taskId_(std::move(taskId)), lease_(lease) {}
  ~ManualCommands() { Stop(); }
  ManualCommands(const ManualCommands&) = delete;
  ManualCommands& operator=(const ManualCommands&) = delete;

  // Takes the lease now and hands the command to the worker; returns at once. Errors:
  // "请先连接 Shell" (no shell), "命令不能为空", "任务执行中，请稍后再试" (the shell
  // is in use), "会话不存在" (stopped).
  Status Start(const std::string& command, MessageHandler handler);

  // Fires the running command's token and ends the worker; waits for it.
  void Stop();

 private:
  struct Job {
    std::string command;
    MessageHandler handler;
    ShellLease::Held lease;
    CancelTokenPtr token;
  };
  void work();
  void run(Job job);

  const std::string projectId_;
  const std::string taskId_;
  ShellLease& lease_;

  std::mutex mu_;
  std::condition_variable jobReady_;  // with mu_: a job or stopping
  std::optional<Job> job_;            // guarded by mu_: at most one (the lease allows one)
  CancelTokenPtr running_;            // guarded by mu_: the token of the job in progress
  bool stopping_ = false;             // guarded by mu_
  std::thread worker_;                // guarded by mu_: started by the first Start
};

}  // namespace qmt
