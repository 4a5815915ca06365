#pragma once
// AiBot: the one agent of a task. It owns the task's shell session (or none for a
// chat-only bot), a queue of user inputs processed one at a time on its input thread,
// the cancellation token of the input being processed, the pending approval, and a
// queue of outgoing message records that its forwarder thread hands to the message
// handler (the push channel).
//
// Every record an input produces takes the record path: prepare (fill project, task
// and shell fields), filter (noise transcripts and reserved kinds are dropped), store
// (on the producing thread, so the producer sees the id), queue, push.
//
// Lifetime: bots are created through the registry below and live until Close. A
// closed bot is not reused. The threads keep the bot alive until they end; Close
// fires the running input's token, so a run ends at its next check, and records made
// after Close are dropped at once (neither stored nor queued, so nothing waits for a
// forwarder that is gone).
//
// Locks (never nested with each other): stateMu_ (shell pointer, thread count),
// taskMu_ (token), askMu_ (ask-before-run), approvalMu_ (pending approval), queueMu_
// (both queues), secretsMu_ (typed passwords of the current command), leaseMu_ (the
// shell lease). The shell lease is held for every use of the shell session (agent
// commands, manual commands, Close), so two commands never share the shell.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tts_input.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "core/records.h"
#include "shell/shell.h"

namespace qmt {

inline constexpr size_t kInputQueueCapacity = 8;
inline constexpr size_t kMessageQueueCapacity = 100;

inline constexpr std::string_view kBusyText = "终端正忙，请等待当前任务完成";
inline constexpr std::string_view kNoSessionText = "会话不存在";
inline constexpr std::string_view kShellNotConnectedText = "Shell 未连接";

// One user input.
struct InputMessage {
  std::string ProviderID;                 // "provider_id"
  std::string Model;                      // "model"
  std::string Prompt;                     // "prompt"
  std::string Mode;                       // "mode": "ask" or "task"
  bool CleanContext = false;              // "clean_context"
  bool EnableWebSearch = false;           // "enable_web_search"
  std::vector<std::string> AttachmentIDs;  // "attachment_ids"
  std::vector<std::string> Images;         // "images": Base64
  std::vector<std::string> ImageMimes;     // "image_mimes"
  std::optional<MiMoTTSInput> MiMoTTS;     // "mimo_tts", omitted when none
  int64_t MaxSteps = 0;                   // "max_steps"
};

// Receives one record of the bot (the push channel's SendTaskMessageSse).
using MessageHandler = std::function<void(const TaskMessageRecord&)>;
// The publishing operation of a run: the record is completed (and, through the
// bot's sink, stored with its id) in place.
using Emit = std::function<void(TaskMessageRecord&)>;

// Descriptor of a task's shell for the HTTP API.
struct ShellData {
  std::string ProjectId;  // "project_id"
  std::string TaskId;     // "task_id"
  std::string Name;       // "name"
  std::string Type;       // "type"
  int SshIndex = 0;       // "ssh_index", omitted when zero
};
nlohmann::json ToJson(const ShellData& d);

// The user's answer to an approval request.
struct CommandApprovalResponse {
  std::string ApprovalID;
  std::string Action;  // "approve", "reject", "terminate"
  std::string Note;
};

class AiBot : public std::enable_shared_from_this<AiBot> {
 public:
  AiBot(std::string projectId, std::string taskId, std::shared_ptr<IShell> shell, int sshIndex);
  ~AiBot();
  AiBot(const AiBot&) = delete;
  AiBot& operator=(const AiBot&) = delete;

  const std::string ProjectID;
  const std::string TaskID;
  // Extra system text appended after the system prompt when non-empty. Set before
  // the bot's first input (empty at creation); read on the input thread.
  std::string SystemPromptExtra;

  std::shared_ptr<IShell> Shell() const;
  int SshIndex() const;
  bool HasShell() const { return Shell() != nullptr; }
  // Attaches a shell to a bot that has none; false (nothing changed) when it has one
  // or the bot is closed.
  bool AttachShell(std::shared_ptr<IShell> shell, int sshIndex);

  // Queues one input without waiting; kBusyText when 8 are waiting already, and
  // kNoSessionText once the bot is closed.
  Status SendInputWithImages(const std::string& providerId, const std::string& prompt, const std::string& model,
                             const std::string& mode, bool cleanContext, bool webSearch,
                             const std::vector<std::string>& attachmentIds, const std::vector<std::string>& images,
                             const std::vector<std::string>& imageMimes, std::optional<MiMoTTSInput> tts,
                             int64_t maxSteps);
  Status SendInput(const std::string& providerId, const std::string& prompt, const std::string& model,
                   const std::string& mode, bool cleanContext, bool webSearch,
                   const std::vector<std::string>& attachmentIds, std::optional<MiMoTTSInput> tts, int64_t maxSteps);

  // Fires the running input's token and interrupts the shell; false when idle.
  bool CancelTask();

  void SetAskBeforeRun(bool enabled);
  bool GetAskBeforeRun() const;

  // Answers the pending approval (see approval.cpp for the rules).
  Status SubmitCommandApproval(const CommandApprovalResponse& response);
  // Hands a typed line to the running command; a password is remembered for the rest
  // of that command so it is masked in everything the command's records show.
  Status SubmitShellStdin(const std::string& interactiveId, const std::string& line, bool isPassword);

  // Runs the user's own command in the shell on a thread of its own; its records go
  // to `handler` only (never stored).
  Status RunManualCommand(const std::string& command, MessageHandler handler);

  // Closes the bot once: unregisters it, ends both threads, fires the running input's
  // token and closes the shell (after the command that uses it has stopped).
  void Close();
  bool IsClosed() const { return closed_.load(); }

  // Waits until both threads have ended (tests, orderly shutdown); false on time-out.
  bool WaitStopped(std::chrono::milliseconds timeout);

  // Fills empty project/task ids (and shell kind/name when the bot has a shell).
  TaskMessageRecord& PrepareTaskRecord(TaskMessageRecord& record) const { return prepareTaskRecord(record); }

  // ---- used by the agent loop, approvals and ask mode (same module) ----
  TaskMessageRecord& prepareTaskRecord(TaskMessageRecord& record) const;
  // The message sink of inputs: prepare, filter, store, queue. Returns the storage
  // error (the record is still queued). Does nothing once the bot is closed.
  Status publish(TaskMessageRecord& record);
  Emit sink();

  CancelTokenPtr beginTask();
  void endTask();
  bool isTaskCancelled() const;
  CancelTokenPtr currentToken() const;

  // The shell lease: held for every use of the shell session. acquireShell waits
  // for it, giving up (false) when `abandon` answers true (polled every 100 ms while
  // waiting); a lease may be released from another thread than the one that took it.
  // Taking the lease forgets the passwords typed for the previous command.
  bool acquireShell(const std::function<bool()>& abandon);
  bool tryAcquireShell();
  void releaseShell();

  // Passwords typed during the current command, replaced by "*" in `text`.
  std::string maskTypedSecrets(std::string text) const;
  void maskRecordSecrets(TaskMessageRecord& record) const;
  void clearTypedSecrets();

  // The approval wait of run_command (approval.cpp).
  struct ApprovalOutcome {
    std::string action;
    std::string note;
  };
  Result<ApprovalOutcome> waitCommandApproval(const std::string& command, const Emit& emit, const std::string& model,
                                              const std::string& callId, const std::string& callName,
                                              const CancelTokenPtr& token);

  void startThreads(MessageHandler handler);

 private:
  void runInputLoop();
  // One input; false when it ends the loop ("exit").
  bool processInputAndContinue(InputMessage input);
  void runForwarder(MessageHandler handler);
  void pushOutgoing(TaskMessageRecord record);
  void publishInputError(const std::string& text);
  void runManualCommand(std::string command, MessageHandler handler);
  void threadEnded();

  mutable std::mutex stateMu_;
  std::shared_ptr<IShell> shell_;  // guarded by stateMu_
  int sshIndex_ = -1;              // guarded by stateMu_
  bool hasForwarder_ = false;      // guarded by stateMu_
  int liveThreads_ = 0;            // guarded by stateMu_
  std::condition_variable stoppedCv_;  // with stateMu_: liveThreads_ reached 0
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;

  std::mutex leaseMu_;
  std::condition_variable leaseCv_;  // with leaseMu_: the lease came free
  bool shellBusy_ = false;           // guarded by leaseMu_: the shell lease is taken

  mutable std::mutex taskMu_;
  CancelTokenPtr taskCtx_;  // guarded by taskMu_

  mutable std::shared_mutex askMu_;
  bool askBeforeRun_ = false;  // guarded by askMu_

  std::mutex approvalMu_;
  std::condition_variable approvalCv_;                   // with approvalMu_
  std::string pendingApprovalID_;                        // guarded by approvalMu_
  std::optional<CommandApprovalResponse> approvalSlot_;  // guarded by approvalMu_: room for one

  std::mutex queueMu_;
  std::condition_variable queueCv_;           // with queueMu_: input arrived, room, record, quit
  std::deque<InputMessage> inputs_;           // guarded by queueMu_, at most 8
  std::deque<TaskMessageRecord> outgoing_;    // guarded by queueMu_, at most 100
  bool quit_ = false;                         // guarded by queueMu_
  bool forwarder_ = false;                    // guarded by queueMu_: a forwarder takes records

  mutable std::mutex secretsMu_;
  std::vector<std::string> typedSecrets_;  // guarded by secretsMu_
};

using AiBotPtr = std::shared_ptr<AiBot>;

// ---- the process-wide registry (task id -> bot), safe from any thread ----

// Creates, starts and registers a bot, replacing (and closing) an entry of that id.
AiBotPtr startBot(const std::string& projectId, const std::string& taskId, std::shared_ptr<IShell> shell,
                  int sshIndex, MessageHandler handler);
// The registered bot, or a new chat-only bot (atomic per task).
AiBotPtr EnsureChatBot(const std::string& projectId, const std::string& taskId, MessageHandler handler);

struct StartRemoteResult {
  AiBotPtr bot;
  // False when the task's bot already had a shell: the given shell was not taken and
  // the caller closes it.
  bool attached = false;
};
// Attaches the shell to the registered chat-only bot, or creates a bot with it; both
// under the registry lock, so two connects for one task never both keep a shell.
StartRemoteResult StartRemoteBot(const std::string& projectId, const std::string& taskId,
                                 std::shared_ptr<IShell> shell, int sshIndex, MessageHandler handler);

AiBotPtr GetBotByID(const std::string& taskId);
std::optional<ShellData> GetShell(const std::string& taskId);
std::vector<ShellData> GetShellList();
bool CancelRemoteBot(const std::string& taskId);
bool SetRemoteAskBeforeRun(const std::string& taskId, bool enabled);
Status SubmitRemoteCommandApproval(const std::string& taskId, const std::string& approvalId,
                                   const std::string& action, const std::string& note);
Status SubmitRemoteShellStdin(const std::string& taskId, const std::string& interactiveId, const std::string& line,
                              bool isPassword);
// Closes every registered bot and waits for their threads (tests, shutdown).
void CloseAllBots(std::chrono::milliseconds wait = std::chrono::seconds(5));

// Removes the entry of the task when it still is this bot.
void unregisterBot(const std::string& taskId, const AiBot* bot);

// ---- the record path's package operations ----
Status PersistTaskMessage(TaskMessageRecord& record);
bool isNoiseCommandTranscript(std::string_view content);
// The command of a "【命令】..." transcript; none when the content is not one.
std::optional<std::string> extractTranscriptCommand(std::string_view content);
bool isShellSetupCommand(std::string_view command);

}  // namespace qmt
