/*
 * Lets a running tool call block on a question until the user replies. Ask files the question in a
 * shared table, publishes it and sleeps; Answer, called from another thread, stores the reply in
 * that entry and wakes it. Ask alone removes entries, on an answer or a cancellation, while
 * Pending only looks for unanswered ones.
 */
#include "agent/elicitation.h"

#include "core/records.h"
#include "core/uuid.h"

namespace qmt {

ElicitationDesk& ElicitationDesk::Process() {
  static ElicitationDesk desk;
  return desk;
}

Result<mcp::ElicitAnswer> ElicitationDesk::Ask(const ToolContext& ctx, const std::string& funcName,
                                               const mcp::ElicitRequest& request, CancelToken* withdrawn) {
  const std::string id = NewUUID();
  TaskMessageRecord record;
  record.TaskID = ctx.taskId;
  record.MsgType = std::string(MsgType::kElicitationRequired);
  record.Content = request.message;
  record.SkipPersist = true;  // a question of the moment, like an approval request
  AiMeta meta;
  meta.Role = "tool";
  meta.Model = ctx.model;
  meta.FuncName = funcName;
  meta.ToolCallID = ctx.callId;
  meta.ElicitationID = id;
  meta.Elicitation = {{"schema", request.requestedSchema}, {"defaults", mcp::ElicitDefaults(request.requestedSchema)}};
  record.AiMeta = std::move(meta);
  {
    std::lock_guard lock(mu_);
    open_[id] = Open{ctx.taskId, std::nullopt, record, ++asked_};
  }
  // The entry is already in the table, so a reply that comes at once finds it. The lock is
  // released by now, so the receiver may call back into the desk.
  if (ctx.emit) ctx.emit(record);

  // Takes the mutex before notifying, so a cancellation cannot slip in between the waiter's token
  // check and its sleep and be missed.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    answered_.notify_all();
  };
  CancelCallbackGuard onStop(ctx.token, wake);
  CancelCallbackGuard onWithdrawn(withdrawn, wake);
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = open_.find(id);
    // Checked before the tokens, so an answer already stored wins over a cancellation.
    if (it->second.answer) {
      mcp::ElicitAnswer answer = std::move(*it->second.answer);
      open_.erase(it);
      return answer;
    }
    for (CancelToken* token : {ctx.token, withdrawn}) {
      if (token && token->Cancelled()) {
        open_.erase(it);
        return std::unexpected(*token->Err());
      }
    }
    // All waiters share one condition variable, so a wake-up may be meant for another question;
    // the loop checks again each time.
    answered_.wait(lock);
  }
}

Status ElicitationDesk::Answer(const std::string& taskId, const std::string& id, const std::string& action,
                               const nlohmann::json& content) {
  if (action != "accept" && action != "decline" && action != "cancel") {
    return Fail(Error::Invalid("未知的回答操作: " + action));
  }
  if (action == "accept" && !content.is_object()) return Fail(Error::Invalid("回答内容必须是对象"));
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  // An answered entry stays until Ask wakes, so a second reply is refused here. A wrong task gets
  // the same error as an unknown id.
  if (it == open_.end() || it->second.taskId != taskId || it->second.answer) {
    return Fail(Error::NotFound(std::string(kNoPendingElicitationText)));
  }
  // Content sent with a decline or cancel is dropped for an empty object.
  it->second.answer = mcp::ElicitAnswer{action, action == "accept" ? content : nlohmann::json::object()};
  answered_.notify_all();
  return {};
}

std::optional<TaskMessageRecord> ElicitationDesk::Pending(const std::string& taskId) {
  std::lock_guard lock(mu_);
  const Open* oldest = nullptr;
  for (const auto& [id, open] : open_) {
    // The map is sorted by id, not by age, so the lowest seq is searched for: of 3 and 5, 3 is
    // returned.
    if (open.taskId == taskId && !open.answer && (!oldest || open.seq < oldest->seq)) oldest = &open;
  }
  if (!oldest) return std::nullopt;
  return oldest->record;
}

}  // namespace qmt
