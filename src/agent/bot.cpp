// The bot: its queues and threads, the record path, the task token and Close.
#include "agent/bot.h"

#include <map>

#include "agent/agent_loop.h"
#include "agent/text_util.h"
#include "attach/attachment_store.h"
#include "attach/message_assembly.h"
#include "core/console.h"
#include "core/database.h"

namespace qmt {

nlohmann::json ToJson(const ShellData& d) {
  nlohmann::json j{{"project_id", d.ProjectId}, {"task_id", d.TaskId}, {"name", d.Name}, {"type", d.Type}};
  if (d.SshIndex != 0) j["ssh_index"] = d.SshIndex;
  return j;
}

AiBot::AiBot(std::string projectId, std::string taskId, std::shared_ptr<IShell> shell, int sshIndex)
    : ProjectID(std::move(projectId)), TaskID(std::move(taskId)), shell_(std::move(shell)), sshIndex_(sshIndex) {}

AiBot::~AiBot() = default;

std::shared_ptr<IShell> AiBot::Shell() const {
  std::lock_guard lock(stateMu_);
  return shell_;
}

int AiBot::SshIndex() const {
  std::lock_guard lock(stateMu_);
  return sshIndex_;
}

bool AiBot::AttachShell(std::shared_ptr<IShell> shell, int sshIndex) {
  if (!shell || closed_.load()) return false;
  std::lock_guard lock(stateMu_);
  if (shell_) return false;
  shell_ = std::move(shell);
  sshIndex_ = sshIndex;
  return true;
}

// ---- threads ---------------------------------------------------------------------

void AiBot::startThreads(MessageHandler handler) {
  bool forward = static_cast<bool>(handler);
  {
    std::lock_guard lock(queueMu_);
    forwarder_ = forward;
  }
  {
    std::lock_guard lock(stateMu_);
    liveThreads_ += forward ? 2 : 1;
  }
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

void AiBot::runForwarder(MessageHandler handler) {
  for (;;) {
    TaskMessageRecord record;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return quit_ || !outgoing_.empty(); });
      if (quit_) return;  // records still queued are dropped
      record = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    queueCv_.notify_all();  // room for a waiting producer
    handler(record);
  }
}

void AiBot::pushOutgoing(TaskMessageRecord record) {
  std::unique_lock lock(queueMu_);
  // Without a forwarder (or after Close) nothing would ever take the record: drop it
  // rather than let the producer wait forever.
  if (quit_ || !forwarder_) return;
  queueCv_.wait(lock, [&] { return quit_ || outgoing_.size() < kMessageQueueCapacity; });
  if (quit_) return;
  outgoing_.push_back(std::move(record));
  lock.unlock();
  queueCv_.notify_all();
}

void AiBot::runInputLoop() {
  for (;;) {
    InputMessage input;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return quit_ || !inputs_.empty(); });
      if (quit_) break;
      input = std::move(inputs_.front());
      inputs_.pop_front();
    }
    if (!processInputAndContinue(std::move(input))) break;
  }
  Close();
}

// ---- inputs ----------------------------------------------------------------------

Status AiBot::SendInputWithImages(const std::string& providerId, const std::string& prompt, const std::string& model,
                                  const std::string& mode, bool cleanContext, bool webSearch,
                                  const std::vector<std::string>& attachmentIds,
                                  const std::vector<std::string>& images, const std::vector<std::string>& imageMimes,
                                  std::optional<MiMoTTSInput> tts, int64_t maxSteps) {
  InputMessage in;
  in.ProviderID = providerId;
  in.Model = model;
  in.Prompt = prompt;
  in.Mode = mode == "ask" ? "ask" : "task";
  in.CleanContext = cleanContext;
  in.EnableWebSearch = webSearch;
  in.AttachmentIDs = attachmentIds;
  in.Images = images;
  in.ImageMimes = imageMimes;
  in.MiMoTTS = std::move(tts);
  in.MaxSteps = maxSteps;
  {
    std::lock_guard lock(queueMu_);
    if (quit_) return Fail(std::string(kNoSessionText));
    if (inputs_.size() >= kInputQueueCapacity) return Fail(std::string(kBusyText));
    inputs_.push_back(std::move(in));
  }
  queueCv_.notify_all();
  return {};
}

Status AiBot::SendInput(const std::string& providerId, const std::string& prompt, const std::string& model,
                        const std::string& mode, bool cleanContext, bool webSearch,
                        const std::vector<std::string>& attachmentIds, std::optional<MiMoTTSInput> tts,
                        int64_t maxSteps) {
  return SendInputWithImages(providerId, prompt, model, mode, cleanContext, webSearch, attachmentIds, {}, {},
                             std::move(tts), maxSteps);
}

void AiBot::publishInputError(const std::string& text) {
  TaskMessageRecord r;
  r.Done = true;
  r.MsgType = std::string(MsgType::kError);
  r.Content = text;
  publish(r);
}

bool AiBot::processInputAndContinue(InputMessage input) {
  auto attachments = GetChatAttachmentsByIDs(TaskID, input.AttachmentIDs);
  if (!attachments) {
    publishInputError(attachments.error().message());
    return true;
  }
  std::string prompt;
  if (input.MiMoTTS) {
    if (auto st = ValidateMiMoTTSInput(input.Model, &*input.MiMoTTS); !st) {
      publishInputError(st.error().message());
      return true;
    }
  } else {
    prompt = TrimSpace(input.Prompt);
    if (prompt.empty() && attachments->empty()) return true;
    if (prompt == "exit") return false;
  }
  std::string intent = input.Mode == "ask" ? "ask" : "task";

  std::string content;
  if (input.MiMoTTS) {
    content = input.MiMoTTS->Script;
  } else if (!attachments->empty()) {
    auto built = BuildUserMessageContent(prompt, *attachments);
    if (!built) {
      publishInputError(built.error().message());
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
  meta.Intent = intent;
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
  user.Content = content;
  user.AiMeta = std::move(meta);
  auto stored = publish(user);
  // Without the stored input the rebuilt history would lack it and the model would
  // answer something else: end the input with the storage error instead.
  if (!stored) {
    publishInputError(stored.error().message());
    return true;
  }
  if (user.ID != 0 && !input.AttachmentIDs.empty()) {
    if (auto st = LinkAttachmentsToMessage(user.ID, input.AttachmentIDs); !st) {
      publishInputError(st.error().message());
      return true;
    }
  }
  runAgent(*this, input.ProviderID, input.Model, intent, input.MiMoTTS, input.EnableWebSearch, input.MaxSteps,
           sink());
  return true;
}

// ---- the record path -----------------------------------------------------------

TaskMessageRecord& AiBot::prepareTaskRecord(TaskMessageRecord& record) const {
  if (record.ProjectID.empty()) record.ProjectID = ProjectID;
  if (record.TaskID.empty()) record.TaskID = TaskID;
  if (auto shell = Shell()) {
    if (record.ShellType.empty()) record.ShellType = shell->GetType();
    if (record.ShellName.empty()) record.ShellName = shell->GetName();
  }
  return record;
}

Status AiBot::publish(TaskMessageRecord& record) {
  // After Close nothing is stored or queued: the run is ending, and its late records
  // must not land between those of a bot that replaces this one.
  if (closed_.load()) return {};
  prepareTaskRecord(record);
  maskRecordSecrets(record);
  if (record.MsgType == MsgType::kManualCommand) return {};
  if (record.MsgType == MsgType::kCommandResult && isNoiseCommandTranscript(record.Content)) return {};
  Status stored;
  if (!record.SkipPersist) stored = PersistTaskMessage(record);
  pushOutgoing(record);
  return stored;
}

Emit AiBot::sink() {
  return [this](TaskMessageRecord& record) { publish(record); };
}

// ---- typed passwords -------------------------------------------------------------

namespace {
// Shorter lines are too likely to occur in ordinary output to be replaced safely.
constexpr size_t kMinMaskedSecret = 3;

void replaceAll(std::string& text, const std::string& secret) {
  if (secret.size() < kMinMaskedSecret) return;
  std::string stars(secret.size(), '*');
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + stars.size())) {
    text.replace(pos, secret.size(), stars);
  }
}
}  // namespace

std::string AiBot::maskTypedSecrets(std::string text) const {
  std::lock_guard lock(secretsMu_);
  for (const auto& s : typedSecrets_) replaceAll(text, s);
  return text;
}

void AiBot::maskRecordSecrets(TaskMessageRecord& record) const {
  {
    std::lock_guard lock(secretsMu_);
    if (typedSecrets_.empty()) return;
  }
  record.Content = maskTypedSecrets(std::move(record.Content));
  if (record.AiMeta) record.AiMeta->PendingCommand = maskTypedSecrets(std::move(record.AiMeta->PendingCommand));
}

void AiBot::clearTypedSecrets() {
  std::lock_guard lock(secretsMu_);
  typedSecrets_.clear();
}

Status AiBot::SubmitShellStdin(const std::string& interactiveId, const std::string& line, bool isPassword) {
  auto shell = Shell();
  if (!shell) return Fail(std::string(kShellNotConnectedText));
  if (isPassword) {
    // Remembered before the line reaches the command, so its first echo is masked.
    std::string secret = line;
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    std::lock_guard lock(secretsMu_);
    typedSecrets_.push_back(std::move(secret));
  }
  return shell->SubmitStdin(interactiveId, line, isPassword);
}

// ---- the shell lease -------------------------------------------------------------

bool AiBot::acquireShell(const std::function<bool()>& abandon) {
  std::unique_lock lock(leaseMu_);
  for (;;) {
    if (!shellBusy_) {
      shellBusy_ = true;
      break;
    }
    if (abandon && abandon()) return false;
    leaseCv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  lock.unlock();
  clearTypedSecrets();
  return true;
}

bool AiBot::tryAcquireShell() {
  {
    std::lock_guard lock(leaseMu_);
    if (shellBusy_) return false;
    shellBusy_ = true;
  }
  clearTypedSecrets();
  return true;
}

void AiBot::releaseShell() {
  {
    std::lock_guard lock(leaseMu_);
    shellBusy_ = false;
  }
  leaseCv_.notify_all();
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
  std::lock_guard lock(taskMu_);
  return taskCtx_ && taskCtx_->Cancelled();
}

CancelTokenPtr AiBot::currentToken() const {
  std::lock_guard lock(taskMu_);
  return taskCtx_;
}

bool AiBot::CancelTask() {
  CancelTokenPtr token = currentToken();
  if (!token) return false;
  token->Cancel();
  if (auto shell = Shell()) shell->Interrupt();
  return true;
}

void AiBot::SetAskBeforeRun(bool enabled) {
  std::unique_lock lock(askMu_);
  askBeforeRun_ = enabled;
}

bool AiBot::GetAskBeforeRun() const {
  std::shared_lock lock(askMu_);
  return askBeforeRun_;
}

// ---- Close -----------------------------------------------------------------------

void AiBot::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    unregisterBot(TaskID, this);
    {
      std::lock_guard lock(queueMu_);
      quit_ = true;
    }
    queueCv_.notify_all();
    // The running input ends at its next check instead of calling the model and
    // running tools on a closed session up to the step limit.
    if (auto token = currentToken()) token->Cancel();
    approvalCv_.notify_all();
    auto shell = Shell();
    if (!shell) return;
    // Commands poll the closed flag (through their cancel checker) every 100 ms, so
    // the lease comes free quickly; the session is never closed under a running command.
    acquireShell({});
    auto st = shell->Close();
    releaseShell();
    if (!st) ColorPrintf(Color::kRed, "关闭 Shell 失败: {}\n", st.error().message());
  });
}

// ---- package operations ------------------------------------------------------------

Status PersistTaskMessage(TaskMessageRecord& record) {
  if (record.ProjectID.empty() || record.TaskID.empty()) {
    ColorPrintf(Color::kRed, "任务消息缺少 project_id/task_id，已跳过入库 (type={})\n", record.MsgType);
    return {};
  }
  if (record.MsgType == MsgType::kApprovalRequired || record.MsgType == MsgType::kShellWaiting ||
      record.MsgType == MsgType::kManualCommand) {
    return {};
  }
  if (record.Content.empty() &&
      (!record.AiMeta || (record.AiMeta->Thinking.empty() && record.AiMeta->ToolCalls.empty()))) {
    return {};
  }
  if (record.MsgType == MsgType::kCommandResult && isNoiseCommandTranscript(record.Content)) return {};
  auto db = CurrentDatabase();
  if (!db) return Fail(std::string(kNoDatabase));
  auto stored = db->InsertTaskMessage(record);
  if (!stored) return Fail(stored.error());
  record.ID = stored->ID;
  record.CreatedAt = stored->CreatedAt;
  return {};
}

std::optional<std::string> extractTranscriptCommand(std::string_view content) {
  std::string trimmed = TrimSpace(content);
  constexpr std::string_view kPrefix = "【命令】";
  if (!trimmed.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(trimmed).substr(kPrefix.size());
  auto nl = rest.find('\n');
  if (nl != std::string_view::npos) rest = rest.substr(0, nl);
  return TrimSpace(rest);
}

bool isShellSetupCommand(std::string_view command) {
  std::string c = TrimSpace(command);
  if (c.empty()) return false;
  c = ToLowerAscii(c);
  for (std::string_view marker : {"pager=cat", "git_pager=cat", "git_terminal_prompt=0", "systemd_pager=cat",
                                  "columns=220 lines=50", "__quill_wsl_distro_name="}) {
    if (ContainsText(c, marker)) return true;
  }
  return false;
}

bool isNoiseCommandTranscript(std::string_view content) {
  if (IsBlank(content)) return true;
  auto command = extractTranscriptCommand(content);
  return command && isShellSetupCommand(*command);
}

}  // namespace qmt
