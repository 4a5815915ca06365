// The runbook API: a task's commands exported as Markdown or a bash script, and the
// replay of a runbook into a task's shell (start, answer its approval, stop, state).
#include <algorithm>
#include <charconv>
#include <iterator>

#include "agent/bot_registry.h"
#include "agent/command_log.h"
#include "agent/runbook.h"
#include "agent/runbook_replay.h"
#include "core/database.h"
#include "http/router.h"
#include "http/routes.h"

namespace qmt::http {

namespace {

// Compared exactly, letter case included, so "Markdown" is refused. An export without a format
// gets markdown, and the answer names the format that was used.
inline constexpr std::string_view kFormatMarkdown = "markdown";
inline constexpr std::string_view kFormatScript = "script";
// A pasted runbook: far more than any task's export, far less than a body may be.
constexpr std::size_t kMaxRunbookChars = 4u << 20;

// A step number of the query: absent is 0 (the first or last); anything but a
// whole number is refused.
Result<int> stepNumber(const Request& req, std::string_view key) {
  std::string text = req.Query(key);
  if (text.empty()) return 0;
  int v = 0;
  // from_chars stops at the first character that is no digit, so "12a" parses as 12 with `end`
  // short of the text and is refused. "+3" and " 3" fail to parse at all, "99999999999" is out of
  // range for int, and "-1" parses but is caught by v < 0. An explicit "0" passes and means the
  // same as an absent number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail(Error::Invalid(std::string(kRunbookRangeText)));
  }
  return v;
}

// The task's runbook, steps `from` to `to`.
Result<Runbook> taskRunbook(const std::string& taskId, int from, int to) {
  // Each failure returns at once, so a runbook is never built from messages without the command
  // log, or the other way round.
  auto db = CurrentDatabase();
  if (!db) return Fail(Error::Unavailable(std::string(kNoDatabase)));
  auto task = db->GetTask(taskId);
  if (!task) return Fail(task.error());
  auto records = db->ListTaskMessages(taskId);
  if (!records) return Fail(records.error());
  // The commands run by hand and replayed steps join the messages in time order.
  auto logged = ReadTaskCommandLog(taskId);
  if (!logged) return Fail(logged.error());
  // The log entries go behind the messages, which leaves the list out of time order until the sort
  // below. They are moved, so `logged` must not be read after this.
  records->insert(records->end(), std::make_move_iterator(logged->begin()), std::make_move_iterator(logged->end()));
  // Stable, so records with the same CreatedAt keep the order they were appended in: a message and
  // a log entry of the same moment stay message first.
  std::stable_sort(records->begin(), records->end(),
                   [](const TaskMessageRecord& a, const TaskMessageRecord& b) { return a.CreatedAt < b.CreatedAt; });
  // Steps are built from the whole history and only then cut to the range, so the total is the
  // size of the full list: steps 3 to 5 of a task with 10 still report a total of 10.
  auto all = RunbookSteps(*records);
  auto steps = SelectRunbookSteps(all, from, to);
  if (!steps) return Fail(steps.error());
  return Runbook{task->Title, taskId, static_cast<int>(all.size()), std::move(*steps)};
}

// Checks all of the query before the task is read, so a bad format or step number is answered
// without touching the database.
Response apiRunbookExport(Request& req) {
  std::string taskId = req.Query("task_id");
  if (taskId.empty()) return Response::Error("参数错误: task_id 不能为空", ErrorCode::kInvalid);
  std::string format = req.Query("format");
  if (format.empty()) format = std::string(kFormatMarkdown);
  if (format != kFormatMarkdown && format != kFormatScript) {
    return Response::Error("参数错误: format 必须为 markdown 或 script", ErrorCode::kInvalid);
  }
  auto from = stepNumber(req, "from");
  if (!from) return Response::Error(from.error());
  auto to = stepNumber(req, "to");
  if (!to) return Response::Error(to.error());
  auto book = taskRunbook(taskId, *from, *to);
  if (!book) return Response::Error(book.error());

  std::string text;
  // Rendering a script can fail and its error is answered as it is; the Markdown renderer returns
  // plain text and has no error to check.
  if (format == kFormatScript) {
    auto script = RenderRunbookScript(*book);
    if (!script) return Response::Error(script.error());
    text = std::move(*script);
  } else {
    text = RenderRunbookMarkdown(*book);
  }
  // The range answered is taken from the steps chosen, not from the query, so a request without
  // "from" and "to" learns real step numbers instead of zeros. front() and back() need at least
  // one step: an empty selection has to end as an error in taskRunbook.
  return Response::Json({{"text", text},
                         {"format", format},
                         {"file_name", RunbookFileName(book->title, format == kFormatScript ? ".sh" : ".md")},
                         {"from", book->steps.front().number},
                         {"to", book->steps.back().number},
                         {"total", book->total}});
}

// Body: "task_id" (the task to replay into), and either "markdown" (a runbook's text)
// or "source_task_id" (a task whose commands are replayed), with optional "from"/"to".
Response apiRunbookReplayStart(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes, kMaxIdChars},
                             {"markdown", FieldType::String, Required::No, kMaxRunbookChars},
                             {"source_task_id", FieldType::String, Required::No, kMaxIdChars},
                             {"from", FieldType::Int},
                             {"to", FieldType::Int}});
  if (!body) return Response::Error(body.error());
  std::string taskId = GetString(*body, "task_id");
  std::string source = GetString(*body, "source_task_id");
  std::vector<RunbookStep> all;
  // A source task takes precedence: when both fields are sent, the Markdown is ignored.
  if (!source.empty()) {
    // 0 and 0 leave the range open here, because the selection below applies "from" and "to" once
    // for both kinds of source.
    auto book = taskRunbook(source, 0, 0);
    if (!book) return Response::Error(book.error());
    all = std::move(book->steps);
  } else {
    auto parsed = ParseRunbookMarkdown(GetString(*body, "markdown"));
    if (!parsed) return Response::Error(parsed.error());
    all = std::move(*parsed);
  }
  auto steps = SelectRunbookSteps(all, static_cast<int>(GetInt(*body, "from")), static_cast<int>(GetInt(*body, "to")));
  if (!steps) return Response::Error(steps.error());
  // The shell is looked up after the steps are settled, so a faulty runbook or range is reported
  // even when no shell is connected.
  auto bot = GetBotByID(taskId);
  if (!bot || !bot->HasShell()) return Response::Error("请先连接 Shell", ErrorCode::kUnavailable);
  auto state = StartTaskReplay(bot, std::move(*steps));
  if (!state) return Response::Error(state.error());
  return Response::Json({{"replay", ToJson(*state)}});
}

// The task is not looked up here; AnswerTaskReplay reports what is wrong with it. Success is an
// empty object, so a client reads the resulting state from replay/state.
Response apiRunbookReplayAnswer(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes},
                             {"action", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto action = ParseApprovalAction(GetString(*body, "action"));
  if (!action) return Response::Error("action 必须为 approve、reject 或 terminate", ErrorCode::kInvalid);
  if (auto st = AnswerTaskReplay(GetString(*body, "task_id"), *action); !st) return Response::Error(st.error());
  return Response::Json(json::object());
}

Response apiRunbookReplayStop(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  if (auto st = StopTaskReplay(GetString(*body, "task_id")); !st) return Response::Error(st.error());
  return Response::Json(json::object());
}

// A task without a replay state is no error: "replay" is then null, which a client can tell from a
// failed request.
Response apiRunbookReplayState(Request& req) {
  std::string taskId = req.Query("task_id");
  if (taskId.empty()) return Response::Error("参数错误: task_id 不能为空", ErrorCode::kInvalid);
  auto state = TaskReplayState(taskId);
  return Response::Json({{"replay", state ? ToJson(*state) : json(nullptr)}});
}

}  // namespace

// The GET handlers take their input from the query and the POST handlers from a JSON body, so a
// route's method can't be changed here without changing its handler.
void RegisterRunbookRoutes(Router& r) {
  r.Handle("GET", "/api/runbook/export", apiRunbookExport);
  r.Handle("POST", "/api/runbook/replay/start", apiRunbookReplayStart);
  r.Handle("POST", "/api/runbook/replay/answer", apiRunbookReplayAnswer);
  r.Handle("POST", "/api/runbook/replay/stop", apiRunbookReplayStop);
  r.Handle("GET", "/api/runbook/replay/state", apiRunbookReplayState);
}

}  // namespace qmt::http
