// Search across tasks and messages through the real server, on SQLite and on a real
// PostgreSQL cluster.
#include "core/records.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

using nlohmann::json;

// Runs each test below once per database engine. The two helpers seed data by different routes,
// tasks through the HTTP API and messages straight into db_, and both return the new id so that a
// search hit can be traced back to its row.
class SearchApi : public EngineApiTest {
 protected:
  std::string task(const std::string& project, const std::string& title) {
    return post("/api/task/save", {{"project_id", project}, {"title", title}})["task"]["task_id"];
  }
  // Returns 0 when the insert fails. The check is an EXPECT because gtest's ASSERT macros need a
  // function returning void.
  uint64_t message(const std::string& taskID, const std::string& kind, const std::string& content) {
    TaskMessageRecord m;
    m.TaskID = taskID;
    m.MsgType = kind;
    m.Content = content;
    auto stored = db_->InsertTaskMessage(m);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? stored->ID : 0;
  }
};

TEST_P(SearchApi, FindsTitlesAndMessageExcerptsAcrossTasks) {
  const std::string pid = post("/api/project/save", {{"title", "P"}})["project_id"];
  const std::string deploy = task(pid, "Deploy nginx");
  const std::string notes = task(pid, "Notes");
  message(deploy, "user", "set up the web server");
  std::string output;
  // About 49 KB of filler between the command line and the last line, so a snippet holding the
  // whole output would be far over the 256 bytes checked below.
  for (int i = 1; i <= 5000; ++i) output += "line " + std::to_string(i) + "\n";
  output += "nginx: configuration file test is successful\n";
  const uint64_t result = message(deploy, "command_result", "[Command]: nginx -t\n" + output + "\n\n[Finished] Exit Code: 0");
  // Inserted after the command result on purpose: the order of hits checked below depends on it.
  const uint64_t answer = message(notes, "result", "Remember: NGINX reloads with `nginx -s reload`.");

  // The padding and the capital N matter: the stored texts hold "nginx" and "NGINX", so a match
  // needs the query trimmed and compared without case.
  json r = post("/api/search", {{"query", "  Nginx "}});
  ASSERT_TRUE(r.contains("tasks")) << r;
  ASSERT_EQ(r["tasks"].size(), 1u);
  EXPECT_EQ(r["tasks"][0]["task_id"], deploy);
  EXPECT_EQ(r["tasks"][0]["project_id"], pid);
  EXPECT_EQ(r["tasks"][0]["title"], "Deploy nginx");
  const json& hits = r["messages"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["id"], answer);  // newest first
  EXPECT_EQ(hits[0]["task_id"], notes);
  EXPECT_EQ(hits[0]["msg_type"], "result");
  EXPECT_EQ(hits[0]["snippet"], "Remember: NGINX reloads with `nginx -s reload`.");
  EXPECT_EQ(hits[1]["id"], result);
  // A long output comes back as an excerpt around the first hit, not whole.
  const std::string excerpt = hits[1]["snippet"];
  // The stored text has line breaks where the snippet has single spaces.
  EXPECT_TRUE(excerpt.starts_with("[Command]: nginx -t line 1 line 2")) << excerpt;
  EXPECT_LT(excerpt.size(), 256u);

  // The limit bounds each kind of hit.
  for (int i = 0; i < 5; ++i) message(notes, "user", "nginx again " + std::to_string(i));
  // Seven messages match by now, the two from above and five new ones, so 3 can come only from the
  // limit. A limit of 0 is raised to 1.
  EXPECT_EQ(post("/api/search", {{"query", "nginx"}, {"limit", 3}})["messages"].size(), 3u);
  EXPECT_EQ(post("/api/search", {{"query", "nginx"}, {"limit", 0}})["messages"].size(), 1u);
  EXPECT_EQ(post("/api/search", {{"query", "nothing like this"}}), (json{{"messages", json::array()}, {"tasks", json::array()}}));
}

TEST_P(SearchApi, BadQueriesAreRefusedAndChangeNothing) {
  const std::string pid = post("/api/project/save", {{"title", "P"}})["project_id"];
  message(task(pid, "T"), "user", "hello");
  const json bad[] = {json::object(), {{"query", ""}}, {{"query", "   "}}, {{"query", 5}},
                      {{"query", std::string(kMaxTitleChars + 1, 'q')}}, {{"query", "x"}, {"limit", "ten"}}};
  for (const json& body : bad) {
    json r = post("/api/search", body);
    // ASSERT, since reading a missing "error" as a string on the next line would throw.
    ASSERT_TRUE(r.contains("error")) << body;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("参数错误: ")) << r;
  }
  // Pattern characters are text: "%" finds nothing here, where as a pattern it would
  // have matched everything.
  EXPECT_EQ(post("/api/search", {{"query", "%"}})["messages"].size(), 0u);
  EXPECT_EQ(post("/api/search", {{"query", "hello"}})["messages"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SearchApi, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace qmt::testing
