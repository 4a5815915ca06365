// Runs the built program in empty folders and checks what its start-up leaves on disk.
#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/test_helpers.h"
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
                                            "user_terminals", "desktop", "browser", "proxy"}));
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
    if (std::filesystem::exists(data / file)) EXPECT_EQ(ModeOf(data / file), 0600u) << file;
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

}  // namespace
}  // namespace qmt
