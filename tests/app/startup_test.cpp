// Runs the built program in empty folders and checks what its start-up leaves on disk.
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/test_helpers.h"
#include "http/spa.h"
#include "platform/fd.h"
#include "support/isolated_run.h"
#include "support/private_program.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

using RunResult = testing::IsolatedRunResult;

// Runs qmt (a copy of its own, so the front-end files beside it are this run's alone)
// in `dir` in a network namespace of its own (its own 127.0.0.1:7005) and stops it
// right after its start-up.
RunResult RunQmt(const std::filesystem::path& dir) {
  testing::PrivateProgram qmt(QMT_BINARY);
  return testing::RunIsolated(qmt.path(), dir, {.stopAfterStartup = true});
}

TEST(StartupTest, EmptyFolderGetsConfigurationKeyFileAndDatabase) {
  TempDir dir;
  RunResult run = RunQmt(dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto config = nlohmann::ordered_json::parse(ReadFileText(dir.path() / "data/config/config.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command_timeout", "command_idle_hint", "ai_max_step", "selected_model",
                                            "db_type", "lang", "sqlite", "postgresql", "ssh_list", "llm_list",
                                            "user_terminals", "desktop", "browser", "proxy", "checkpoint"}));
  EXPECT_EQ(config["command_timeout"], 30);
  EXPECT_EQ(config["db_type"], "sqlite3");
  EXPECT_EQ(config["sqlite"]["path"], "data/db/ai.sqlite3");
  EXPECT_TRUE(config["ssh_list"].is_null());
  EXPECT_EQ(config["browser"]["debug_port"], 9222);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/db/ai.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/config/models.json"));
}

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

TEST(StartupTest, DataFolderIsForTheUserAloneAndStaleTemporariesGo) {
  TempDir dir;
  ASSERT_EQ(RunQmt(dir.path()).exitCode, 0);
  const auto data = dir.path() / "data";
  for (const char* folder : {"", "config", "db"}) EXPECT_EQ(ModeOf(data / folder), 0700u) << folder;
  for (const char* file : {"config/config.json", "db/ai.sqlite3", "secret.key"}) {
    EXPECT_EQ(ModeOf(data / file), 0600u) << file;
  }
  for (const char* file : {"db/ai.sqlite3-wal", "db/ai.sqlite3-shm"}) {
    if (std::filesystem::exists(data / file)) {
      EXPECT_EQ(ModeOf(data / file), 0600u) << file;
    }
  }

  // A save that died before its rename left a temporary; the user chose other modes.
  WriteFileText(data / "config/config.json.tmp-Ab12Cd", "{\"half\": ");
  ::chmod((data / "config/config.json").c_str(), 0640);
  ::chmod(data.c_str(), 0750);
  ASSERT_EQ(RunQmt(dir.path()).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(data / "config/config.json.tmp-Ab12Cd"));
  EXPECT_EQ(ModeOf(data / "config/config.json"), 0640u);
  EXPECT_EQ(ModeOf(data), 0750u);
}

TEST(StartupTest, HandWrittenProxyPasswordIsSealedAtNextStartAndStillOpens) {
  TempDir dir;
  ASSERT_EQ(RunQmt(dir.path()).exitCode, 0);
  const auto configPath = dir.path() / "data/config/config.json";
  auto config = nlohmann::ordered_json::parse(ReadFileText(configPath));
  config["proxy"]["url"] = "http://127.0.0.1:3128";
  config["proxy"]["password"] = "hand-written-pw";
  WriteFileText(configPath, config.dump(2));

  RunResult run = RunQmt(dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string file = ReadFileText(configPath);
  EXPECT_THAT(file, Not(HasSubstr("hand-written-pw")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("hand-written-pw")));
  auto sealed = nlohmann::json::parse(file)["proxy"]["password"].get<std::string>();
  EXPECT_EQ(sealed.rfind("enc:", 0), 0u) << sealed;

  // The same installation (its key file) opens it.
  ASSERT_TRUE(InitConfig(dir.path()));
  EXPECT_EQ(GetProxyConfig().password, "hand-written-pw");
}

TEST(StartupTest, CorruptFilesEndStartUpWithOneLoggedLine) {
  // Nested deeper than any reader allows: refused, not a stack overflow.
  const std::string deep = "{\"lang\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* file;
    std::string text;
    const char* message;
  } cases[] = {
      {"data/config/config.json", "{\"lang\": ", "解析配置文件错误："},
      {"data/config/models.json", "{oops", "解析 models.json 错误："},
      {"data/config/config.json", deep, "解析配置文件错误：JSON nesting deeper than 256 levels"},
      {"data/config/models.json", deep, "解析 models.json 错误：JSON nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFileText(dir.path() / c.file, c.text);
    RunResult run = RunQmt(dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.file;
    const std::regex line(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )") + c.message + ".+\n");
    EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
    EXPECT_EQ(ReadFileText(dir.path() / c.file), c.text);
  }
}

// Five copies started at the same moment on one empty folder: each either serves the
// front end and saves its settings, or says in one line that the folder is taken and
// ends with status 1. None fails half-way.
TEST(StartupTest, CopiesStartedTogetherOnOneFolderServeOrSayItIsInUse) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  testing::IsolatedRunOptions options;
  options.env = testing::HeadlessEnvironment(dir.path() / "home");
  std::vector<std::unique_ptr<testing::IsolatedProcess>> copies;
  for (int i = 0; i < 5; ++i) copies.push_back(testing::StartIsolated(QMT_BINARY, dir.path(), options));

  std::string index;
  for (const auto& f : http::EmbeddedSpaFiles()) {
    if (f.path == "index.html") index = std::string(f.data);
  }
  int serving = 0;
  const std::regex inUse(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d the data folder .+/data is in use by a running Quillmate( \(pid \d+\))?\n)");
  for (auto& copy : copies) {
    ASSERT_TRUE(copy->started()) << copy->startError();
    if (copy->WaitForOutput("Quillmate is running", std::chrono::seconds(60))) {
      ++serving;
      std::string page = copy->Exchange("GET", "/");
      EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.1 200 OK"));
      EXPECT_THAT(page, HasSubstr(index));
      std::string saved = copy->Exchange("POST", "/api/lang/set", R"({"lang":"en"})");
      EXPECT_THAT(saved, HasSubstr(R"({"lang":"en"})"));
      copy->Signal(SIGTERM);
      RunResult run = copy->Wait();
      EXPECT_EQ(run.exitCode, 0) << run.err;
    } else {
      RunResult run = copy->Wait();
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_TRUE(std::regex_match(run.err, inUse)) << run.err;
    }
  }
  EXPECT_GE(serving, 1);
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(dir.path() / "data/config/config.json"))["lang"], "en");
  // No temporary of any copy is left beside the settings.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data/config")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A program that serves without a window, on a folder of the test's, with a HOME of its own.
std::unique_ptr<testing::IsolatedProcess> StartServing(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "home");
  testing::IsolatedRunOptions options;
  options.env = testing::HeadlessEnvironment(dir / "home");
  auto qmt = testing::StartIsolated(QMT_BINARY, dir / "work", options);
  EXPECT_TRUE(qmt->started()) << qmt->startError();
  EXPECT_TRUE(qmt->WaitForOutput("Quillmate is running", std::chrono::seconds(60))) << qmt->Output();
  return qmt;
}

// The database opens beside the server's start: the first page needs none, and a
// request that needs it while it is still opening waits and gets its answer.
TEST(StartupTest, TheFirstPageNeedsNoDatabaseAndAnEarlyRequestWaitsForIt) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "work");
  {
    auto first = StartServing(dir.path());
    EXPECT_THAT(first->Exchange("POST", "/api/project/save", R"({"title":"kept across starts"})"),
                HasSubstr("project_id"));
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait().exitCode, 0);
  }

  // Another connection holds the database file exclusively: the next start cannot
  // open it until that connection lets go.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "work/data/db/ai.sqlite3").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(holder);

  auto second = StartServing(dir.path());
  EXPECT_THAT(second->Exchange("GET", "/"), ::testing::StartsWith("HTTP/1.1 200 OK"));
  auto sock = second->ConnectLoopback(7005);
  ASSERT_TRUE(sock) << sock.error().message();
  ASSERT_TRUE(platform::WriteAll(sock->get(),
                                 "POST /api/project/list HTTP/1.1\r\nHost: 127.0.0.1:7005\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  sqlite3_close(holder);
  const std::string answer = testing::ReadToEnd(sock->get());
  EXPECT_THAT(answer, HasSubstr("kept across starts"));
  EXPECT_THAT(answer, Not(HasSubstr("数据库未连接")));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait().exitCode, 0);
}

// Killed at once after its first answer (while the database may still be made), a
// first start leaves a folder the next start uses as it is: the same key, complete
// settings, a database that opens.
TEST(StartupTest, AFirstStartKilledAfterItsFirstAnswerLeavesAUsableFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "work");
  const auto data = dir.path() / "work/data";
  {
    auto first = StartServing(dir.path());
    first->Signal(SIGKILL);
    first->Wait();
  }
  const std::string key = ReadFileText(data / "secret.key");
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(data / "config/config.json"))["command_timeout"], 30);

  auto next = StartServing(dir.path());
  EXPECT_THAT(next->Exchange("POST", "/api/project/save", R"({"title":"after the kill"})"), HasSubstr("project_id"));
  EXPECT_THAT(next->Exchange("POST", "/api/project/list", "{}"), HasSubstr("after the kill"));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait().exitCode, 0);
  EXPECT_EQ(ReadFileText(data / "secret.key"), key);
}

std::set<std::string> EntriesOf(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Options that answer at once, and options given without a usable value: nothing is
// started and nothing is written.
TEST(CommandLineTest, HelpVersionAndBadValuesEndBeforeStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // regular expression the whole standard output matches
    const char* err;  // regular expression the whole standard error matches
  } cases[] = {
      {{"--help"}, 0, R"(Usage: qmt \[options\]\n(.*\n)*  --data DIR (.*\n)*  --port N (.*\n)*  --no-window (.*\n)*)", ""},
      {{"--version"}, 0, R"(Quillmate 0\.0\.1 \(commit [0-9a-f]{7,}(-modified)?\)\n)", ""},
      {{"--debug", "--version"}, 0, R"(Quillmate 0\.0\.1 .*\n)", ""},
      {{"--port"}, 1, "", R"(quillmate: option --port needs a value \(see --help\)\n)"},
      {{"--port", "70000"}, 1, "", R"(quillmate: option --port needs a port from 1 to 65535, not "70000" \(see --help\)\n)"},
      {{"--port=7x"}, 1, "", R"(quillmate: option --port needs a port from 1 to 65535, not "7x" \(see --help\)\n)"},
      {{"--data="}, 1, "", R"(quillmate: option --data needs a folder \(see --help\)\n)"},
      {{"--no-window", "--data"}, 1, "", R"(quillmate: option --data needs a value \(see --help\)\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    RunResult run = testing::RunIsolated(QMT_BINARY, dir.path(), {.args = c.args});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
    EXPECT_TRUE(EntriesOf(dir.path()).empty());
  }
}

// --data keeps everything in that folder (settings, database, front-end files), nothing
// in the folder the program was started in; --port moves the server, and the page it
// serves addresses the API at that port. A second copy on the same data folder says it
// is in use, whatever folder it starts in.
TEST(CommandLineTest, ADataFolderOfItsOwnHoldsEverythingAndServesOneCopy) {
  TempDir dir;
  const auto start = dir.path() / "start";
  const auto store = dir.path() / "store";
  std::filesystem::create_directories(start);
  std::filesystem::create_directories(dir.path() / "home");
  testing::IsolatedRunOptions options;
  options.env = testing::HeadlessEnvironment(dir.path() / "home");
  options.args = {"--data", store.string(), "--port", "7010", "--no-window"};
  auto first = testing::StartIsolated(QMT_BINARY, start, options);
  ASSERT_TRUE(first->started()) << first->startError();
  ASSERT_TRUE(first->WaitForOutput("open http://127.0.0.1:7010 in a browser", std::chrono::seconds(60)))
      << first->Output();
  EXPECT_THAT(first->Exchange("GET", "/", "", 7010), ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(first->Exchange("GET", "/", "", 7005), HasSubstr("connecting to 127.0.0.1:7005 in the program's namespace failed"));

  options.args = {"--data", store.string(), "--port", "7011"};
  RunResult second = testing::RunIsolated(QMT_BINARY, dir.path(), options);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.err, HasSubstr("the data folder " + (store / "data").string() +
                                    " is in use by a running Quillmate (pid "));

  first->Signal(SIGTERM);
  RunResult run = first->Wait();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(EntriesOf(start).empty());
  EXPECT_EQ(EntriesOf(dir.path()), (std::set<std::string>{"home", "start", "store"}));
  EXPECT_TRUE(EntriesOf(dir.path() / "home").empty());
  for (const char* file : {"data/config/config.json", "data/secret.key", "data/db/ai.sqlite3", "html/dist/spa/index.html"}) {
    EXPECT_TRUE(std::filesystem::exists(store / file)) << file;
  }
  EXPECT_EQ(ModeOf(store), 0700u);
}

}  // namespace
}  // namespace qmt
