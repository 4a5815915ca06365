/*
 * Exercises the message conversions on small hand-built conversations and compares the resulting
 * JSON, without sending a request. The fixture sets up a configuration directory once for the
 * suite, because the conversions look up model capabilities. The cases cover the default path with
 * vision on and off, the fallback for empty content, and the reduction for image-generation
 * models.
 */
#include "llm/ask_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/config.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

LLMMessage msg(std::string role, std::string content, std::string thinking = "", std::vector<std::string> images = {},
               std::vector<std::string> mimes = {}) {
  LLMMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Thinking = std::move(thinking);
  m.Images = std::move(images);
  m.ImageMimes = std::move(mimes);
  return m;
}

class AskConversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Capability look-ups remember new model names in a models.json of their own.
    configDir_ = std::make_unique<qmt::testing::TempDir>();
    ASSERT_TRUE(InitConfig(configDir_->path()));
  }
  static void TearDownTestSuite() { configDir_.reset(); }
  // Static, so one directory lasts for the whole suite instead of one test; TearDownTestSuite
  // releases it.
  static inline std::unique_ptr<qmt::testing::TempDir> configDir_;
};

TEST_F(AskConversion, DefaultMessages) {
  auto out = defaultOpenAIMessages(
      "chat-model",
      {msg("system", "s"), msg(" ", "dropped"), msg("assistant", "", "why"), msg("assistant", ""),
       msg("user", "look", "", {"AAAA", "BBBB"}, {"image/png"})},
      true);
  // Five messages go in and four come out: the one with a blank role is dropped, while the empty
  // assistant turn survives with its role alone.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], nlohmann::json({{"role", "system"}, {"content", "s"}}));
  EXPECT_EQ(out[1], nlohmann::json({{"role", "assistant"}, {"reasoning_content", "why"}, {"content", nullptr}}));
  EXPECT_EQ(out[2], nlohmann::json({{"role", "assistant"}}));
  const auto& parts = out[3]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], nlohmann::json({{"type", "text"}, {"text", "look"}}));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,AAAA");
  // The MIME list has one entry for two images, so the second falls back to JPEG. The prefix
  // "data:image/jpeg;" is exactly 16 characters.
  EXPECT_EQ(parts[2]["image_url"]["url"].get<std::string>().substr(0, 16), "data:image/jpeg;");

  auto textOnly = defaultOpenAIMessages("chat-model", {msg("user", "  look ", "", {"AAAA", "BBBB"})}, false);
  EXPECT_EQ(textOnly[0]["content"], "look\n\n[本条含 2 张图片，当前 API 不支持视觉输入，图片未发送]");
}

TEST_F(AskConversion, MultimodalFallbackAndImageModels) {
  // Blank text adds no part and the blank image yields no URL, so only the single-space part
  // remains.
  EXPECT_EQ(openAIMultimodalContent("user", "  ", "", {" "}, {}),
            nlohmann::json::array({{{"type", "text"}, {"text", " "}}}));

  std::string longText;
  for (int i = 0; i < 1000; ++i) longText += "画";
  auto z = dashscopeZImageMessages("z-image-turbo", {msg("user", "old"), msg("assistant", "a"),
                                                      msg("user", longText, "", {"AAAA"})});
  ASSERT_EQ(z.size(), 1u);
  std::string text = z[0]["content"][0]["text"];
  // The exact size also shows that the note about the ignored image was cut off, since it follows
  // the 1000 characters.
  EXPECT_EQ(text.size(), 800u * 3);  // 800 code points of three bytes each
  EXPECT_TRUE(dashscopeZImageMessages("z-image-turbo", {}).empty());

  auto onlyLast = defaultOpenAIMessages("z-image-turbo", {msg("user", "first"), msg("user", "second", "", {"AAAA"})},
                                        true);
  ASSERT_EQ(onlyLast.size(), 1u);
  EXPECT_TRUE(onlyLast[0]["content"].is_string());  // vision is off for image models
}

}  // namespace
}  // namespace qmt
