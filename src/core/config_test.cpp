/*
 * Checks the exact bytes that InitConfig writes, the mode of the key file, and what a failed save
 * leaves behind. Each test starts in a temporary directory of its own, then compares the file with
 * a fixed text and, where it matters, Snapshot with the values in memory. The fixed texts settle
 * key order, indentation and escapes, so a new setting that is written to the file has to be added
 * to both. The last test alters limits of the whole process and must put them back before it
 * checks anything.
 */
#include "core/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <re2/re2.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/secret.h"
#include "core/test_helpers.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

std::filesystem::path ConfigJson(const TempDir& d) { return d.path() / "data/config/config.json"; }

// Empty lists are written as null. Some empty values are left out altogether, such as the proxy's
// user name and password, while the postgresql password stays as "". The text ends without a line
// break, and the comparison is byte for byte.
constexpr const char* kDefaultFile = R"({
  "command_timeout": 30,
  "command_idle_hint": 3,
  "ai_max_step": 100,
  "selected_model": {
    "base_url": "",
    "model": ""
  },
  "db_type": "sqlite3",
  "lang": "",
  "sqlite": {
    "path": "data/db/ai.sqlite3"
  },
  "postgresql": {
    "user": "",
    "password": "",
    "host": "",
    "port": "",
    "database": ""
  },
  "ssh_list": null,
  "llm_list": null,
  "user_terminals": null,
  "desktop": {
    "width": 1100,
    "height": 750,
    "x": 0,
    "y": 0,
    "ui_scale": 1
  },
  "browser": {
    "last_url": "",
    "debug_port": 9222,
    "width": 1024,
    "height": 768,
    "x": 0,
    "y": 0
  },
  "proxy": {
    "url": ""
  },
  "checkpoint": {
    "max_age_days": 7,
    "max_total_mb": 1024,
    "max_file_mb": 10
  }
})";

TEST(ConfigStartupTest, FirstStartAndEmptyFileWriteEveryKeyWithDefaults) {
  // A missing file and one of zero bytes must lead to the same result.
  for (bool preCreateEmpty : {false, true}) {
    TempDir dir;
    if (preCreateEmpty) WriteFileText(ConfigJson(dir), "");
    ASSERT_TRUE(InitConfig(dir.path())) << preCreateEmpty;
    EXPECT_EQ(ReadFileText(ConfigJson(dir)), kDefaultFile) << preCreateEmpty;

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "data/secret.key").c_str(), &st), 0);
    // Whoever reads this label can open the sealed secrets, so only the owner may have access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/config/models.json"));
  }
}

TEST(ConfigStartupTest, FileFormIsExactAndStable) {
  TempDir dir;
  // Mixes values to keep with values to repair: the timeout 0, the step count -3, the height 0 and
  // the port 0 become defaults, while the negative window position -5 is valid and stays.
  // unknown_key is dropped when the file is written.
  WriteFileText(ConfigJson(dir), R"({
  "lang": "en", "unknown_key": {"x": [1, 2]},
  "command_timeout": 0, "command_idle_hint": 5, "ai_max_step": -3,
  "selected_model": {"provider_id": "p1", "base_url": "https://x/v1", "model": "m<1>&"},
  "db_type": "", "sqlite": {"path": ""},
  "postgresql": {"user": "pg", "host": "db.local", "port": "5432", "database": "ai"},
  "ssh_list": [{"name": "prod", "host": "10.0.0.5:22", "user": "root", "private_key_path": "/k",
                "fingerprint": "SHA256:abc"}],
  "llm_list": [
    {"provider_id": "p1", "name": "A & B", "base_url": " https://api.example.com/v1/// ",
     "model_list": "a,b", "enabled": true, "use_proxy": false, "sort_order": 2},
    {"provider_id": "p2", "name": "empty", "base_url": "", "enabled": false}],
  "user_terminals": [{"name": "MSYS2", "executable": "/usr/bin/bash", "root_path": "a\fb\\c",
                      "args": ["-l"], "type_name": "bash"}],
  "desktop": {"width": 1300, "height": 0, "x": -5, "y": 7, "ui_scale": 1.25},
  "browser": {"last_url": "https://a.b/?q=1&r=<2>", "debug_port": 0},
  "proxy": {"url": " http://127.0.0.1:3128 ", "username": "bob"},
  "shell_work_dirs": {"zsh": "/home/z", "cmd": "C:\\work", "ssh:0": "/root"}
})");
  constexpr const char* kExpected = R"({
  "command_timeout": 30,
  "command_idle_hint": 5,
  "ai_max_step": 100,
  "selected_model": {
    "provider_id": "p1",
    "base_url": "https://x/v1",
    "model": "m\u003c1\u003e\u0026"
  },
  "db_type": "sqlite3",
  "lang": "en",
  "sqlite": {
    "path": "data/db/ai.sqlite3"
  },
  "postgresql": {
    "user": "pg",
    "password": "",
    "host": "db.local",
    "port": "5432",
    "database": "ai"
  },
  "ssh_list": [
    {
      "name": "prod",
      "host": "10.0.0.5:22",
      "user": "root",
      "password": "",
      "private_key_path": "/k",
      "fingerprint": "SHA256:abc"
    }
  ],
  "llm_list": [
    {
      "provider_id": "p1",
      "name": "A \u0026 B",
      "base_url": "https://api.example.com/v1",
      "model_list": "a,b",
      "enabled": true,
      "use_proxy": false,
      "sort_order": 2
    },
    {
      "provider_id": "p2",
      "name": "empty",
      "base_url": "https://api.openai.com/v1",
      "enabled": false,
      "use_proxy": false,
      "sort_order": 0
    }
  ],
  "user_terminals": [
    {
      "name": "MSYS2",
      "executable": "/usr/bin/bash",
      "root_path": "a\u000cb\\c",
      "args": [
        "-l"
      ],
      "type_name": "bash"
    }
  ],
  "desktop": {
    "width": 1300,
    "height": 750,
    "x": -5,
    "y": 7,
    "ui_scale": 1.25
  },
  "browser": {
    "last_url": "https://a.b/?q=1\u0026r=\u003c2\u003e",
    "debug_port": 9222,
    "width": 1024,
    "height": 768,
    "x": 0,
    "y": 0
  },
  "proxy": {
    "url": " http://127.0.0.1:3128 ",
    "username": "bob"
  },
  "checkpoint": {
    "max_age_days": 7,
    "max_total_mb": 1024,
    "max_file_mb": 10
  },
  "shell_work_dirs": {
    "cmd": "C:\\work",
    "ssh:0": "/root",
    "zsh": "/home/z"
  }
})";
  ASSERT_TRUE(InitConfig(dir.path()));
  EXPECT_EQ(ReadFileText(ConfigJson(dir)), kExpected);
  Config c = Snapshot();
  // The escapes belong to the file alone; memory holds the plain characters.
  EXPECT_EQ(c.selectedModel.model, "m<1>&");
  EXPECT_EQ(c.userTerminals.at(0).rootPath, "a\fb\\c");
  // A second start reads its own output back to the same bytes, and leaves the file
  // itself alone (not replaced by a new copy).
  struct stat before {}, after {};
  ASSERT_EQ(::stat(ConfigJson(dir).c_str(), &before), 0);
  ASSERT_TRUE(InitConfig(dir.path()));
  ASSERT_EQ(::stat(ConfigJson(dir).c_str(), &after), 0);
  // Replacing the file by renaming a new copy over it would change the inode even if the bytes
  // were equal.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileText(ConfigJson(dir)), kExpected);
  EXPECT_EQ(Snapshot(), c);
}

TEST(ConfigSaveTest, FailedSaveLeavesTheOldFileAndKeepsTheChangeInMemory) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  const std::string before = ReadFileText(ConfigJson(dir));

  // Limit the size of files this process may write, so the temporary file cannot be
  // written in full.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the save can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without special rights. 64 bytes is
  // far less than even the default file needs.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = SaveProxyConfig("http://proxy.local:3128", "bob", "pw");
  // Restored before the first ASSERT, which would leave the test at once and keep the limit in
  // force for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFileText(ConfigJson(dir)), before);
  // The error means "not saved", not "not changed": the new proxy is already in use for this run.
  EXPECT_EQ(GetProxyConfig().url, "http://proxy.local:3128");
  // The unfinished temporary file must be gone as well.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data/config")) {
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace qmt
