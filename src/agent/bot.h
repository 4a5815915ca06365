#pragma once
// AiBot: the one agent of a task. It owns the task's shell session through its shell
// lease (none for a chat-only bot), a queue of user inputs processed one at a time on
// its input thread, the cancellation token of the input being processed, its approval
// gate, its manual-command worker, and a queue of outgoing records that its forwarder
// thread hands to the message handler (the push channel).
//
// Every record an input produces takes the record path (record_path.h): complete,
// filter, store (on the producing thread, so the producer sees the id), queue, push.
//
// Lifetime: bots are created through the registry (bot_registry.h) and live until
// Close. A closed bot is not reused. The threads keep the bot alive until they end;
// Close fires the running input's token, so a run ends at its next step, and records
// the run makes after Close are dropped. When the user closes the session (or deletes
// the task), the input that was running (unless its last record went out already) and
// each input still queued end instead with one stored and pushed error record
// "会话已关闭" (Done), so no input is left open on the page; the input thread writes
// them once the run has returned, then the forwarder hands out what is queued and
// ends. At shutdown (and on "exit") the queued inputs are just dropped.
//
// Locks: stateMu_ (SSH index, thread count) and taskMu_ (token) are held for a few
// field accesses only and never nested; the lease, the gate, the queues and the manual
// worker each have their own (see their headers).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/bounded_queue.h"
#include "agent/input.h"
#include "agent/manual_command.h"
#include "agent/record_path.h"
#include "agent/run_state.h"
#include "agent/shell_lease.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "core/records.h"
#include "shell/shell.h"

namespace qmt {

class ChatClient;
class HistorySource;

inline constexpr size_t kInputQueueCapacity = 8;
inline constexpr size_t kMessageQueueCapacity = 100;
// How long a request waits for the input thread to store the user record of an input
// it has just taken (attachments are read and assembled first).
inline constexpr std::chrono::seconds kInputStoreLimit{30};

inline constexpr std::string_view kBusyText = "终端正忙，请等待当前任务完成";
inline constexpr std::string_view kNoSessionText = "会话不存在";
inline constexpr std::string_view kShellNotConnectedText = "Shell 未连接";
// The last record of an input that Close ended or that never ran because of it.
inline constexpr std::string_view kSessionClosedText = "会话已关闭";
// Withdrawing an input that is no longer queued (it started, or was withdrawn).
inline constexpr std::string_view kInputNotQueuedText = "该输入不在队列中";

// What a bot talks to besides its shell: the model and the stored records. The
// defaults are the providers and the process-wide database.
struct BotPeers {
  ChatClient* chat = nullptr;
  HistorySource* history = nullptr;
};

class AiBot : public std::enable_shared_from_this<AiBot> {
 public:
  AiBot(std::string projectId, std::string taskId, std::shared_ptr<IShell> shell, int sshIndex,
        BotPeers peers = {});
  ~AiBot();
  AiBot(const AiBot&) = delete;
  AiBot& operator=(const AiBot&) = delete;

  const std::string ProjectID;
  const std::string TaskID;
  // Extra system text appended after the system prompt when non-empty. Set before
  // the bot's first input (empty at creation); read on the input thread.
  std::string SystemPromptExtra;

  std::shared_ptr<IShell> Shell() const { return shell_.shell(); }
  int SshIndex() const;
  bool HasShell() const { return Shell() != nullptr; }
  // Attaches a shell to a bot that has none; false (nothing changed) when it has one
  // or the bot is closed.
  bool AttachShell(std::shared_ptr<IShell> shell, int sshIndex);

  // Queues one input and answers its input id; kBusyText (ErrorCode::kBusy) when 8 are
  // waiting already, kNoSessionText once the bot is closed. An input queued behind a
  // running one is answered at once; one the bot takes at once is answered once its
  // user record is stored, so the storage's error (ErrorCode::kDiskFull on a full disk)
  // or the input's own (its attachments) is the answer, and then nothing of the input
  // is stored or pushed.
  Result<std::string> SendInput(InputMessage input);

  // Takes a queued input out before it runs; kInputNotQueuedText (ErrorCode::kNotFound)
  // when it is not queued (any more).
  Status WithdrawInput(const std::string& inputId);

  // Everything about the bot's work that the page must be able to read back.
  struct RunState {
    bool running = false;  // an input is being processed
    std::optional<TaskMessageRecord> approval;  // the pending "approval_required"
    std::optional<TaskMessageRecord> waiting;   // the pending "shell_waiting"
    std::vector<InputMessage> queued;           // oldest first
  };
  RunState ReadRunState() const;

  // Fires the running input's token: its model call or command ends at once (the
  // command interrupted by the run that owns the shell). False when idle.
  bool CancelTask();

  // The task's shell lease and approval gate, for work beside the agent that runs
  // commands through the same path (a runbook replay).
  ShellLease& Lease() { return shell_; }
  ApprovalGate& Approval() { return approval_; }

  void SetAskBeforeRun(bool enabled) { approval_.SetAskBeforeRun(enabled); }
  bool GetAskBeforeRun() const { return approval_.AskBeforeRun(); }

  // Answers the pending approval (approval.h gives the errors).
  Status SubmitCommandApproval(const CommandApprovalResponse& response) { return approval_.Submit(response); }
  // Hands a typed line to the running command; a password is masked in the records of
  // that command.
  Status SubmitShellStdin(const std::string& interactiveId, const std::string& line, bool isPassword);

  // Runs the user's own command in the shell on the bot's manual-command worker; its
  // records go to `handler` only (never stored). "任务执行中，请稍后再试" while an input
  // is being processed or the shell is in use.
  Status RunManualCommand(const std::string& command, MessageHandler handler);

  // What Close does with the inputs it cuts short.
  enum class OpenInputs {
    kDrop,         // nothing more is written (shutdown, "exit", a replaced bot)
    kEndAsClosed,  // each ends with "会话已关闭" (the user closed the session)
  };
  // Closes the bot once (the first call decides): unregisters it, takes the queued
  // inputs, fires the running input's token and closes the shell (after the command
  // that uses it has stopped); both threads then end.
  void Close(OpenInputs open = OpenInputs::kDrop);
  bool IsClosed() const { return closed_.load(); }

  // Waits until the input and forwarder threads have ended; false on time-out.
  bool WaitStopped(std::chrono::milliseconds timeout);

  // Starts the input thread and, with a handler, the forwarder (the registry does).
  void startThreads(MessageHandler handler);

  // The message sink of inputs: complete, filter, store, queue. Returns the storage
  // error (the record is still queued). Does nothing once the bot is closed.
  Status publish(TaskMessageRecord& record);

  // The task token: set exactly while an input's run is in progress.
  CancelTokenPtr beginTask();
  void endTask();
  bool isTaskCancelled() const;

 private:
  void runInputLoop();
  // One input; false when it ends the loop ("exit").
  bool processInput(InputMessage input);
  void runForwarder(const MessageHandler& handler);
  Status store(TaskMessageRecord& record);
  void queue(TaskMessageRecord record);
  void publishInputError(const Error& error);
  // The "会话已关闭" record of an input, stored and queued although the bot is closed.
  void publishSessionClosed();
  std::string composeSystemText(bool askMode) const;
  CancelTokenPtr currentToken() const;
  void threadEnded();

  BotPeers peers_;
  ShellLease shell_;
  ApprovalGate approval_;
  ManualCommands manual_;
  PendingRecords pending_;
  BoundedQueue<InputMessage> inputs_{kInputQueueCapacity};
  BoundedQueue<TaskMessageRecord> outgoing_{kMessageQueueCapacity};
  std::atomic<bool> forwarding_{false};  // a forwarder takes the outgoing records
  std::atomic<bool> closed_{false};
  std::atomic<bool> inputDone_{false};  // a Done record of the current input went out
  std::atomic<bool> processing_{false};  // the input thread is processing an input
  std::atomic<bool> takesInputs_{false};  // the input thread runs and takes queued inputs
  std::atomic<bool> endAsClosed_{false};  // set by Close(kEndAsClosed) before closed_
  std::once_flag closeOnce_;

  mutable std::mutex stateMu_;
  int sshIndex_ = -1;                  // guarded by stateMu_
  int liveThreads_ = 0;                // guarded by stateMu_
  size_t abandonedInputs_ = 0;         // guarded by stateMu_: queued when Close came
  std::condition_variable stoppedCv_;  // with stateMu_: liveThreads_ reached 0

  mutable std::mutex taskMu_;
  CancelTokenPtr taskCtx_;  // guarded by taskMu_
};

using AiBotPtr = std::shared_ptr<AiBot>;

}  // namespace qmt
