/*
 * Checks name inference, list parsing and the registry's round trip through models.json, using a
 * fresh temporary folder wherever files are involved. Registry tests put any input files in place,
 * call Start, then compare the answers in memory or the text on disk. The registry is shared by
 * the whole process, and the load inside Start clears it, so these tests rely on Start to drop
 * entries left by an earlier one.
 */
#include "core/model_capabilities.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/test_helpers.h"

namespace qmt {
namespace {

using ::testing::StartsWith;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

std::filesystem::path ModelsJson(const TempDir& d) { return d.path() / "data/config/models.json"; }

// Starts the configuration and the registry in `dir` as the program does.
Status Start(const TempDir& dir) {
  // InitConfig comes first because the provider sync reads the configuration.
  if (auto st = InitConfig(dir.path()); !st) return st;
  return InitModelCapabilities();
}

TEST(ModelInferenceTest, FlagsFromTheName) {
  // "whisper-speech-vision" holds the marker "vision", yet "speech" rules it out; "mytts" has no
  // "-tts" and is caught by its ending.
  struct Case {
    const char* name;
    bool image, tts, imageGen;
  } cases[] = {
      {"Qwen2.5-VL-72B-Instruct", true, false, false},
      {"gpt-4o-mini-tts", false, true, false},
      {"z-image-turbo", false, false, true},
      {"deepseek-chat", false, false, false},
      {"  GPT-4o  ", true, false, false},
      {"claude-sonnet-4-5", true, false, false},
      {"glm-4.5v", true, false, false},
      {"llava:13b", true, false, false},
      {"whisper-speech-vision", false, false, false},
      {"cosyvoice-tts", false, true, false},
      {"qwen-tts", false, true, false},
      {"mytts", false, true, false},
      {"", false, false, false},
      {"gemini-2.5-pro", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferModelImageSupport(c.name), c.image) << c.name;
    EXPECT_EQ(inferModelTTSSupport(c.name), c.tts) << c.name;
    EXPECT_EQ(inferModelImageGenSupport(c.name), c.imageGen) << c.name;
  }
}

TEST(ModelInferenceTest, ParseModelList) {
  // The second "a" and the last "b" are repeats, the empty piece is dropped, and "B" stays because
  // comparison is case-sensitive.
  EXPECT_EQ(parseModelList(" a, b ,,a, B ,b"), (std::vector<std::string>{"a", "b", "B"}));
  EXPECT_TRUE(parseModelList(" , ").empty());
}

TEST(ModelRegistryTest, NoFileNoProvidersCreatesNothing) {
  TempDir dir;
  ASSERT_TRUE(Start(dir));
  EXPECT_FALSE(std::filesystem::exists(ModelsJson(dir)));
  EXPECT_TRUE(GetModelConfigs().empty());
}

TEST(ModelRegistryTest, StatedValuesAreKeptAndMissingKeysCompleted) {
  TempDir dir;
  // Values the user wrote contradict inference on purpose.
  WriteFileText(ModelsJson(dir), R"({"my-model": {"image": true}, "gpt-4o": {"image": false, "tts": false,
    "image_gen": false}, "odd": "not an object"})");
  WriteFileText(dir.path() / "data/config/config.json",
                R"({"llm_list": [{"provider_id": "p", "model_list": "gpt-4o, qwen3-vl-plus,deepseek-chat",
                    "enabled": false}], "selected_model": {"model": " z-image-turbo "}})");
  ASSERT_TRUE(Start(dir));
  // Loading fills the two missing keys of "my-model" and infers all three for "odd". The sync then
  // adds three unknown names, "z-image-turbo" without its spaces, while "gpt-4o" keeps its stated
  // false although inference says true.
  EXPECT_EQ(ReadFileText(ModelsJson(dir)), R"({
  "deepseek-chat": {
    "image": false,
    "tts": false,
    "image_gen": false
  },
  "gpt-4o": {
    "image": false,
    "tts": false,
    "image_gen": false
  },
  "my-model": {
    "image": true,
    "tts": false,
    "image_gen": false
  },
  "odd": {
    "image": false,
    "tts": false,
    "image_gen": false
  },
  "qwen3-vl-plus": {
    "image": true,
    "tts": false,
    "image_gen": false
  },
  "z-image-turbo": {
    "image": false,
    "tts": false,
    "image_gen": true
  }
})");
  EXPECT_TRUE(ModelSupportsImage("my-model"));
  EXPECT_FALSE(ModelSupportsImage("gpt-4o"));
  EXPECT_TRUE(ModelIsImageGen(" z-image-turbo"));
}

TEST(ModelRegistryTest, AskingForANewNameAddsItAndSaves) {
  TempDir dir;
  ASSERT_TRUE(Start(dir));
  // A blank name is answered before the registry is touched, so no file appears.
  EXPECT_FALSE(ModelSupportsImage("  "));
  EXPECT_FALSE(std::filesystem::exists(ModelsJson(dir)));
  EXPECT_TRUE(ModelIsTTS("gpt-4o-mini-tts"));
  auto file = nlohmann::json::parse(ReadFileText(ModelsJson(dir)));
  EXPECT_EQ(file["gpt-4o-mini-tts"]["tts"], true);
  // A hand correction in memory's file is read at the next start and wins.
  WriteFileText(ModelsJson(dir), R"({"gpt-4o-mini-tts": {"image": false, "tts": false, "image_gen": false}})");
  ASSERT_TRUE(Start(dir));
  EXPECT_FALSE(ModelIsTTS("gpt-4o-mini-tts"));
  // The known name is skipped and the blank one ignored, so only "new-one" is added, making two
  // entries.
  ASSERT_TRUE(EnsureModelConfigs({"gpt-4o-mini-tts", " ", "new-one"}));
  EXPECT_EQ(GetModelConfigs().size(), 2u);
  EXPECT_FALSE(GetModelConfigs()["gpt-4o-mini-tts"].tts);
}

TEST(ModelRegistryTest, ConcurrentAdditionsAllReachTheFile) {
  TempDir dir;
  ASSERT_TRUE(Start(dir));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // t * 10 + i gives 0 to 39 without repeats, so the threads together add 40 names.
      for (int i = 0; i < 10; ++i) (void)ModelSupportsImage("model-" + std::to_string(t * 10 + i));
    });
  }
  for (auto& th : threads) th.join();
  // Each save writes the whole map under the exclusive lock and follows its own insertion, so the
  // last one holds all 40.
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(ModelsJson(dir))).size(), 40u);
}

TEST(ModelRegistryTest, InvalidFileEndsStartUpAndIsLeftAlone) {
  // "{broken" fails in the parser, while "[1,2]" parses and is refused for not being an object.
  // Neither path reaches a save, so the text stays as written.
  for (std::string text : {"{broken", "[1,2]"}) {
    TempDir dir;
    WriteFileText(ModelsJson(dir), text);
    auto st = Start(dir);
    ASSERT_FALSE(st) << text;
    EXPECT_THAT(st.error().message(), StartsWith("解析 models.json 错误：")) << text;
    EXPECT_EQ(ReadFileText(ModelsJson(dir)), text);
  }
}

}  // namespace
}  // namespace qmt
