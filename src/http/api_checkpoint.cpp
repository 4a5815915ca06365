// Checkpoints of a task's agent steps: the list, what a restore would change, the
// restore itself, and the bounds of the store.
#include "agent/bot_registry.h"
#include "agent/checkpoint.h"
#include "core/config.h"
#include "http/routes.h"
#include "http/router.h"

namespace qmt::http {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRunningText = "任务正在运行，请先停止任务再恢复检查点";

Response apiCheckpointList(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes, kMaxIdChars}});
  if (!body) return Response::Error(body.error());
  auto list = Checkpoints().List(GetString(*body, "task_id"));
  if (!list) return Response::Error(list.error());
  // Made an array up front: a default json value is null, and a task without checkpoints would
  // then answer null instead of [].
  json out = json::array();
  for (const auto& c : *list) out.push_back(ToJson(c));
  return Response::Json(json{{"checkpoints", std::move(out)}});
}

// Unlike the restore, this does not look at whether the task is running, so it also answers during
// a run, and the files may have changed again by the time a restore follows.
Response apiCheckpointPreview(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes, kMaxIdChars},
                             {"checkpoint_id", FieldType::String, Required::Yes, kMaxIdChars}});
  if (!body) return Response::Error(body.error());
  auto changes = Checkpoints().Preview(GetString(*body, "task_id"), GetString(*body, "checkpoint_id"), nullptr);
  if (!changes) return Response::Error(changes.error());
  return Response::Json(json{{"changes", ToJson(*changes)}});
}

// Refuses with kBusy before the store is touched when the task's bot reports a running state. A
// task with no registered bot has no run to wait for and goes straight to the store.
Response apiCheckpointRestore(Request& req) {
  auto body = BindJson(req, {{"task_id", FieldType::String, Required::Yes, kMaxIdChars},
                             {"checkpoint_id", FieldType::String, Required::Yes, kMaxIdChars}});
  if (!body) return Response::Error(body.error());
  const std::string taskId = GetString(*body, "task_id");
  // The files of a running step are not to be pulled from under it.
  if (auto bot = GetBotByID(taskId); bot && bot->ReadRunState().running) {
    return Response::Error(kRunningText, ErrorCode::kBusy);
  }
  auto restored = Checkpoints().Restore(taskId, GetString(*body, "checkpoint_id"), CurrentCheckpointLimits(), nullptr);
  if (!restored) return Response::Error(restored.error());
  return Response::Json(json{{"changes", ToJson(restored->changes)}, {"undo", ToJson(restored->undo)}});
}

// Shared by the read and the save, so both answer with the same three keys.
json settingsJson(const CheckpointConfig& c) {
  return json{{"max_age_days", c.maxAgeDays}, {"max_total_mb", c.maxTotalMb}, {"max_file_mb", c.maxFileMb}};
}

Response apiCheckpointSettings(Request&) {
  json out = settingsJson(GetCheckpointConfig());
  // Counted in bytes, while the bounds beside it are in MB; a client comparing the two has to
  // convert.
  out["used_bytes"] = Checkpoints().TotalBytes();
  return Response::Json(out);
}

Response apiCheckpointSettingsSave(Request& req) {
  auto body = BindJson(req, {{"max_age_days", FieldType::Int, Required::Yes},
                             {"max_total_mb", FieldType::Int, Required::Yes},
                             {"max_file_mb", FieldType::Int, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto field = [&](std::string_view key) {
    long long v = GetInt(*body, key);
    // The range is checked on the long long before the cast, so a huge number cannot wrap into a
    // plausible int. 30 stays 30; 0, -5 and 5000000 all become 0.
    return v < 1 || v > 1'000'000 ? 0 : static_cast<int>(v);
  };
  CheckpointConfig c{field("max_age_days"), field("max_total_mb"), field("max_file_mb")};
  // Any failure to save is answered as kInvalid with its message, and returns before the prune, so
  // nothing is pruned for bounds that were not stored. The prune after a good save is best effort:
  // its result is dropped and the request still succeeds.
  if (auto saved = SaveCheckpointConfig(c); !saved) return Response::Error(saved.error().message(), ErrorCode::kInvalid);
  (void)Checkpoints().Prune(CurrentCheckpointLimits(), "", nullptr);
  // Read back from the configuration rather than echoed from the request.
  return Response::Json(settingsJson(GetCheckpointConfig()));
}

}  // namespace

void RegisterCheckpointRoutes(Router& r) {
  r.Handle("POST", "/api/checkpoint/list", apiCheckpointList);
  r.Handle("POST", "/api/checkpoint/preview", apiCheckpointPreview);
  r.Handle("POST", "/api/checkpoint/restore", apiCheckpointRestore);
  // The settings path is registered twice; the method alone decides between reading and saving.
  r.Handle("GET", "/api/checkpoint/settings", apiCheckpointSettings);
  r.Handle("POST", "/api/checkpoint/settings", apiCheckpointSettingsSave);
}

}  // namespace qmt::http
