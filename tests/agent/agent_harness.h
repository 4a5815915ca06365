#pragma once
// The agent's end-to-end fixture: the product's HTTP server with its route table on a
// free loopback port, a configuration and database (SQLite or a fresh PostgreSQL
// database) of their own in a temporary working directory, the fake model provider
// registered as provider "p1", a project and a task, and a push-channel client that
// collects the task's events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bot_registry.h"
#include "core/config.h"
#include "core/database.h"
#include "core/http_client.h"
#include "core/uuid.h"
#include "http/push.h"
#include "http/routes.h"
#include "http/server.h"
#include "shell/kinds.h"
#include "support/process_wait.h"
#include "shell/shell.h"
#include "support/fake_provider.h"
#include "support/pg_cluster.h"
#include "support/test_server.h"

namespace qmt::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

enum class Engine { kSqlite, kPostgres };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "SQLite" : "PostgreSQL";
}

// Collects the push events of one task (SSE over a real connection).
class PushListener {
 public:
  PushListener(unsigned short port, std::string taskId) : taskId_(std::move(taskId)) {
    thread_ = std::thread([this, port] { run(port); });
  }
  ~PushListener() {
    cancel_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until `pred` holds for the events so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<json>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Waits for the n-th record with "done" true (counting from 1).
  bool WaitDone(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor([n](const std::vector<json>& ev) { return CountDone(ev) >= n; }, timeout);
  }
  bool WaitKind(const std::string& kind, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor(
        [&](const std::vector<json>& ev) {
          size_t c = 0;
          for (const auto& e : ev) c += e.value("msg_type", "") == kind;
          return c >= n;
        },
        timeout);
  }
  std::vector<json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The raw text of every event received (for "appears nowhere" checks).
  std::string RawText() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  static size_t CountDone(const std::vector<json>& ev) {
    size_t c = 0;
    for (const auto& e : ev) c += e.value("done", false);
    return c;
  }

 private:
  void run(unsigned short port) {
    HttpClient client = HTTPClient(std::chrono::minutes(10), false);
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/push?client_id=" + NewUUID();
    LineSplitter lines;
    HttpClient::StreamHandlers h;
    h.onData = [&](std::string_view chunk) {
      return lines.Feed(chunk, [&](std::string_view line) {
        if (!line.starts_with("data:")) return true;
        auto j = json::parse(line.substr(5), nullptr, false);
        if (j.is_object() && j.value("type", "") == taskId_ && j.contains(taskId_)) {
          std::lock_guard lock(mu_);
          events_.push_back(j[taskId_]);
          raw_ += std::string(line) + "\n";
          cv_.notify_all();
        }
        return true;
      });
    };
    client.Stream(req, h, cancel_.get());
  }

  std::string taskId_;
  CancelTokenPtr cancel_ = CancelToken::Create();
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;  // guarded by mu_
  std::string raw_;           // guarded by mu_
};

class AgentE2E : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    oldCwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("qmt-agent-e2e-" + std::to_string(::getpid()) + "-" + NewUUID().substr(0, 8));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ASSERT_TRUE(InitConfig(dir_));

    if (GetParam() == Engine::kPostgres) {
      auto pg = PgCluster::Shared();
      ASSERT_TRUE(pg) << pg.error().message();
      auto name = (*pg)->CreateDatabase("agent");
      ASSERT_TRUE(name) << name.error().message();
      auto db = OpenPostgresDatabase((*pg)->Params(*name));
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    } else {
      auto db = OpenSqliteDatabase((dir_ / "ai.sqlite3").string());
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
    }
    ASSERT_TRUE(db_->AutoMigrate());
    InstallDatabaseForTesting(db_);

    auto fake = FakeProvider::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
      LLMProviderConfig p;
      p.providerId = "p1";
      p.name = "fake";
      p.baseUrl = fake_->BaseURL();
      p.apiKey = "sk-test";
      p.modelList = "fake-model";
      p.enabled = true;
      c.llmList = {p};
      c.commandIdleHint = 1;
      c.commandTimeout = 60;
      return {};
    }));

    projectId_ = NewUUID();
    taskId_ = NewUUID();
    ProjectRecord project;
    project.ProjectID = projectId_;
    project.Title = "p";
    project.Requirements = "Answer briefly.";
    ASSERT_TRUE(db_->CreateProject(project));
    TaskRecord task;
    task.TaskID = taskId_;
    task.ProjectID = projectId_;
    task.Title = "t";
    ASSERT_TRUE(db_->CreateTask(task));

    http::ServerOptions opts;
    opts.frontEnd = false;
    server_ = std::make_unique<TestServer>(opts);
    ASSERT_NE(server_->port(), 0) << "the server did not start";

    push_ = std::make_unique<PushListener>(server_->port(), taskId_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (http::PushClientCount() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the client connects on its own thread
    }
    ASSERT_GT(http::PushClientCount(), 0u) << "push client did not connect";
  }

  // The pid of this task's local bash; 0 when its bot has none.
  pid_t LocalShellPid() {
    auto bot = GetBotByID(taskId_);
    auto* local = bot ? dynamic_cast<LocalShell*>(bot->Shell().get()) : nullptr;
    return local ? local->Pid() : 0;
  }

  void TearDown() override {
    CloseAllBots();
    push_.reset();
    server_.reset();  // stops the server and joins its thread
    fake_.reset();
    InstallDatabaseForTesting(nullptr);
    db_.reset();
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // POST (or GET with a body) to the API; the answer's JSON.
  json Api(const std::string& path, const json& body, const std::string& method = "POST") {
    HttpClient client = HTTPClient(std::chrono::seconds(60), false);
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    auto r = client.Do(req);
    if (!r) return json{{"transport_error", r.error().message()}};
    auto j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json{{"raw", r->body}, {"status", r->status}} : j;
  }

  json ConnectBash() {
    return Api("/api/shell/connect", {{"shell", {{"type", "bash"}}}, {"task_id", taskId_}, {"project_id", projectId_}});
  }
  json Command(const std::string& text, const std::string& mode = "task", json extra = json::object()) {
    json body{{"command", text}, {"provider_id", "p1"}, {"model", "fake-model"}, {"task_id", taskId_}, {"mode", mode}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return Queued(Api("/api/shell/command", body));
  }

  // A queued input is answered with its input id: checked here and taken out, so
  // tests compare the rest of the answer.
  static json Queued(json answer) {
    if (auto it = answer.find("input_id"); it != answer.end()) {
      EXPECT_TRUE(it->is_string() && !it->get<std::string>().empty()) << answer.dump();
      answer.erase(it);
    }
    return answer;
  }

  std::vector<TaskMessageRecord> Stored() {
    auto rows = db_->ListTaskMessages(taskId_);
    return rows ? *rows : std::vector<TaskMessageRecord>{};
  }

  static std::vector<std::string> Kinds(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("msg_type", ""));
    return out;
  }

  // The messages of the n-th request the fake provider received (from 0).
  json RequestMessages(size_t n) {
    auto reqs = fake_->Requests();
    if (n >= reqs.size()) return json::array();
    return reqs[n].Json()["messages"];
  }

  fs::path oldCwd_, dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<FakeProvider> fake_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<PushListener> push_;
  std::string projectId_, taskId_;
};

}  // namespace qmt::testing
