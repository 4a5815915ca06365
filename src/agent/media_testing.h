#pragma once
// Test fixture of the speech and image-generation tests (header only, not part of the
// library): a temporary working folder entered for the test (generated media are
// stored relative to it) with configuration, model capabilities and a SQLite database;
// a fake provider registered as the task's provider; a second fake server standing
// for the host that serves generated files; and a record sink that stores what a
// run publishes as the bot's sink would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/ask_mode.h"
#include "core/config.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "llm/provider_registry.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

namespace qmt::testing {

class MediaRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(InitConfig(dir_.path()));
    ASSERT_TRUE(InitModelCapabilities());
    SetProviderFamilyHosts({});
    auto db = OpenSqliteDatabase((dir_.path() / "db.sqlite3").string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->AutoMigrate());
    InstallDatabaseForTesting(*db);

    auto provider = FakeProvider::Start();
    ASSERT_TRUE(provider) << provider.error().message();
    provider_ = std::move(*provider);
    auto files = FakeProvider::Start();
    ASSERT_TRUE(files) << files.error().message();
    files_ = std::move(*files);
    providerId_ = saveProvider(provider_->BaseURL(), kKey);
  }
  void TearDown() override {
    SetProviderFamilyHosts({});
    InstallDatabaseForTesting(nullptr);
    std::filesystem::current_path(old_);
  }

  std::string saveProvider(const std::string& baseUrl, const std::string& key, bool useProxy = false) {
    LLMProviderConfig rec;
    rec.name = "fake";
    rec.baseUrl = baseUrl;
    rec.enabled = true;
    rec.useProxy = useProxy;
    auto saved = SaveProvider(key, rec);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->providerId : "";
  }

  // A run's request for this task; its records go to sink().
  AskMediaRequest request(const std::string& model, const MiMoTTSInput* tts = nullptr, CancelToken* token = nullptr) {
    AskMediaRequest r;
    r.token = token;
    r.projectId = kProject;
    r.taskId = kTask;
    r.providerId = providerId_;
    r.model = model;
    r.tts = tts;
    r.emit = sink();
    return r;
  }
  // The sink of a run: records without SkipPersist are stored and get their id.
  Emit sink() {
    return [this](TaskMessageRecord& r) {
      if (r.TaskID.empty()) r.TaskID = kTask;
      if (r.ProjectID.empty()) r.ProjectID = kProject;
      if (!r.SkipPersist) {
        auto stored = CurrentDatabase()->InsertTaskMessage(r);
        EXPECT_TRUE(stored) << stored.error().message();
        if (stored) r.ID = stored->ID;
      }
      records_.push_back(r);
    };
  }
  // Stores a user message of the task (the history a run reads).
  void storeUserMessage(const std::string& content) {
    TaskMessageRecord r;
    r.TaskID = kTask;
    r.ProjectID = kProject;
    r.MsgType = std::string(MsgType::kUser);
    r.Content = content;
    ASSERT_TRUE(CurrentDatabase()->InsertTaskMessage(r));
  }
  std::vector<ChatAttachment> attachments() {
    auto rows = CurrentDatabase()->ListTaskAttachments(kTask);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ChatAttachment>{};
  }
  // Every file under data/<kind>/task/<task> (temporary files included).
  size_t filesUnder(const std::string& kind) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path() / "data" / kind / "task" / kTask, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

  static constexpr const char* kTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kProject = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  static constexpr const char* kKey = "sk-media-test-0123456789";

  TempDir dir_;
  std::filesystem::path old_;
  std::unique_ptr<FakeProvider> provider_;  // the model service
  std::unique_ptr<FakeProvider> files_;     // the host serving generated files
  std::string providerId_;
  std::vector<TaskMessageRecord> records_;
};

}  // namespace qmt::testing
