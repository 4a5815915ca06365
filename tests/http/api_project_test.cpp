// Projects, tasks and the message list through the real server, on SQLite and on a
// real PostgreSQL cluster.
#include <sqlite3.h>

#include "core/records.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

using nlohmann::json;

using ProjectApi = EngineApiTest;

// The steps build on each other: one project gets two tasks, one task is renamed, the other
// deleted, and the listings check what is left. A step added in between can change the expected
// counts and orders.
TEST_P(ProjectApi, ProjectsAndTasksRoundTrip) {
  json created = post("/api/project/save", {{"title", "P1"}, {"description", "d"}, {"requirements", "r"}});
  ASSERT_FALSE(created.contains("error")) << created;
  const std::string pid = created["project_id"];
  EXPECT_EQ(pid.size(), 36u);
  EXPECT_GT(created["id"].get<int>(), 0);
  EXPECT_TRUE(created.contains("created_at") && created.contains("updated_at"));

  // An update with an empty description keeps the stored one.
  json updated = post("/api/project/save", {{"project_id", pid}, {"title", "P1b"}, {"description", ""}});
  // A project_id in the request turns the save into an update, whose answer has no row id, unlike
  // that of a creation.
  EXPECT_EQ(updated["project_id"], pid);
  EXPECT_TRUE(updated.contains("updated_at"));
  EXPECT_FALSE(updated.contains("id"));

  EXPECT_EQ(post("/api/task/save", {{"title", "no project"}})["error"], "项目ID不能为空");
  json t1 = post("/api/task/save", {{"project_id", pid}, {"title", "T1"}})["task"];
  json t2 = post("/api/task/save", {{"project_id", pid}, {"title", "T2"}})["task"];
  ASSERT_EQ(t1["project_id"], pid);
  EXPECT_EQ(t1["config"], json::object());

  json renamed = post("/api/task/save", {{"task_id", t1["task_id"]}, {"title", "T1b"}})["task"];
  // The answer to an update is not the full stored row: id 0 and the year-one created_at stand
  // where a listing would give the stored values.
  EXPECT_EQ(renamed["id"], 0);
  EXPECT_EQ(renamed["title"], "T1b");
  EXPECT_EQ(renamed["created_at"], "0001-01-01T00:00:00Z");

  json projects = post("/api/project/list")["project_list"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["title"], "P1b");
  EXPECT_EQ(projects[0]["description"], "d");
  ASSERT_EQ(projects[0]["tasks"].size(), 2u);
  // T1 was renamed last, yet T2 comes first: tasks inside a project go by creation, while the task
  // list below goes by update.
  EXPECT_EQ(projects[0]["tasks"][0]["title"], "T2");  // newest first

  json tasks = post("/api/task/list")["task_list"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["title"], "T1b");  // most recently updated first

  // An unknown id is not an error, it just affects 0 rows; a missing id is refused as a bad
  // parameter.
  EXPECT_EQ(post("/api/task/delete", {{"task_id", "no-such-task"}})["rows_affected"], 0);
  EXPECT_EQ(post("/api/task/delete", {{"task_id", t2["task_id"]}})["rows_affected"], 1);
  EXPECT_TRUE(post("/api/task/delete", json::object())["error"].get<std::string>().starts_with("参数错误: "));

  // T1 still belongs to the project when it is deleted. An unknown project gives the same empty
  // object, so only the listing shows that something was removed.
  EXPECT_EQ(post("/api/project/delete", {{"project_id", pid}}), json::object());
  EXPECT_EQ(post("/api/project/delete", {{"project_id", "unknown"}}), json::object());
  EXPECT_EQ(post("/api/project/list")["project_list"], json::array());
}

TEST_P(ProjectApi, MessageListPagesBackwardsByHundred) {
  json p = post("/api/project/save", {{"title", "P"}});
  json t = post("/api/task/save", {{"project_id", p["project_id"]}, {"title", "T"}})["task"];
  const std::string tid = t["task_id"];
  // ids[i] is the database id of the message whose content is i + 1. The test relies on these
  // returned ids, not on numbering that starts at 1.
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= 250; ++i) {
    TaskMessageRecord m;
    m.TaskID = tid;
    m.ProjectID = p["project_id"];
    m.MsgType = i % 2 ? "user" : "assistant";
    m.Content = std::to_string(i);
    // Stored directly, because the test is about reading the list, not about how messages come to
    // be written.
    auto stored = db_->InsertTaskMessage(m);
    ASSERT_TRUE(stored) << stored.error().message();
    ids.push_back(stored->ID);
  }
  // first and last are message contents, not ids; before is the id sent as before_id.
  struct Page {
    std::uint64_t before;
    int first, last;
    bool more;
  };
  // before_id 0 asks for the newest page, 151 to 250. The bound is exclusive: ids[150] belongs to
  // message 151, so the next page is 51 to 150, and ids[50] belongs to message 51, which leaves 1
  // to 50 and nothing more.
  const Page pages[] = {{0, 151, 250, true}, {ids[150], 51, 150, true}, {ids[50], 1, 50, false}};
  for (const Page& pg : pages) {
    json r = post("/api/task/message/list", {{"task_id", tid}, {"before_id", pg.before}});
    ASSERT_TRUE(r.contains("message_list")) << r;
    const json& list = r["message_list"];
    ASSERT_EQ(list.size(), static_cast<std::size_t>(pg.last - pg.first + 1));
    // Pages go backwards through the task, but within a page the oldest message comes first.
    EXPECT_EQ(list.front()["content"], std::to_string(pg.first));
    EXPECT_EQ(list.back()["content"], std::to_string(pg.last));
    EXPECT_EQ(r["has_more"], pg.more);
  }
  EXPECT_TRUE(post("/api/task/message/list", {{"before_id", 1}})["error"].get<std::string>().starts_with("参数错误: "));
  EXPECT_TRUE(post("/api/task/message/list", {{"task_id", tid}, {"before_id", -1}})["error"]
                  .get<std::string>()
                  .starts_with("参数错误: "));
}

TEST_P(ProjectApi, StoredTextFieldsHaveCaps) {
  // At the caps, counted in characters (each of these is three bytes in UTF-8).
  std::string title, prose;
  // A cap counted in bytes would already refuse these texts, so the successful saves below prove
  // that characters are counted.
  for (std::size_t i = 0; i < kMaxTitleChars; ++i) title += "题";
  for (std::size_t i = 0; i < kMaxProseChars; ++i) prose += "述";
  json created = post("/api/project/save", {{"title", title}, {"description", prose}, {"requirements", prose}});
  ASSERT_FALSE(created.contains("error")) << created.dump().substr(0, 200);
  const std::string pid = created["project_id"];
  json task = post("/api/task/save", {{"project_id", pid}, {"title", title}});
  ASSERT_TRUE(task.contains("task")) << task.dump().substr(0, 200);

  // Each value is exactly one character over its cap, so a limit that is off by one shows up.
  const std::string longTitle = title + "x", longProse = prose + "x", longId(kMaxIdChars + 1, 'a');
  struct Case {
    const char* path;
    json body;
    const char* field;
    std::size_t cap;
  };
  // Creation and update are both listed, since a save with an id takes another path and must apply
  // the same caps.
  const Case cases[] = {
      {"/api/project/save", {{"title", longTitle}}, "title", kMaxTitleChars},
      {"/api/project/save", {{"title", "t"}, {"description", longProse}}, "description", kMaxProseChars},
      {"/api/project/save", {{"title", "t"}, {"requirements", longProse}}, "requirements", kMaxProseChars},
      {"/api/project/save", {{"project_id", pid}, {"title", longTitle}}, "title", kMaxTitleChars},
      {"/api/project/save", {{"project_id", pid}, {"title", "t"}, {"description", longProse}}, "description",
       kMaxProseChars},
      {"/api/project/save", {{"project_id", longId}, {"title", "t"}}, "project_id", kMaxIdChars},
      {"/api/task/save", {{"project_id", pid}, {"title", longTitle}}, "title", kMaxTitleChars},
      {"/api/task/save", {{"task_id", task["task"]["task_id"]}, {"title", longTitle}}, "title", kMaxTitleChars},
      {"/api/task/save", {{"project_id", longId}, {"title", "t"}}, "project_id", kMaxIdChars},
      {"/api/task/save", {{"task_id", longId}, {"title", "t"}}, "task_id", kMaxIdChars},
  };
  for (const Case& c : cases) {
    // An accepted save has no "error" and reads as an empty text here, so it fails the comparison
    // with its path and field named instead of throwing.
    EXPECT_EQ(post(c.path, c.body).value("error", ""),
              fmt::format("参数错误: Key: '{0}' Error:Field validation for '{0}' failed on the 'max' tag (at most {1} "
                          "characters)",
                          c.field, c.cap))
        << c.path << " " << c.field;
  }
  // Nothing of the refused saves was written.
  json projects = post("/api/project/list")["project_list"];
  // A refused creation that was written would add a second project; a refused update would change
  // the title or description checked next.
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["title"], title);
  EXPECT_EQ(projects[0]["description"], prose);
  ASSERT_EQ(projects[0]["tasks"].size(), 1u);
  EXPECT_EQ(projects[0]["tasks"][0]["title"], title);
}

// Runs each ProjectApi test once per engine. The plain TESTs below are outside this and set up
// their own database state.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectApi, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

TEST(ProjectApiStoredRecords, AMetaNestedTooDeepReadsAsAbsent) {
  // Must come before the database is installed: the database file is opened again below by a path
  // relative to the working directory.
  TempCwd cwd;
  auto db = InstallTestDatabase(Engine::kSqlite, "deep_meta");
  ASSERT_TRUE(db) << db.error().message();
  TaskMessageRecord m;
  m.TaskID = "t1";
  m.ProjectID = "p1";
  m.MsgType = "assistant";
  m.Content = "kept";
  m.AiMeta = AiMeta{};
  m.AiMeta->Role = "assistant";
  ASSERT_TRUE((*db)->InsertTaskMessage(m));
  // A damaged or hostile row, written past the program.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open("data/db/ai.sqlite3", &raw), SQLITE_OK);
  // The brackets are balanced, so the text is well-formed JSON and only its depth of 100,000
  // arrays can make it unreadable.
  const std::string deep = R"({"role":"assistant","tool_calls":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  sqlite3_stmt* st = nullptr;
  // No WHERE is needed, as the table holds only the row inserted above.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE task_message_records SET ai_meta = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, deep.c_str(), static_cast<int>(deep.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  // The statement has to be finalized first; sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(raw);

  TestServer s;
  HttpReply r = PostJson(s.port(), "/api/task/message/list", {{"task_id", "t1"}});
  ASSERT_EQ(r.status, 200);
  json list = r.json()["message_list"];
  // One bad column must not cost the row or the whole list: the message is still returned with its
  // content, and only ai_meta turns null.
  ASSERT_EQ(list.size(), 1u) << r.body.substr(0, 200);
  EXPECT_EQ(list[0]["content"], "kept");
  EXPECT_TRUE(list[0]["ai_meta"].is_null()) << list[0].dump().substr(0, 200);
  // The installed database is shared by the whole process, so it is taken out again for the tests
  // that follow.
  InstallDatabaseForTesting(nullptr);
}

TEST(ProjectApiNoDatabase, RequestsFailInTheEnvelope) {
  // Set explicitly, so the result does not depend on which tests ran before.
  InstallDatabaseForTesting(nullptr);
  TestServer s;
  HttpReply r = PostJson(s.port(), "/api/project/list", json::object());
  // Even without a database the request is answered with status 200, and the failure is told in
  // "error".
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["error"], std::string("获取项目列表失败: ") + std::string(kNoDatabase));
}

}  // namespace
}  // namespace qmt::testing
