// Search across every task: titles and message texts.
#include <algorithm>

#include "core/database.h"
#include "core/records.h"
#include "core/text.h"
#include "http/routes.h"
#include "http/router.h"
#include "http/search_snippet.h"

namespace qmt::http {
namespace {

using ojson = nlohmann::ordered_json;

// Hits of each kind in one answer: a result list to pick from, not an export. Message
// search scans the whole table, so the cap is also what bounds its cost.
constexpr long long kDefaultHits = 50;
constexpr long long kMaxHits = 100;
// A searched text longer than a title can be would not help anyone find anything.
constexpr std::size_t kMaxQueryChars = kMaxTitleChars;

Response fail(const Error& e) { return Response::Error(Error::Wrap("搜索失败: ", e)); }

// POST /api/search {"query", "limit"} → {"messages": [...], "tasks": [...]}. Messages
// come as excerpts around the hit (never the whole content), newest first; tasks by
// their last update.
Response apiSearch(Request& req) {
  auto body = BindJson(req, {{"query", FieldType::String, Required::Yes, kMaxQueryChars},
                             {"limit", FieldType::Int}});
  if (!body) return Response::Error(body.error());
  const std::string query = TrimSpace(GetString(*body, "query"));
  if (query.empty()) return Response::Error("参数错误: query 不能为空", ErrorCode::kInvalid);
  const long long limit = std::clamp(GetInt(*body, "limit", kDefaultHits), 1LL, kMaxHits);

  auto db = CurrentDatabase();
  if (!db) return fail(Error::Unavailable(std::string(kNoDatabase)));
  auto tasks = db->SearchTasks(query, limit);
  if (!tasks) return fail(tasks.error());
  auto messages = db->SearchTaskMessages(query, limit);
  if (!messages) return fail(messages.error());

  ojson taskHits = ojson::array();
  for (const auto& t : *tasks) {
    taskHits.push_back(ojson{{"project_id", t.ProjectID},
                             {"task_id", t.TaskID},
                             {"title", t.Title},
                             {"updated_at", FormatRFC3339(t.UpdatedAt)}});
  }
  ojson messageHits = ojson::array();
  for (const auto& m : *messages) {
    messageHits.push_back(ojson{{"created_at", FormatRFC3339(m.CreatedAt)},
                                {"id", m.ID},
                                {"msg_type", m.MsgType},
                                {"project_id", m.ProjectID},
                                {"snippet", SearchSnippet(m.Content, query)},
                                {"task_id", m.TaskID}});
  }
  return Response::OrderedJson(ojson{{"messages", std::move(messageHits)}, {"tasks", std::move(taskHits)}});
}

}  // namespace

void RegisterSearchRoutes(Router& r) { r.Handle("POST", "/api/search", apiSearch); }

}  // namespace qmt::http
