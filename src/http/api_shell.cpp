// The shell and agent control API: connecting a task to a shell session, feeding its
// agent, answering approvals and keyboard prompts, cancelling, manual commands.
// Every bot created here gets the push channel as its message handler.
#include "http/api_shell.h"

#include <fmt/format.h>

#include "agent/bot_registry.h"
#include "agent/elicitation.h"
#include "agent/input.h"
#include "agent/runbook_replay.h"
#include "agent/tts_input.h"
#include "attach/attachment_store.h"
#include "core/config.h"
#include "core/console.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "core/text.h"
#include "http/push.h"
#include "http/router.h"
#include "llm/provider_registry.h"
#include "shell/start.h"
#include "term/terminals.h"

namespace qmt::http {

namespace {

// The start of the answer to an input whose user record the disk had no room for.
constexpr std::string_view kInputDiskFullText = "磁盘已满，输入未保存: ";

// The task id is captured by value because the handler stays with the bot after the request that
// supplied the string has been answered.
MessageHandler pushHandler(const std::string& taskId) {
  return [taskId](const TaskMessageRecord& r) { SendTaskMessageSse(taskId, &r); };
}

// Reads leniently: a missing key or a value that is no array gives an empty list, and elements
// that are not strings are skipped, so ["a", 3, "b"] yields "a" and "b".
std::vector<std::string> stringList(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Response apiShellGet(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto shell = GetShellDescriptor(GetString(*body, "task_id"));
  // A task without a session is not an error here; the page gets "shell": null and can tell it
  // apart from a failed request.
  return Response::Json({{"shell", shell ? ToJson(*shell) : json(nullptr)}});
}

Response apiShellList(Request&) {
  // Starts as an explicit array, since a default json value would be answered as null instead of
  // [] when no shell is open.
  json list = json::array();
  for (const auto& d : GetShellList()) list.push_back(ToJson(d));
  return Response::Json({{"shell_list", list}});
}

Response apiShellWorkDirs(Request&) {
  // An explicit object for the same reason as the array in apiShellList: no configured directories
  // must answer {} and not null.
  json dirs = json::object();
  for (const auto& [k, v] : Snapshot().shellWorkDirs) dirs[k] = v;
  return Response::Json({{"shell_work_dirs", dirs}});
}

// Starts the session first and registers it with a bot afterwards. Two connects for one task can
// therefore both get past the first lookup, and only the attached flag from StartShellBot decides
// which of them keeps its session.
Response apiShellConnect(Request& req) {
  auto body = BindJson(req, {{"shell", FieldType::Object, Required::Yes},
                             {"task_id", FieldType::String, Required::Yes},
                             {"project_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  // The bound body is sorted; the record reader takes the ordered form. The body was
  // parsed with the nesting bound, so this copy stays shallow.
  auto shellType = ShellTypeFromJson(nlohmann::ordered_json((*body)["shell"]));
  if (!shellType) return Response::Error("参数错误: " + shellType.error().message(), ErrorCode::kInvalid);
  std::string taskId = GetString(*body, "task_id");
  std::string projectId = GetString(*body, "project_id");

  // Spares the start of a session that could not be attached anyway. It does not replace the
  // attached check further down. The answer carries the existing descriptor beside the error, so
  // the page can show the session that is already there.
  if (auto existing = GetShellDescriptor(taskId)) {
    json answer = ErrorJson("会话已存在", ErrorCode::kBusy);
    answer["shell"] = ToJson(*existing);
    return Response::Json(answer);
  }
  // Lower-cased once, so that "SSH" and "ssh" take the same path through the kind check, the start
  // and the comparison with kShellSSH.
  std::string type = ToLowerAscii(shellType->Type);
  // Range-checked on the full value before anything narrows it.
  if (auto st = CheckShellKind(type, shellType->SSHIndex); !st) return Response::Error(st.error());
  auto started = StartShellOfKind(type, shellType->SSHIndex);
  if (!started) {
    std::string text = "连接 Shell 出现错误: " + started.error().message();
    ColorPrintf(Color::kRed, "{}\n", text);
    return Response::Error(text);
  }
  std::shared_ptr<IShell> shell = std::move(started->shell);
  // The index has a meaning for SSH only. Any other kind gets -1 even if the client sent a number:
  // "bash" with index 3 is stored as -1. The narrowing to int relies on CheckShellKind having run
  // before.
  int index = type == kShellSSH ? static_cast<int>(shellType->SSHIndex) : -1;
  ShellDescriptor data{projectId, taskId, shell->GetName(), shell->GetType(), index};
  // The shell pointer is passed without being moved from, because the losing path below still
  // needs it to close the session.
  auto result = StartShellBot(projectId, taskId, shell, index, pushHandler(taskId));
  if (!result.attached) {
    // Another connect won the race: this session is not used and must not linger.
    if (auto st = shell->Close(); !st) ColorPrintf(Color::kRed, "关闭 Shell 失败: {}\n", st.error().message());
    json answer = ErrorJson("会话已存在", ErrorCode::kBusy);
    // Looked up again because the winner was not there at the first check. It may also be gone by
    // now, in which case the error is answered without a "shell" key.
    if (auto existing = GetShellDescriptor(taskId)) answer["shell"] = ToJson(*existing);
    return Response::Json(answer);
  }
  return Response::Json({{"out", started->transcript}, {"shell", ToJson(data)}});
}

// An unknown session id answers the same empty object as a successful close, so closing twice does
// no harm. The id is looked up in the same registry as the task ids of the other handlers.
Response apiShellClose(Request& req) {
  auto body = BindJson(req, {{"session_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  if (auto bot = GetBotByID(GetString(*body, "session_id"))) {
    term::Terminals().Close(bot->TaskID);
    // A replay's step holds the shell: it is stopped so the close need not wait for it.
    (void)StopTaskReplay(bot->TaskID);
    bot->Close(AiBot::OpenInputs::kEndAsClosed);
  }
  return Response::Json(json::object());
}

// Checks the input, finds or creates the task's bot, then queues the input. The HTTP answer holds
// only the id of the queued input; the messages of the run reach the page through the bot's push
// handler. The checks come first so that a refused input leaves no newly created bot behind.
Response apiShellCommand(Request& req) {
  auto body = BindJson(req, {{"command", FieldType::String},
                             {"provider_id", FieldType::String},
                             {"model", FieldType::String, Required::Yes},
                             {"task_id", FieldType::String, Required::Yes},
                             {"mode", FieldType::String},
                             {"clean_context", FieldType::Bool},
                             {"attachment_ids", FieldType::Array},
                             {"enable_web_search", FieldType::Bool},
                             {"mimo_tts", FieldType::Object},
                             {"max_steps", FieldType::Int}});
  if (!body) return Response::Error(body.error());
  std::string command = GetString(*body, "command");
  std::string providerId = GetString(*body, "provider_id");
  std::string model = GetString(*body, "model");
  std::string taskId = GetString(*body, "task_id");
  std::string mode = GetString(*body, "mode");
  auto attachmentIds = stringList(*body, "attachment_ids");

  std::optional<MiMoTTSInput> tts;
  // An explicit null counts as absent, so a client may send the key for ordinary chat input too.
  if (auto it = body->find("mimo_tts"); it != body->end() && !it->is_null()) {
    auto parsed = MiMoTTSInputFromJson(*it);
    if (!parsed) return Response::Error("参数错误: " + parsed.error().message(), ErrorCode::kInvalid);
    tts = std::move(*parsed);
  }
  if (tts) {
    if (auto st = ValidateMiMoTTSInput(model, &*tts); !st) return Response::Error(st.error());
    mode = "ask";
    // A speech input may come without a command; its script then serves as the prompt. A command
    // that is not blank is kept as it is.
    if (TrimSpaceView(command).empty()) command = tts->Script;
  } else {
    if (TrimSpaceView(command).empty() && attachmentIds.empty()) return Response::Error("请输入内容或添加附件", ErrorCode::kInvalid);
    if (ModelIsTTS(model)) return Response::Error("请使用语音合成对话框提交", ErrorCode::kInvalid);
  }
  // Ordinary input has already passed this test above. Here it catches a speech input whose
  // command and script are both blank and which has no attachments.
  if (TrimSpaceView(command).empty() && attachmentIds.empty()) return Response::Error("请输入内容或添加附件", ErrorCode::kInvalid);
  if (auto st = validateTaskAttachments(taskId, providerId, model, attachmentIds); !st) {
    return Response::Error(st.error());
  }
  // Speech input is fixed to ask mode whatever mode the client sent. That also exempts it from the
  // replay check and from the need for a connected shell below.
  InputMode inputMode = tts ? InputMode::kAsk : ParseInputMode(mode);
  // A replay owns the task's shell and approvals step by step; an agent run would
  // interleave its commands and approvals with the replay's.
  if (inputMode == InputMode::kTask && TaskReplayRunning(taskId)) {
    return Response::Error("任务执行中，请稍后再试", ErrorCode::kBusy);
  }

  AiBotPtr bot = GetBotByID(taskId);
  // Task mode runs commands and so needs the bot that connecting a shell created. Ask mode can do
  // without a shell, so a chat bot is made on demand, provided the task exists in the database.
  if (!bot) {
    if (inputMode == InputMode::kTask) return Response::Error("请先连接 Shell 再使用任务模式", ErrorCode::kNoSession);
    auto db = CurrentDatabase();
    if (!db) return Response::Error("任务不存在", ErrorCode::kNotFound);
    auto task = db->GetTask(taskId);
    if (!task) return Response::Error("任务不存在", ErrorCode::kNotFound);
    // The request carries no project id, so it is taken from the stored task.
    bot = EnsureChatBot(task->ProjectID, taskId, pushHandler(taskId));
  }
  InputMessage input;
  // The locals are moved from here on. Anything that still needs to read providerId, model,
  // command or attachmentIds, such as the attachment check, has to stay above this point.
  input.ProviderID = std::move(providerId);
  input.Model = std::move(model);
  input.Prompt = std::move(command);
  input.Mode = inputMode;
  input.CleanContext = GetBool(*body, "clean_context");
  input.EnableWebSearch = GetBool(*body, "enable_web_search");
  input.AttachmentIDs = std::move(attachmentIds);
  input.MiMoTTS = std::move(tts);
  input.MaxSteps = GetInt(*body, "max_steps");
  auto queued = bot->SendInput(std::move(input));
  if (!queued) {
    // Only a full disk gets the prefix saying that the input was not saved; other failures are
    // answered with their own text.
    if (queued.error().Is(ErrorCode::kDiskFull)) return Response::Error(Error::Wrap(std::string(kInputDiskFullText), queued.error()));
    return Response::Error(queued.error());
  }
  // An added key: the page marks the input as queued until it runs, and may withdraw it.
  return Response::Json({{"input_id", *queued}});
}

// Turns a missing record into an explicit null, so the keys of the state answer are present
// whether or not something is pending.
json recordOrNull(const std::optional<TaskMessageRecord>& record) {
  return record ? json(ToJson(*record)) : json(nullptr);
}

// What the task's bot is doing, for a page that opens or reconnects in the middle of it.
Response apiShellState(Request& req) {
  std::string taskId = TrimSpace(req.Query("task_id"));
  if (taskId.empty()) return Response::Error("参数错误: 缺少 task_id", ErrorCode::kInvalid);
  json queued = json::array();
  // These defaults are the complete answer for a task without a bot. The elicitation is filled in
  // at once because it comes from the process-wide desk and not from the bot, so it shows even
  // when the lookup below finds none.
  json answer{{"running", false}, {"approval", nullptr}, {"waiting", nullptr},
              {"elicitation", recordOrNull(ElicitationDesk::Process().Pending(taskId))}};
  if (auto bot = GetBotByID(taskId)) {
    // The run state is read with one call and then copied out, so the flag, both records and the
    // queue come from the same reading.
    auto state = bot->ReadRunState();
    answer["running"] = state.running;
    answer["approval"] = recordOrNull(state.approval);
    answer["waiting"] = recordOrNull(state.waiting);
    for (const auto& in : state.queued) {
      // A speech input is listed by its script, since its prompt may be a different text that the
      // client sent along.
      queued.push_back({{"input_id", in.InputID},
                        {"content", in.MiMoTTS ? in.MiMoTTS->Script : in.Prompt},
                        {"created_at", FormatRFC3339(in.QueuedAt)}});
    }
  }
  answer["queued"] = std::move(queued);
  return Response::Json(answer);
}

// Takes back an input by the id that apiShellCommand answered. Whether it can still be withdrawn
// is decided by the bot, whose error is passed on unchanged.
Response apiShellQueueWithdraw(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"input_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto bot = GetBotByID(GetString(*body, "task_id"));
  if (!bot) return Response::Error(kNoSessionText, ErrorCode::kNoSession);
  if (auto st = bot->WithdrawInput(GetString(*body, "input_id")); !st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

// Runs a command typed by the user. Unlike apiShellCommand it does not create a bot for a task
// that has none, because a chat bot would have no shell to run it in.
Response apiShellRun(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"command", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  std::string taskId = GetString(*body, "task_id");
  auto bot = GetBotByID(taskId);
  if (!bot) return Response::Error("请先连接 Shell", ErrorCode::kNoSession);
  if (auto st = bot->RunManualCommand(GetString(*body, "command"), pushHandler(taskId)); !st) {
    return Response::Error(st.error());
  }
  return Response::Json(json::object());
}

Response apiShellCancel(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  if (!CancelTaskOf(GetString(*body, "task_id"))) return Response::Error("当前没有可终止的任务", ErrorCode::kNotFound);
  return Response::Json({{"ok", true}});
}

// The flag is set on the live session, so a task without one is refused. The answer repeats the
// value that was applied.
Response apiShellAskMode(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}, {"enabled", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  std::string taskId = GetString(*body, "task_id");
  bool enabled = GetBool(*body, "enabled");
  if (!SetAskBeforeRunOf(taskId, enabled)) return Response::Error("会话不存在:" + taskId, ErrorCode::kNoSession);
  return Response::Json({{"ok", true}, {"enabled", enabled}});
}

Response apiShellApproval(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"approval_id", FieldType::String, Required::Yes},
                             {"action", FieldType::String, Required::Yes},
                             {"note", FieldType::String}});
  if (!body) return Response::Error(body.error());
  std::string action = GetString(*body, "action");
  // Compared exactly, so "Approve" or an empty string is refused here and does not reach the
  // waiting approval.
  if (action != "approve" && action != "reject" && action != "terminate") {
    return Response::Error("action 必须为 approve、reject 或 terminate", ErrorCode::kInvalid);
  }
  auto st = SubmitApprovalOf(GetString(*body, "task_id"), GetString(*body, "approval_id"), action,
                                        GetString(*body, "note"));
  if (!st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

// Answers a keyboard prompt of a running command. The interactive id is sent along with the task
// id to say which prompt the line belongs to.
Response apiShellStdin(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"interactive_id", FieldType::String, Required::Yes},
                             {"line", FieldType::String, Required::Yes},
                             {"is_password", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  auto st = SubmitShellStdinOf(GetString(*body, "task_id"), GetString(*body, "interactive_id"),
                                   GetString(*body, "line"), GetBool(*body, "is_password"));
  if (!st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

}  // namespace

// Goes from cheap to costly: no ids pass at once, then the attachments are loaded, then the model
// is resolved. Only images depend on what the model can do, so other kinds pass once both lookups
// succeed.
Status validateTaskAttachments(const std::string& taskId, const std::string& providerId, const std::string& model,
                               const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto attachments = GetChatAttachmentsByIDs(taskId, ids);
  if (!attachments) return Fail(attachments.error());
  // Resolved before the images are looked for, so an unusable provider or model is reported even
  // when the attachments contain no image.
  auto resolved = ResolveForChat(providerId, model);
  if (!resolved) return Fail(resolved.error());
  bool hasImage = false;
  // One image is enough: three documents and one image make the whole input subject to the vision
  // checks.
  for (const auto& a : *attachments) hasImage = hasImage || a.Kind == "image";
  if (!hasImage) return {};
  // Image generation and speech models are tested before the general vision check so that each
  // gets its own explanation; after it, they could end up with the generic text.
  if (ModelIsImageGen(resolved->model)) return Fail(std::string(kAttachmentImageGenNoImages));
  if (ModelIsTTS(resolved->model)) return Fail(std::string(kAttachmentTTSNoImages));
  if (!SupportsChatVision(&resolved->provider, resolved->model)) {
    // Chooses the wording only. The input is refused either way once the model has no vision
    // support.
    if (IsDeepSeekOfficialAPI(resolved->provider.baseUrl)) return Fail(std::string(kAttachmentDeepSeekNoImages));
    return Fail(std::string(kAttachmentNeedsVision));
  }
  return {};
}

// The handlers are local to this file and are reached only through these entries. Reads use GET
// and changes use POST. Note that /api/shell/get takes its task_id from a JSON body, while
// /api/shell/state takes it from the query string.
void RegisterShellRoutes(Router& r) {
  r.Handle("GET", "/api/shell/get", apiShellGet);
  r.Handle("GET", "/api/shell/list", apiShellList);
  r.Handle("GET", "/api/shell/work_dirs", apiShellWorkDirs);
  r.Handle("POST", "/api/shell/connect", apiShellConnect);
  r.Handle("POST", "/api/shell/close", apiShellClose);
  r.Handle("POST", "/api/shell/command", apiShellCommand);
  r.Handle("POST", "/api/shell/run", apiShellRun);
  r.Handle("POST", "/api/shell/cancel", apiShellCancel);
  r.Handle("POST", "/api/shell/ask-mode", apiShellAskMode);
  r.Handle("POST", "/api/shell/approval", apiShellApproval);
  r.Handle("POST", "/api/shell/stdin", apiShellStdin);
  r.Handle("GET", "/api/shell/state", apiShellState);
  r.Handle("POST", "/api/shell/queue/withdraw", apiShellQueueWithdraw);
}

}  // namespace qmt::http
