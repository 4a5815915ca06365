// The bot: its queues and threads, the record path, the task token and Close.
#include "agent/bot.h"

#include <thread>

#include "agent/agent_run.h"
#include "agent/checkpoint.h"
#include "agent/bot_registry.h"
#include "agent/history.h"
#include "agent/prompts.h"
#include "agent/text_util.h"
#include "agent/tools.h"
#include "agent/tools/browser_tools.h"
#include "attach/attachment_store.h"
#include "attach/message_assembly.h"
#include "core/config.h"
#include "core/console.h"
#include "core/thread_entry.h"
#include "core/uuid.h"
#include "llm/chat_client.h"

namespace qmt {

AiBot::AiBot(std::string projectId, std::string taskId, std::shared_ptr<IShell> shell, int sshIndex, BotPeers peers)
    : ProjectID(std::move(projectId)),
      TaskID(std::move(taskId)),
      peers_(peers),
      shell_(std::move(shell)),
      manual_(ProjectID, TaskID, shell_),
      sshIndex_(sshIndex) {
  if (!peers_.chat) peers_.chat = &ProviderChatClient();
  if (!peers_.history) peers_.history = &DatabaseHistory();
}

AiBot::~AiBot() = default;

int AiBot::SshIndex() const {
  std::lock_guard lock(stateMu_);
  return sshIndex_;
}

bool AiBot::AttachShell(std::shared_ptr<IShell> shell, int sshIndex) {
  if (closed_.load() || !shell_.Attach(std::move(shell))) return false;
  std::lock_guard lock(stateMu_);
  sshIndex_ = sshIndex;
  return true;
}

// ---- threads ---------------------------------------------------------------------

void AiBot::startThreads(MessageHandler handler) {
  const bool forward = static_cast<bool>(handler);
  forwarding_ = forward;
  {
    std::lock_guard lock(stateMu_);
    liveThreads_ += forward ? 2 : 1;
  }
  takesInputs_ = true;
  auto self = shared_from_this();
  if (forward) {
    std::thread([self, handler = std::move(handler)] {
      self->runForwarder(handler);
      self->threadEnded();
    }).detach();
  }
  std::thread([self] {
    self->runInputLoop();
    self->threadEnded();
  }).detach();
}

void AiBot::threadEnded() {
  std::lock_guard lock(stateMu_);
  if (--liveThreads_ == 0) stoppedCv_.notify_all();
}

bool AiBot::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stateMu_);
  return stoppedCv_.wait_for(lock, timeout, [&] { return liveThreads_ == 0; });
}

void AiBot::runForwarder(const MessageHandler& handler) {
  // Every queued record, until the input thread has written its last (Finish).
  while (auto record = outgoing_.Pop()) {
    // A record the handler fails on is logged and dropped; the next still goes out.
    (void)GuardUnit("记录转发", [&] { handler(*record); });
  }
}

void AiBot::runInputLoop() {
  while (auto input = inputs_.Pop()) {
    if (input->Receipt) input->Receipt->Started();
    inputDone_ = false;
    processing_ = true;
    // Those behind it wait for it: their requests answer that they are queued.
    for (const InputMessage& waiting : inputs_.Items()) {
      if (waiting.Receipt) waiting.Receipt->Queued();
    }
    auto receipt = input->Receipt;
    bool more = true;
    // An exception ends this input with its error record; the bot serves the next one.
    if (auto done = GuardUnit("输入处理", [&] { more = processInput(std::move(*input)); }); !done) {
      if (!inputDone_.load() && !(receipt && receipt->Settle(Fail(done.error())))) publishInputError(done.error());
    }
    // Every way out of an input answers a request that still waits.
    if (receipt) receipt->Settle({});
    processing_ = false;
    // Closed by the user while the input was processed, before its last record went out.
    if (more && closed_.load() && endAsClosed_.load() && !inputDone_.load()) publishSessionClosed();
    if (!more) break;
  }
  takesInputs_ = false;
  Close();
  size_t abandoned = 0;
  {
    std::lock_guard lock(stateMu_);
    std::swap(abandoned, abandonedInputs_);
  }
  for (size_t i = 0; i < abandoned; ++i) publishSessionClosed();
  // The forwarder hands out what is queued, then ends.
  outgoing_.Finish();
}

// ---- inputs ----------------------------------------------------------------------

Result<std::string> AiBot::SendInput(InputMessage input) {
  input.InputID = NewUUID();
  input.QueuedAt = NowTimestamp();
  auto receipt = std::make_shared<InputReceipt>();
  input.Receipt = receipt;
  std::string id = input.InputID;
  switch (inputs_.TryPush(std::move(input))) {
    case BoundedQueue<InputMessage>::Offer::kQueued: {
      // Behind a running input it is queued, as the page shows: answered at once. An
      // input the thread takes now is answered once its user record is stored, so a
      // record that cannot be stored (a full disk) is the answer's error and nothing
      // of the input is left behind.
      if (!takesInputs_.load() || (processing_.load() && !receipt->HasStarted())) receipt->Queued();
      if (auto outcome = receipt->Wait(std::chrono::steady_clock::now() + kInputStoreLimit); outcome && !*outcome) {
        return Fail(outcome->error());
      }
      return id;
    }
    case BoundedQueue<InputMessage>::Offer::kFull:
      return Fail(Error::Busy(std::string(kBusyText)));
    case BoundedQueue<InputMessage>::Offer::kClosed:
      break;
  }
  return Fail(Error(std::string(kNoSessionText), ErrorCode::kNoSession));
}

Status AiBot::WithdrawInput(const std::string& inputId) {
  if (!inputs_.TakeIf([&](const InputMessage& in) { return in.InputID == inputId; })) {
    return Fail(Error::NotFound(std::string(kInputNotQueuedText)));
  }
  return {};
}

AiBot::RunState AiBot::ReadRunState() const {
  RunState state;
  state.running = processing_.load() || currentToken() != nullptr;
  // Only the approval the gate still waits on: once answered, the request is over even
  // before the command's result arrives.
  if (auto approval = pending_.Approval();
      approval && approval->AiMeta && approval->AiMeta->ApprovalID == approval_.PendingID()) {
    state.approval = std::move(approval);
  }
  state.waiting = pending_.Waiting();
  state.queued = inputs_.Items();
  return state;
}

void AiBot::publishSessionClosed() {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kError);
  r.Content = std::string(kSessionClosedText);
  (void)store(r);
  queue(r);
}

void AiBot::publishInputError(const Error& error) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kError);
  r.Content = error.message();
  publish(r);
}

std::string AiBot::composeSystemText(bool askMode) const {
  std::string workDir;
  if (auto shell = Shell()) workDir = GetShellWorkDir(shell->GetType(), SshIndex());
  std::string text = askMode ? BuildAskSystemPrompt(ProjectID, workDir) : BuildSystemPrompt(ProjectID, workDir);
  if (!SystemPromptExtra.empty()) text += "\n\n" + SystemPromptExtra;
  // The controlled browser's open tabs, listed without launching Chrome.
  if (std::string browser = BuildBrowserSystemContext(IsEnglishLang(GetLang())); !browser.empty()) {
    text += "\n\n" + browser;
  }
  return text;
}

bool AiBot::processInput(InputMessage input) {
  // An input that ends before its user record is stored: the request that still waits
  // answers the error; otherwise it goes to the page as the input's error record.
  auto endUnstored = [&](const Error& error) {
    if (!(input.Receipt && input.Receipt->Settle(Fail(error)))) publishInputError(error);
  };
  auto attachments = GetChatAttachmentsByIDs(TaskID, input.AttachmentIDs);
  if (!attachments) {
    endUnstored(attachments.error());
    return true;
  }
  std::string prompt;
  if (input.MiMoTTS) {
    if (auto st = ValidateMiMoTTSInput(input.Model, &*input.MiMoTTS); !st) {
      endUnstored(st.error());
      return true;
    }
  } else {
    prompt = TrimSpace(input.Prompt);
    if (prompt.empty() && attachments->empty()) return true;
    if (prompt == "exit") return false;
  }

  std::string content;
  if (input.MiMoTTS) {
    content = input.MiMoTTS->Script;
  } else if (!attachments->empty()) {
    auto built = BuildUserMessageContent(prompt, *attachments);
    if (!built) {
      endUnstored(built.error());
      return true;
    }
    content = std::move(*built);
  } else {
    content = prompt;
  }
  if (IsBlank(content)) return true;

  AiMeta meta;
  meta.Role = "user";
  meta.Model = input.Model;
  meta.Intent = std::string(InputModeName(input.Mode));
  meta.Images = input.Images;
  meta.ImageMimes = input.ImageMimes;
  if (input.MiMoTTS) {
    meta.TTSVoice = TrimSpace(input.MiMoTTS->Voice);
    meta.TTSStyle = input.MiMoTTS->StylePrompt;
  }
  for (const auto& a : *attachments) {
    if (a.Kind != "image") continue;
    auto b64 = AttachmentImageBase64(a);
    if (!b64) continue;
    meta.Images.push_back(std::move(*b64));
    meta.ImageMimes.push_back(a.MimeType);
  }

  TaskMessageRecord user;
  user.IsNewContext = input.CleanContext;
  user.MsgType = std::string(MsgType::kUser);
  user.Content = std::move(content);
  user.AiMeta = std::move(meta);
  // Stored, then linked to its attachments, then pushed carrying them.
  auto stored = store(user);
  // Without the stored input the rebuilt history would lack it and the model would
  // answer something else: end the input with the storage error instead.
  if (!stored) {
    // Nothing was stored: a waiting request answers the error and the page gets no
    // record of an input that never was.
    if (input.Receipt && input.Receipt->Settle(Fail(stored.error()))) return true;
    queue(user);
    publishInputError(stored.error());
    return true;
  }
  if (user.ID != 0 && !input.AttachmentIDs.empty()) {
    if (auto st = LinkAttachmentsToMessage(user.ID, input.AttachmentIDs); !st) {
      // The user record is stored: the page gets it and the error as usual.
      if (input.Receipt) (void)input.Receipt->Settle(Fail(st.error()));
      queue(user);
      publishInputError(st.error());
      return true;
    }
    for (const auto& a : *attachments) user.Attachments.push_back(ChatAttachmentPublic::From(a));
  }
  if (input.Receipt) input.Receipt->Settle({});
  queue(user);

  CancelTokenPtr token = beginTask();
  struct EndTask {
    AiBot* bot;
    ~EndTask() { bot->endTask(); }
  } endTask{this};
  AgentRunEnv env;
  env.projectId = ProjectID;
  env.taskId = TaskID;
  env.chat = peers_.chat;
  env.history = peers_.history;
  env.shell = &shell_;
  env.approval = &approval_;
  env.tools = &ProcessToolTable();
  env.emit = [this](TaskMessageRecord& r) { publish(r); };
  env.token = token.get();
  env.systemText = [this](bool askMode) { return composeSystemText(askMode); };
  env.configuredMaxSteps = Snapshot().aiMaxStep;
  env.english = IsEnglishLang(GetLang());
  env.checkpoints = &Checkpoints();
  AgentRun(std::move(env)).Run(input);
  return true;
}

// ---- the record path -----------------------------------------------------------

Status AiBot::store(TaskMessageRecord& record) {
  CompleteTaskRecord(record, ProjectID, TaskID, Shell().get());
  if (IsDroppedRecord(record) || record.SkipPersist) return {};
  return PersistTaskMessage(record);
}

void AiBot::queue(TaskMessageRecord record) {
  // Without a forwarder nothing would ever take the record; after Close the queue
  // refuses it at once.
  if (!forwarding_.load() || IsDroppedRecord(record)) return;
  outgoing_.Push(std::move(record));
}

Status AiBot::publish(TaskMessageRecord& record) {
  // After Close nothing is stored or queued: the run is ending, and its late records
  // must not land between those of a bot that replaces this one.
  if (closed_.load()) return {};
  Status stored = store(record);
  pending_.Observe(record);
  queue(record);
  if (record.Done) inputDone_ = true;
  return stored;
}

Status AiBot::SubmitShellStdin(const std::string& interactiveId, const std::string& line, bool isPassword) {
  if (!Shell()) return Fail(Error::Unavailable(std::string(kShellNotConnectedText)));
  auto st = shell_.SubmitStdin(interactiveId, line, isPassword);
  if (st) pending_.Answered(interactiveId);
  return st;
}

Status AiBot::RunManualCommand(const std::string& command, MessageHandler handler) {
  if (!Shell()) return Fail(Error::Unavailable("请先连接 Shell"));
  if (IsBlank(command)) return Fail(Error::Invalid("命令不能为空"));
  if (currentToken()) return Fail(Error::Busy("任务执行中，请稍后再试"));
  // The manual command's waiting notice is read back like an agent command's.
  return manual_.Start(command, [self = weak_from_this(), handler = std::move(handler)](const TaskMessageRecord& r) {
    if (auto bot = self.lock()) bot->pending_.Observe(r);
    if (handler) handler(r);
  });
}

// ---- the task token --------------------------------------------------------------

CancelTokenPtr AiBot::beginTask() {
  CancelTokenPtr previous;
  auto fresh = CancelToken::Create();
  {
    std::lock_guard lock(taskMu_);
    previous = std::move(taskCtx_);
    taskCtx_ = fresh;
  }
  if (previous) previous->Cancel();
  // A Close that raced with this start must still stop the run.
  if (closed_.load()) fresh->Cancel();
  return fresh;
}

void AiBot::endTask() {
  CancelTokenPtr token;
  {
    std::lock_guard lock(taskMu_);
    token = std::move(taskCtx_);
    taskCtx_.reset();
  }
  if (token) token->Cancel();
}

bool AiBot::isTaskCancelled() const {
  auto token = currentToken();
  return token && token->Cancelled();
}

CancelTokenPtr AiBot::currentToken() const {
  std::lock_guard lock(taskMu_);
  return taskCtx_;
}

bool AiBot::CancelTask() {
  CancelTokenPtr token = currentToken();
  if (!token) return false;
  // The run that owns the shell interrupts its own command when it sees the token:
  // an interrupt from here would race with the next command's line.
  token->Cancel();
  return true;
}

// ---- Close -----------------------------------------------------------------------

void AiBot::Close(OpenInputs open) {
  std::call_once(closeOnce_, [this, open] {
    endAsClosed_.store(open == OpenInputs::kEndAsClosed);
    closed_.store(true);
    unregisterBot(TaskID, this);
    // The queued inputs never run; when the user closed the session the input thread
    // ends each with "会话已关闭". The outgoing queue stays open until it has.
    auto taken = inputs_.CloseAndTake();
    const size_t queued = taken.size();
    for (const InputMessage& in : taken) {
      if (in.Receipt) in.Receipt->Queued();
    }
    if (open == OpenInputs::kEndAsClosed) {
      std::lock_guard lock(stateMu_);
      abandonedInputs_ += queued;
    }
    // The running input ends at its next step instead of calling the model and
    // running tools on a closed session up to the step limit.
    if (auto token = currentToken()) token->Cancel();
    manual_.Stop();
    // Waits for the command that holds the lease (its token has fired), so the
    // session is never closed under a running command.
    if (auto st = shell_.Close(); !st) ColorPrintf(Color::kRed, "关闭 Shell 失败: {}\n", st.error().message());
  });
}

}  // namespace qmt
