#include "core/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "core/sql_database.h"
#include "support/temp_dir.h"
#ifndef _WIN32
// The PostgreSQL peer is a cluster of the machine's own PostgreSQL programs; the
// Windows build, run under Wine, tests the SQLite store alone.
#include "support/pg_cluster.h"
#define QMT_TEST_POSTGRES 1
#endif

namespace qmt {
namespace {

namespace fs = std::filesystem;
#ifdef QMT_TEST_POSTGRES
using testing::PgCluster;
#endif
using testing::TempDir;

std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "_" + info->name();
}

// A database of the parameter's engine for one test: SQLite in a temp folder, or a
// fresh database in the shared PostgreSQL test cluster. Not migrated until Open.
class DbTest : public ::testing::TestWithParam<DatabaseEngine> {
 protected:
  bool pg() const { return GetParam() == DatabaseEngine::kPostgres; }

  // Runs raw SQL on the test database before the layer opens it (old schemas).
  void RawSql(const std::string& sql) {
#ifdef QMT_TEST_POSTGRES
    if (pg()) {
      auto r = cluster_->Query(pgName_, sql);
      ASSERT_TRUE(r) << r.error().message();
      return;
    }
#endif
    {
      auto db = OpenSqliteDatabase(sqlitePath());
      ASSERT_TRUE(db) << db.error().message();
      auto r = static_cast<SqlDatabase&>(**db).Executor().Exec(sql, {});
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
  }

  // All first-column values of a query on the test database.
  std::vector<std::string> Column(const std::string& sql) {
#ifdef QMT_TEST_POSTGRES
    if (pg()) {
      auto r = cluster_->Query(pgName_, sql);
      EXPECT_TRUE(r) << r.error().message();
      return r ? *r : std::vector<std::string>{};
    }
#endif
    auto rows = static_cast<SqlDatabase&>(*db_).Executor().Query(sql, {});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (auto& r : *rows) out.push_back(SqlToText(r[0]));
    }
    return out;
  }

  void SetUp() override {
#ifdef QMT_TEST_POSTGRES
    if (pg()) {
      auto c = PgCluster::Shared();
      ASSERT_TRUE(c) << c.error().message();
      cluster_ = *c;
      auto name = cluster_->CreateDatabase(testName());
      ASSERT_TRUE(name) << name.error().message();
      pgName_ = *name;
    }
#endif
  }

  // Opens the layer over the test database and migrates it.
  void Open() {
#ifdef QMT_TEST_POSTGRES
    auto db = pg() ? OpenPostgresDatabase(cluster_->Params(pgName_)) : OpenSqliteDatabase(sqlitePath());
#else
    auto db = OpenSqliteDatabase(sqlitePath());
#endif
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto m = db_->AutoMigrate();
    ASSERT_TRUE(m) << m.error().message();
  }

  std::string sqlitePath() const { return (dir_.path() / "db" / "test.sqlite3").string(); }

  ProjectRecord MakeProject(const std::string& id, const std::string& title = "P") {
    ProjectRecord p;
    p.ProjectID = id;
    p.Title = title;
    auto r = db_->CreateProject(p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(p);
  }
  TaskRecord MakeTask(const std::string& id, const std::string& project) {
    TaskRecord t;
    t.TaskID = id;
    t.ProjectID = project;
    t.Title = "task " + id;
    auto r = db_->CreateTask(t);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(t);
  }
  // Messages need their task where the foreign keys are enforced (PostgreSQL).
  void EnsureTask(const std::string& task) {
    if (!known_.insert(task).second || db_->GetTask(task)) return;
    if (!db_->GetProject("p1")) MakeProject("p1");
    MakeTask(task, "p1");
  }
  TaskMessageRecord AddMessage(const std::string& task, const std::string& content, bool newContext = false,
                               std::string_view kind = MsgType::kUser) {
    EnsureTask(task);
    TaskMessageRecord m;
    m.TaskID = task;
    m.ProjectID = "p1";
    m.ShellType = "ssh";
    m.ShellName = "box";
    m.MsgType = std::string(kind);
    m.Content = content;
    m.IsNewContext = newContext;
    auto r = db_->InsertTaskMessage(m);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(m);
  }

  TempDir dir_;
#ifdef QMT_TEST_POSTGRES
  PgCluster* cluster_ = nullptr;
  std::string pgName_;
#endif
  std::shared_ptr<Database> db_;
  std::set<std::string> known_;  // tasks EnsureTask has seen
};

std::string engineName(const ::testing::TestParamInfo<DatabaseEngine>& info) {
  return info.param == DatabaseEngine::kSqlite ? "Sqlite" : "Postgres";
}

TEST_P(DbTest, ProjectsAndTasks) {
  Open();
  // Texts that would change a pasted statement are stored as plain values.
  const std::string evil = "x'); DROP TABLE project_records; -- \"? $1 项目";
  ProjectRecord a = MakeProject("p-a", evil);
  EXPECT_GT(a.ID, 0u);
  EXPECT_NE(a.CreatedAt, kZeroTime);
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  ProjectRecord b = MakeProject("p-b");

  auto got = db_->GetProject("p-a");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Title, evil);
  EXPECT_EQ(got->CreatedAt, a.CreatedAt);  // microseconds survive the round trip
  EXPECT_TRUE(got->Config.is_object());
  auto missing = db_->GetProject("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));

  // A duplicate public id is refused by the unique index.
  ProjectRecord dup;
  dup.ProjectID = "p-a";
  dup.Title = "dup";
  EXPECT_FALSE(db_->CreateProject(dup));

  // Empty fields of an update leave the stored text unchanged.
  auto upd = db_->UpdateProject("p-a", ProjectUpdate{.Title = "", .Description = "", .Requirements = "be brief"});
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->RowsAffected, 1);
  got = db_->GetProject("p-a");
  EXPECT_EQ(got->Title, evil);
  EXPECT_EQ(got->Requirements, "be brief");
  EXPECT_EQ(got->UpdatedAt, upd->UpdatedAt);
  EXPECT_EQ(db_->UpdateProject("unknown", ProjectUpdate{.Title = "t"})->RowsAffected, 0);

  TaskRecord t1 = MakeTask("t1", "p-a");
  TaskRecord t2 = MakeTask("t2", "p-a");
  TaskRecord t3 = MakeTask("t3", "p-b");
  auto projects = db_->ListProjects(true);
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].ProjectID, "p-b");  // newest first
  ASSERT_EQ((*projects)[1].Tasks.size(), 2u);
  EXPECT_EQ((*projects)[1].Tasks[0].TaskID, "t2");
  EXPECT_EQ((*projects)[0].Tasks.size(), 1u);
  EXPECT_TRUE(db_->ListProjects(false)->at(1).Tasks.empty());

  // Updating t1 makes it the most recent task.
  auto tu = db_->UpdateTask("t1", TaskUpdate{.ProjectID = "", .Title = "renamed"});
  ASSERT_TRUE(tu);
  EXPECT_EQ(tu->RowsAffected, 1);
  auto recent = db_->ListRecentTasks(2);
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].TaskID, "t1");
  EXPECT_EQ((*recent)[0].Title, "renamed");
  EXPECT_EQ((*recent)[0].ProjectID, "p-a");
  EXPECT_EQ((*recent)[1].TaskID, "t3");

  EXPECT_EQ(*db_->DeleteTask("no-such-task"), 0);
  EXPECT_EQ(*db_->DeleteTask("t2"), 1);
  EXPECT_TRUE(db_->GetTask("t2").error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(db_->ListProjectTasks("p-a")->size(), 1u);
  EXPECT_EQ(*db_->DeleteProject("p-b"), 1);
  EXPECT_EQ(*db_->DeleteProject("p-b"), 0);
}

TEST_P(DbTest, SearchTakesTheNeedleLiterallyAndSeesOnlyLiveTasks) {
  Open();
  const uint64_t nginx = AddMessage("t1", "Install NGINX now").ID;
  const uint64_t percent = AddMessage("t1", "rate: 100% sure", false, MsgType::kResult).ID;
  const uint64_t underscore = AddMessage("t1", "wrote file_name.txt", false, MsgType::kCommandResult).ID;
  const uint64_t bang = AddMessage("t1", "warning!: watch out").ID;
  MakeTask("t2", "p1");
  ASSERT_TRUE(db_->UpdateTask("t2", TaskUpdate{.ProjectID = "", .Title = "100% done_now"}));
  ASSERT_TRUE(db_->UpdateTask("t1", TaskUpdate{.ProjectID = "", .Title = "Deploy the Web server"}));
  // A task of a project deleted afterwards: its rows stay on SQLite but are not found.
  MakeProject("p2");
  MakeTask("t3", "p2");
  ASSERT_TRUE(db_->UpdateTask("t3", TaskUpdate{.ProjectID = "", .Title = "web notes"}));
  TaskMessageRecord gone;
  gone.TaskID = "t3";
  gone.ProjectID = "p2";
  gone.MsgType = std::string(MsgType::kUser);
  gone.Content = "nginx elsewhere";
  ASSERT_TRUE(db_->InsertTaskMessage(gone));
  ASSERT_EQ(*db_->DeleteProject("p2"), 1);

  struct Case {
    std::string needle;
    std::vector<std::string> tasks;
    std::vector<uint64_t> messages;
  };
  const std::vector<Case> cases = {
      {"nginx", {}, {nginx}},                  // any letter case; the deleted project's message is not found
      {"WEB", {"t1"}, {}},                     // the deleted project's task neither
      {"100%", {"t2"}, {percent}},             // "%" is a percent sign, not "anything"
      {"%", {"t2"}, {percent}},
      {"_", {"t2"}, {underscore}},             // "_" is an underscore, not "any character"
      {"!:", {}, {bang}},                      // the escape character itself
      {"x'); DROP TABLE task_records; --", {}, {}},
  };
  for (const auto& c : cases) {
    auto tasks = db_->SearchTasks(c.needle, 10);
    ASSERT_TRUE(tasks) << c.needle << ": " << tasks.error().message();
    std::vector<std::string> taskIDs;
    for (const auto& t : *tasks) taskIDs.push_back(t.TaskID);
    EXPECT_EQ(taskIDs, c.tasks) << c.needle;
    auto messages = db_->SearchTaskMessages(c.needle, 10);
    ASSERT_TRUE(messages) << c.needle << ": " << messages.error().message();
    std::vector<uint64_t> ids;
    for (const auto& m : *messages) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.messages) << c.needle;
  }

  // Newest first, at most `limit`; tasks by their last update.
  auto two = db_->SearchTaskMessages("t", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ID, bang);
  EXPECT_EQ((*two)[0].Content, "warning!: watch out");
  EXPECT_EQ((*two)[1].ID, underscore);
  auto both = db_->SearchTasks("e", 10);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].TaskID, "t1");
  EXPECT_EQ((*both)[1].TaskID, "t2");
  EXPECT_EQ(db_->ListTaskMessages("t1")->size(), 4u);  // searching changed nothing
}

TEST_P(DbTest, DeletingCascadesOnlyWherePostgresEnforcesIt) {
  Open();
  MakeProject("p1");
  MakeTask("t1", "p1");
  AddMessage("t1", "hello");
  ASSERT_EQ(*db_->DeleteProject("p1"), 1);
  size_t wantLeft = pg() ? 0 : 1;
  EXPECT_EQ(db_->ListProjectTasks("p1")->size(), wantLeft);
  EXPECT_EQ(db_->ListTaskMessages("t1")->size(), wantLeft);
  if (pg()) {
    // The foreign key refuses a task of a project that does not exist.
    TaskRecord orphan;
    orphan.TaskID = "t9";
    orphan.ProjectID = "missing";
    EXPECT_FALSE(db_->CreateTask(orphan));
  }
}

TEST_P(DbTest, MessagePagesRunBackwardsByID) {
  Open();
  std::vector<uint64_t> ids;
  for (int i = 1; i <= 250; ++i) ids.push_back(AddMessage("t1", std::to_string(i)).ID);
  AddMessage("other", "not mine");
  // The list endpoint asks for 101 rows to learn whether more exist.
  auto page = db_->ListTaskMessagesBefore("t1", 0, 101);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 101u);
  EXPECT_EQ(page->front().Content, "250");
  EXPECT_EQ((*page)[99].Content, "151");
  page = db_->ListTaskMessagesBefore("t1", ids[150], 101);  // before message 151
  ASSERT_EQ(page->size(), 101u);
  EXPECT_EQ(page->front().Content, "150");
  page = db_->ListTaskMessagesBefore("t1", ids[50], 101);
  ASSERT_EQ(page->size(), 50u);
  EXPECT_EQ(page->back().Content, "1");
  auto all = db_->ListTaskMessages("t1");
  ASSERT_EQ(all->size(), 250u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](auto& x, auto& y) { return x.ID < y.ID; }));
}

TEST_P(DbTest, MessageFieldsAndAiMetaRoundTrip) {
  Open();
  TaskMessageRecord plain = AddMessage("t1", "no meta");
  TaskMessageRecord m;
  m.TaskID = "t1";
  m.ProjectID = "p1";
  m.ShellType = "powershell";
  m.ShellName = "本机";
  m.MsgType = std::string(MsgType::kAssistant);
  m.Content = std::string("line1\nline2 'quoted' \"dq\" ") + "\xe2\x9c\x93";
  m.Done = true;
  AiMeta meta;
  meta.Role = "assistant";
  meta.Model = "qwen3";
  meta.Thinking = "think";
  meta.ToolCalls.push_back(nlohmann::ordered_json::parse(
      R"({"id":"c1","type":"function","function":{"index":0,"name":"run_command","arguments":{"command":"dir"}}})"));
  meta.EvalCount = 42;
  meta.Images = {"aGVsbG8="};
  meta.ImageMimes = {"image/png"};
  m.AiMeta = meta;
  auto stored = db_->InsertTaskMessage(m);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_GT(stored->ID, plain.ID);

  auto all = db_->ListTaskMessages("t1");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].AiMeta.has_value());  // absent reads back as null
  EXPECT_EQ(ToJson((*all)[0])["ai_meta"], nullptr);
  const TaskMessageRecord& back = (*all)[1];
  EXPECT_EQ(back.Content, m.Content);
  EXPECT_EQ(back.ShellName, "本机");
  EXPECT_EQ(back.CreatedAt, stored->CreatedAt);
  EXPECT_FALSE(back.Done);  // not stored
  ASSERT_TRUE(back.AiMeta);
  EXPECT_EQ(*back.AiMeta, meta);
}

TEST_P(DbTest, ContextWindowStartsAtTheLatestNewContextMessage) {
  Open();
  EXPECT_EQ(*db_->LatestNewContextID("t1"), 0u);
  EXPECT_TRUE(db_->ListContextMessages("t1", 100)->empty());

  std::vector<uint64_t> ids;
  for (int i = 1; i <= 130; ++i) ids.push_back(AddMessage("t1", std::to_string(i)).ID);
  AddMessage("t2", "other task", true);  // another task's boundary must not count
  // No boundary: the newest 100 of the task, ascending.
  auto w = db_->ListContextMessages("t1", 100);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->size(), 100u);
  EXPECT_EQ(w->front().Content, "31");
  EXPECT_EQ(w->back().Content, "130");

  // A clean-context input opens a new window that includes itself.
  uint64_t b1 = AddMessage("t1", "fresh", true).ID;
  for (int i = 0; i < 3; ++i) AddMessage("t1", "after");
  uint64_t b2 = AddMessage("t1", "fresher", true).ID;
  AddMessage("t1", "last", false, MsgType::kResult);
  EXPECT_GT(b2, b1);
  EXPECT_EQ(*db_->LatestNewContextID("t1"), b2);
  w = db_->ListContextMessages("t1", 100);
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ(w->front().Content, "fresher");
  EXPECT_TRUE(w->front().IsNewContext);
  EXPECT_EQ(w->back().Content, "last");
  EXPECT_EQ(db_->ListContextMessages("t1", 1)->front().Content, "last");
}

// Runs every statement on the real engine except the boundary look-up of the context
// window, which fails as a broken connection or a locked table would make it fail.
class BoundaryFailingExecutor final : public SqlExecutor {
 public:
  explicit BoundaryFailingExecutor(SqlExecutor& real) : real_(real) {}
  DatabaseEngine Engine() const override { return real_.Engine(); }
  Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) override {
    if (sql == kLatestNewContextSql) return Fail("database is locked");
    return real_.Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, std::span<const SqlValue> params) override {
    return real_.Exec(sql, params);
  }

 private:
  SqlExecutor& real_;
};

TEST_P(DbTest, AFailedBoundaryLookUpStillGivesTheNewestWindow) {
  Open();
  for (int i = 1; i <= 5; ++i) AddMessage("t1", std::to_string(i));
  AddMessage("t1", "fresh", true);
  AddMessage("t1", "last");
  SqlDatabase failing(std::make_unique<BoundaryFailingExecutor>(static_cast<SqlDatabase&>(*db_).Executor()));
  ASSERT_FALSE(failing.LatestNewContextID("t1"));
  // The boundary counts as 0: the newest records of the task, not an empty context.
  auto w = failing.ListContextMessages("t1", 3);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->size(), 3u);
  EXPECT_EQ(w->front().Content, "5");
  EXPECT_EQ(w->back().Content, "last");
}

TEST_P(DbTest, Attachments) {
  Open();
  auto add = [&](const std::string& id, const std::string& task, uint64_t msg = 0) {
    ChatAttachment a{id, task, msg, id + ".png", "image/png", 12, "/data/uploads/task/" + task + "/" + id, "image"};
    auto r = db_->InsertChatAttachment(a);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_NE(r->CreatedAt, kZeroTime);
    return *r;
  };
  add("a1", "t1");
  add("a2", "t1");
  add("a3", "t1");
  add("b1", "t2", 77);

  auto a = db_->GetChatAttachment("a2");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->StoragePath, "/data/uploads/task/t1/a2");
  EXPECT_EQ(a->Size, 12);
  EXPECT_TRUE(db_->GetChatAttachment("zz").error().Is(ErrorCode::kNotFound));

  // By ids: only rows of the task; a duplicate id yields one row.
  auto byIDs = db_->GetChatAttachmentsByIDs("t1", {"a1", "a3", "b1", "a1"});
  ASSERT_TRUE(byIDs) << byIDs.error().message();
  std::set<std::string> got;
  for (auto& x : *byIDs) got.insert(x.ID);
  EXPECT_EQ(got, (std::set<std::string>{"a1", "a3"}));
  EXPECT_TRUE(db_->GetChatAttachmentsByIDs("t1", {})->empty());

  auto orphans = db_->ListOrphanAttachments("t1");
  ASSERT_EQ(orphans->size(), 3u);
  EXPECT_EQ((*orphans)[0].ID, "a1");  // oldest first
  EXPECT_EQ((*orphans)[2].ID, "a3");

  EXPECT_EQ(*db_->LinkAttachmentsToMessage(5, {"a1", "a3", "unknown"}), 2);
  EXPECT_EQ(*db_->LinkAttachmentsToMessage(5, {"unknown"}), 0);
  EXPECT_EQ(*db_->CountAttachmentsForMessage(5), 2);
  EXPECT_EQ(*db_->CountAttachmentsForMessage(6), 0);
  EXPECT_EQ(db_->ListOrphanAttachments("t1")->size(), 1u);
  auto byMsg = db_->ListAttachmentsByMessageIDs({5, 77});
  ASSERT_EQ(byMsg->size(), 3u);
  EXPECT_EQ((*byMsg)[0].ID, "a1");
  EXPECT_EQ(db_->ListTaskAttachments("t1")->size(), 3u);
  EXPECT_TRUE(db_->ListTaskAttachments("")->empty());
}

TEST_P(DbTest, ParallelWritersGetDistinctIDs) {
  Open();
  constexpr int kThreads = 8, kEach = 25;
  EnsureTask("t1");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TaskMessageRecord m;
        m.TaskID = "t1";
        m.ProjectID = "p1";
        m.ShellType = "cmd";
        m.ShellName = "local";
        m.Content = std::to_string(t * 100 + i);
        auto r = db_->InsertTaskMessage(m);
        EXPECT_TRUE(r) << r.error().message();
        (void)db_->ListContextMessages("t1", 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = db_->ListTaskMessages("t1");
  ASSERT_TRUE(all);
  std::set<uint64_t> ids;
  for (auto& m : *all) ids.insert(m.ID);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// Every write is seen by the next read of any thread, while other threads read and
// write at the same time (reads and writes may run on different connections, and a
// kept statement must not keep an old snapshot).
TEST_P(DbTest, ReadsSeeEachCommittedWriteWhileOthersReadAndWrite) {
  Open();
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        MakeProject(id, "before");
        auto got = db_->GetProject(id);
        ASSERT_TRUE(got) << id << ": " << got.error().message();
        auto u = db_->UpdateProject(id, ProjectUpdate{"after", "", ""});
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(u->RowsAffected, 1);
        got = db_->GetProject(id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Title, "after") << id;
        auto list = db_->ListProjects(false);
        ASSERT_TRUE(list) << list.error().message();
        EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const ProjectRecord& p) { return p.ProjectID == id; }))
            << id;
        ASSERT_TRUE(db_->DeleteProject(id));
        EXPECT_FALSE(db_->GetProject(id)) << id;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = db_->ListProjects(false);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_P(DbTest, FreshMigrationCreatesTablesIndexesAndForeignKeys) {
  Open();
  ASSERT_TRUE(db_->AutoMigrate());  // a second run changes nothing and succeeds
  std::vector<std::string> tables =
      pg() ? Column("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1")
           : Column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY 1");
  EXPECT_EQ(tables, (std::vector<std::string>{"chat_attachments", "project_records", "task_message_records",
                                              "task_records"}));
  std::vector<std::string> indexes =
      pg() ? Column("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx_%'")
           : Column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
  std::set<std::string> have(indexes.begin(), indexes.end());
  for (const char* want :
       {"idx_project_records_project_id", "idx_task_records_task_id", "idx_task_records_project_id",
        "idx_task_message_records_task_id", "idx_task_message_records_project_id",
        "idx_task_message_records_is_new_context", "idx_task_message_records_created_at",
        "idx_chat_attachments_task_id", "idx_chat_attachments_message_id"}) {
    EXPECT_TRUE(have.contains(want)) << want;
  }
  if (pg()) {
    EXPECT_EQ(Column("SELECT conname || ':' || conrelid::regclass || ':' || confdeltype::text FROM pg_constraint WHERE "
                     "contype = 'f' ORDER BY 1"),
              (std::vector<std::string>{"fk_project_records_tasks:task_records:c",
                                        "fk_task_records_messages:task_message_records:c"}));
    EXPECT_EQ(Column("SELECT col_description('project_records'::regclass, 2)"),
              std::vector<std::string>{"唯一项目ID"});
  } else {
    EXPECT_EQ(Column("SELECT \"table\" || ':' || on_delete FROM pragma_foreign_key_list('task_records')"),
              std::vector<std::string>{"project_records:CASCADE"});
    EXPECT_EQ(Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
}

TEST_P(DbTest, MigrationAddsMissingColumnAndIndexWithoutLosingRows) {
  // Tables of an older version: project_records lacks "requirements" and the unique
  // index; task_message_records lacks "is_new_context" and its indexes; no foreign keys.
  std::string ts = pg() ? "timestamptz" : "datetime";
  std::string id = pg() ? "bigserial PRIMARY KEY" : "integer PRIMARY KEY AUTOINCREMENT";
  RawSql("CREATE TABLE project_records (id " + id +
         ", project_id varchar(64) NOT NULL, config text, title varchar(255) NOT NULL, description text, "
         "created_at " + ts + ", updated_at " + ts + ")");
  RawSql("INSERT INTO project_records (project_id, config, title, description, created_at, updated_at) VALUES "
         "('old-p', '{}', 'Old project', 'kept', '2023-01-02 03:04:05.123456+08:00', "
         "'2023-01-02 03:04:05.123456+08:00')");
  RawSql("CREATE TABLE task_records (id " + id +
         ", task_id varchar(64) NOT NULL, project_id varchar(64) NOT NULL, config text, title varchar(255), "
         "created_at " + ts + ", updated_at " + ts + ")");
  RawSql("INSERT INTO task_records (task_id, project_id, title) VALUES ('old-t', 'old-p', 'Old task')");
  RawSql("CREATE TABLE task_message_records (id " + id +
         ", task_id varchar(64) NOT NULL, project_id varchar(64) NOT NULL, shell_type varchar(64) NOT NULL, "
         "shell_name varchar(64) NOT NULL, msg_type varchar(32), content text, ai_meta text, created_at " + ts + ")");
  RawSql("INSERT INTO task_message_records (task_id, project_id, shell_type, shell_name, msg_type, content) "
         "VALUES ('old-t', 'old-p', 'cmd', 'local', 'user', 'old message')");
  Open();

  auto p = db_->GetProject("old-p");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Title, "Old project");
  EXPECT_EQ(p->Description, "kept");
  EXPECT_EQ(p->Requirements, "");  // the added NOT NULL column reads as empty
  EXPECT_EQ(FormatRFC3339(p->CreatedAt), FormatRFC3339(*ParseTimestamp("2023-01-02T03:04:05.123456+08:00")));
  auto msgs = db_->ListTaskMessages("old-t");
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Content, "old message");
  EXPECT_FALSE((*msgs)[0].IsNewContext);

  std::vector<std::string> indexes =
      pg() ? Column("SELECT indexname FROM pg_indexes WHERE schemaname = 'public'")
           : Column("SELECT name FROM sqlite_master WHERE type = 'index'");
  std::set<std::string> have(indexes.begin(), indexes.end());
  EXPECT_TRUE(have.contains("idx_project_records_project_id"));
  EXPECT_TRUE(have.contains("idx_task_message_records_is_new_context"));
  // The added columns work for new rows.
  uint64_t fresh = AddMessage("old-t", "new", true).ID;
  EXPECT_EQ(*db_->LatestNewContextID("old-t"), fresh);
  ASSERT_TRUE(db_->UpdateProject("old-p", ProjectUpdate{.Requirements = "now set"}));
  EXPECT_EQ(db_->GetProject("old-p")->Requirements, "now set");

  if (pg()) {
    // The foreign keys are added to the old tables and enforced from then on.
    EXPECT_EQ(Column("SELECT conname FROM pg_constraint WHERE contype = 'f' ORDER BY 1"),
              (std::vector<std::string>{"fk_project_records_tasks", "fk_task_records_messages"}));
    ASSERT_EQ(*db_->DeleteProject("old-p"), 1);
    EXPECT_TRUE(db_->ListTaskMessages("old-t")->empty());
  }
}

TEST_P(DbTest, WindowAndPageQueriesUseIndexes) {
  Open();
  auto literal = [](std::string sql, std::vector<std::string> values) {
    for (const auto& v : values) sql.replace(sql.find('?'), 1, v);
    return sql;
  };
  std::string pageSql = "SELECT id FROM task_message_records WHERE task_id = ? AND id < ? ORDER BY id DESC LIMIT ?";
  std::vector<std::string> plans;
  if (pg()) {
    // A big task among others, with statistics, so the planner sees real sizes.
    // Bulk rows of tasks that do not exist: foreign-key triggers off for this session.
    ASSERT_NO_FATAL_FAILURE(RawSql(
        "SET session_replication_role = replica; INSERT INTO task_message_records (task_id, project_id, shell_type, shell_name, msg_type, content, "
        "is_new_context, created_at) SELECT CASE WHEN g % 10 = 0 THEN 'other' || (g % 97) ELSE 'big' END, 'p', "
        "'cmd', 'local', 'user', 'm' || g, g % 5000 = 1, now() FROM generate_series(1, 110000) g"));
    ASSERT_NO_FATAL_FAILURE(RawSql("ANALYZE task_message_records"));
    for (const auto& sql : {literal(std::string(kLatestNewContextSql), {"'big'", "true"}),
                            literal(std::string(kContextWindowSql), {"'big'", "100001", "100"}),
                            literal(pageSql, {"'big'", "50000", "101"})}) {
      auto plan = Column("EXPLAIN " + sql);
      std::string text;
      for (auto& l : plan) text += l + "\n";
      EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << sql << "\n" << text;
      EXPECT_EQ(text.find("Sort"), std::string::npos) << sql << "\n" << text;
      EXPECT_NE(text.find("Index"), std::string::npos) << sql << "\n" << text;
    }
  } else {
    for (const auto& sql : {literal(std::string(kLatestNewContextSql), {"'big'", "1"}),
                            literal(std::string(kContextWindowSql), {"'big'", "1", "100"}),
                            literal(pageSql, {"'big'", "50000", "101"})}) {
      auto rows = static_cast<SqlDatabase&>(*db_).Executor().Query("EXPLAIN QUERY PLAN " + sql, {});
      ASSERT_TRUE(rows) << rows.error().message();
      std::string text;
      for (auto& r : *rows) text += SqlToText(r.back()) + "\n";
      // "SEARCH ... USING [COVERING] INDEX" and no temporary sort or full scan.
      EXPECT_NE(text.find("USING"), std::string::npos) << sql << "\n" << text;
      EXPECT_EQ(text.find("SCAN"), std::string::npos) << sql << "\n" << text;
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << text;
    }
  }
}

#ifdef QMT_TEST_POSTGRES
INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::Values(DatabaseEngine::kSqlite, DatabaseEngine::kPostgres),
                         engineName);
#else
INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::Values(DatabaseEngine::kSqlite), engineName);
#endif

// Runs a test body inside a fresh working directory, restoring the old one.
class InWorkDir {
 public:
  InWorkDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InWorkDir() { fs::current_path(old_); }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path old_;
};

struct HandleReset {
  ~HandleReset() { CloseDatabase(); }
};

TEST(InitDatabase, DefaultSqliteInAnEmptyFolderAndOnlyExactPostgresqlSelectsPostgres) {
  InWorkDir wd;
  HandleReset reset;
  // "PostgreSQL" in another case is not "postgresql": SQLite at the default path.
  for (const char* type : {"sqlite3", "", "PostgreSQL"}) {
    SCOPED_TRACE(type);
    // The last round's database is closed first: Windows removes no file that is open.
    CloseDatabase();
    fs::remove_all(wd.path() / "data");
    ASSERT_TRUE(InitDatabase(DatabaseSettings{.DbType = type}));
    auto db = CurrentDatabase();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Engine(), DatabaseEngine::kSqlite);
    EXPECT_TRUE(fs::exists(wd.path() / "data/db/ai.sqlite3"));
    EXPECT_TRUE(db->ListProjects(false));
  }
}

TEST(InitDatabase, ReplacingTheHandleKeepsInFlightUsersWorking) {
  TempDir dir;
  HandleReset reset;
  ASSERT_TRUE(InitDatabase(DatabaseSettings{.SqlitePath = (dir.path() / "one.sqlite3").string()}));
  std::shared_ptr<Database> inFlight = CurrentDatabase();
  ProjectRecord p;
  p.ProjectID = "kept";
  ASSERT_TRUE(inFlight->CreateProject(p));
  ASSERT_TRUE(InitDatabase(DatabaseSettings{.SqlitePath = (dir.path() / "two.sqlite3").string()}));
  EXPECT_NE(CurrentDatabase(), inFlight);
  EXPECT_TRUE(inFlight->GetProject("kept"));          // the old one still answers
  EXPECT_FALSE(CurrentDatabase()->GetProject("kept"));  // the new one is another file
}

// The start's open runs on a thread of its own: a caller that asks for the handle while
// it runs waits for it rather than being told no database is open; closing waits for
// the open to end, so it never installs a database after the close.
TEST(InitDatabase, ACallerDuringTheBackgroundOpenWaitsForItsHandle) {
  TempDir dir;
  HandleReset reset;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string path = (dir.path() / "late.sqlite3").string();
  OpenDatabaseInBackground([released, path] {
    released.wait();
    return DatabaseSettings{.SqlitePath = path};
  });
  auto early = std::async(std::launch::async, [] { return CurrentDatabase(); });
  release.set_value();
  std::shared_ptr<Database> db = early.get();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->ListProjects(false));

  std::promise<void> again;
  std::shared_future<void> goAgain = again.get_future().share();
  OpenDatabaseInBackground([goAgain, path] {
    goAgain.wait();
    return DatabaseSettings{.SqlitePath = path};
  });
  auto closing = std::async(std::launch::async, [] { CloseDatabase(); });
  again.set_value();
  closing.get();
  EXPECT_EQ(CurrentDatabase(), nullptr);
}

// Statements that read and statements that change the database through the query
// entry point, on a file database and on a private in-memory one.
TEST(SqliteExecutor, QueriesThatWriteAndInMemoryDatabases) {
  TempDir dir;
  for (std::string path : {(dir.path() / "q.sqlite3").string(), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto db = OpenSqliteDatabase(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->AutoMigrate());
    auto& exec = static_cast<SqlDatabase&>(**db).Executor();
    // A statement that starts like a query but writes runs where writes run.
    std::vector<SqlValue> params{std::string("w1")};
    auto w = exec.Query(
        "WITH v(x) AS (SELECT ?) INSERT INTO project_records (project_id, title, requirements, config) "
        "SELECT x, 't', 'r', '{}' FROM v RETURNING id",
        params);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_EQ(w->size(), 1u);
    ProjectRecord p;
    p.ProjectID = "p2";
    ASSERT_TRUE((*db)->CreateProject(p));
    auto list = (*db)->ListProjects(true);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    // A failed statement leaves the next use of the same text working.
    std::vector<SqlValue> none;
    EXPECT_FALSE(exec.Query("SELECT no_such_column FROM project_records", none));
    EXPECT_FALSE(exec.Query("SELECT no_such_column FROM project_records", none));
    auto n = exec.Query("SELECT count(*) FROM project_records WHERE project_id = ?", params);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(SqlToText(n->at(0)[0]), "1");
    params[0] = std::string("p2");
    n = exec.Query("SELECT count(*) FROM project_records WHERE project_id = ?", params);
    ASSERT_TRUE(n);
    EXPECT_EQ(SqlToText(n->at(0)[0]), "1");
  }
}

TEST(InitDatabase, FailuresArePrintedAndLeaveNoHandle) {
  TempDir dir;
  HandleReset reset;
  // A directory that cannot be created (a file is in the way).
  std::ofstream(dir.path() / "blocker") << "x";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(InitDatabase(DatabaseSettings{.SqlitePath = (dir.path() / "blocker/db/ai.sqlite3").string()}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\033[31m"), std::string::npos) << out;
  EXPECT_NE(out.find("blocker"), std::string::npos) << out;
  EXPECT_FALSE(CurrentDatabase());

  // A migration that cannot complete (duplicate project ids block the unique index)
  // is reported as a failure, not as an open database.
  std::string path = (dir.path() / "dups.sqlite3").string();
  {
    auto db = OpenSqliteDatabase(path);
    ASSERT_TRUE(db);
    auto& exec = static_cast<SqlDatabase&>(**db).Executor();
    ASSERT_TRUE(exec.Exec("CREATE TABLE project_records (id integer PRIMARY KEY AUTOINCREMENT, project_id text)", {}));
    ASSERT_TRUE(exec.Exec("INSERT INTO project_records (project_id) VALUES ('same'), ('same')", {}));
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(InitDatabase(DatabaseSettings{.SqlitePath = path}));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("数据库迁移失败: "), std::string::npos) << out;
  EXPECT_NE(out.find("idx_project_records_project_id"), std::string::npos) << out;
  EXPECT_FALSE(CurrentDatabase());
  {
    // Nothing was dropped: both rows are still there.
    auto db = OpenSqliteDatabase(path);
    auto rows = static_cast<SqlDatabase&>(**db).Executor().Query("SELECT count(*) FROM project_records", {});
    EXPECT_EQ(SqlToText(rows->at(0)[0]), "2");
  }
}

#ifdef QMT_TEST_POSTGRES
TEST(InitDatabase, PostgresWithAPasswordOfSpacesAndQuotes) {
  auto cluster = PgCluster::Shared();
  ASSERT_TRUE(cluster) << cluster.error().message();
  PgCluster& c = **cluster;
  auto name = c.CreateDatabase("init");
  ASSERT_TRUE(name) << name.error().message();
  HandleReset reset;
  DatabaseSettings s{.DbType = "postgresql",
                     .PgHost = c.Host(),
                     .PgPort = c.Port(),
                     .PgUser = c.User(),
                     .PgPassword = c.Password(),
                     .PgDatabase = *name};
  ASSERT_NE(c.Password().find(' '), std::string::npos);  // the case pasted connection texts break on
  ASSERT_TRUE(InitDatabase(s));
  auto db = CurrentDatabase();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Engine(), DatabaseEngine::kPostgres);
  auto version = PostgresServerVersion(*db);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->rfind("PostgreSQL 15", 0), 0u) << *version;
  auto tz = c.Query(*name, "SELECT 1");  // the harness itself works
  ASSERT_TRUE(tz);
  auto zone = static_cast<SqlDatabase&>(*db).Executor().Query("SHOW TimeZone", {});
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(SqlToText(zone->at(0)[0]), "Asia/Shanghai");
  auto ssl = static_cast<SqlDatabase&>(*db).Executor().Query(
      "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {});
  ASSERT_TRUE(ssl) << ssl.error().message();
  EXPECT_EQ(SqlToText(ssl->at(0)[0]), "f");

  // A wrong password, and a password that tries to add connection options: refused,
  // printed in red with the fixed prefix, no handle, and the password not shown.
  for (std::string bad : {std::string("wrong"), c.Password() + " dbname=postgres", std::string("x' host='evil")}) {
    s.PgPassword = bad;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(InitDatabase(s)) << bad;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("连接数据库失败: "), std::string::npos) << out;
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
    EXPECT_FALSE(CurrentDatabase());
  }
}

#endif
}  // namespace
}  // namespace qmt
