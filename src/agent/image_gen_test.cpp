/*
 * Checks how generated images travel from a provider's answer to the task's attachments. The
 * ImageAnswer tests call the parsing and formatting functions on literal input, without a server.
 * The ImageRun tests store a user message, queue answers on two fake servers, one for the model
 * service and one for the image files, and then run the whole generation. They compare the request
 * that was sent, the records that reached the sink, and the attachment rows and files left behind.
 * Answers and messages must be in place before the run starts.
 */
#include "agent/image_gen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/media_testing.h"
#include "core/test_helpers.h"
#include "media/media_tools.h"

namespace qmt {
namespace {
using namespace qmt::testing;
using json = nlohmann::json;
using Urls = std::vector<std::string>;

LLMMessage msg(std::string role, std::string content) {
  LLMMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(ImageAnswer, AddressesFromEveryAnswerForm) {
  const Urls two = {"https://cdn.example/a.png", "https://cdn.example/b.jpg"};
  // The same two addresses are wrapped in each form, so the parsed list must keep both their
  // number and their order whichever shape the answer has.
  for (auto form : {fake::ImageForm::kImageURLObject, fake::ImageForm::kImageURLString, fake::ImageForm::kImageKey,
                    fake::ImageForm::kDashScope, fake::ImageForm::kDeepInJSON}) {
    auto urls = parseZImageImageURLs(fake::ImageAnswer(two, form).body);
    ASSERT_TRUE(urls) << static_cast<int>(form);
    EXPECT_EQ(*urls, two) << static_cast<int>(form);
  }

  struct Case {
    const char* body;
    Urls urls;
  };
  const Case cases[] = {
      // Content parts are taken as they are (not trimmed, any scheme); a text part is none.
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"},{"image":" https://h/a.webp"},
          {"image":" ","image_url":"ftp://h/x.png"},{"image_url":{"url":"https://h/c.jpeg"}}]}}]})",
       {" https://h/a.webp", "ftp://h/x.png", "https://h/c.jpeg"}},
      // A string content falls through to the deep walk, which takes only http(s)
      // image-like values under image keys, each once.
      {R"({"choices":[{"message":{"content":"done"}}],"data":{"file_url":"https://h/z.png",
          "thumb_url":"https://h/z.png","image":"file:///etc/passwd.png","other":"https://h/q.png",
          "page_url":"https://h/index.html","list":[{"image_url":"HTTPS://dashscope-result.oss.aliyuncs.com/x"}]}})",
       {"https://h/z.png"}},
      // DashScope's "output" form without image parts is walked as a whole.
      {R"({"output":{"choices":[{"message":{"content":[{"text":"x"}]}}],"results":[{"url":"n"},
          {"result_url":"https://dashscope-result-bj.oss-cn-beijing.aliyuncs.com/1.bin"}]}})",
       {"https://dashscope-result-bj.oss-cn-beijing.aliyuncs.com/1.bin"}},
  };
  for (const auto& c : cases) {
    auto urls = parseZImageImageURLs(c.body);
    ASSERT_TRUE(urls) << c.body;
    EXPECT_EQ(*urls, c.urls) << c.body;
  }
  // An answer nested far deeper than any stack would hold recursion.
  const size_t depth = 200000;
  // The text is 200,000 opening brackets, one small object and 200,000 closing ones. The arrays
  // have no keys, so the address can only be found by reaching the innermost object.
  std::string deep = std::string(depth, '[') + R"({"image_url":"https://h/deep.png"})" + std::string(depth, ']');
  auto deepUrls = parseZImageImageURLs(deep);
  ASSERT_TRUE(deepUrls);
  EXPECT_EQ(*deepUrls, Urls{"https://h/deep.png"});

  // Text that does not parse, an object without known fields, an empty choice list and an image
  // key holding an ftp address must all end in the same error, so a caller needs to handle only
  // one.
  for (const char* none : {"not json", "{}", R"({"choices":[]})", R"({"data":{"file_url":"ftp://h/a.png"}})"}) {
    auto urls = parseZImageImageURLs(none);
    ASSERT_FALSE(urls) << none;
    EXPECT_EQ(urls.error().message(), kZImageNoURL);
  }
}

TEST(ImageAnswer, DashScopeErrorsDisplayAndPrompt) {
  // With a code, the message is joined as it is, which leaves two spaces after the colon; without
  // one it is trimmed. A nested error message wins over the outer message and code, and no code is
  // put before it.
  EXPECT_EQ(dashScopeAPIErrorMessage(R"({"code":"InvalidApiKey","message":" bad key "})"), "InvalidApiKey:  bad key ");
  EXPECT_EQ(dashScopeAPIErrorMessage(R"({"message":" bad key "})"), "bad key");
  EXPECT_EQ(dashScopeAPIErrorMessage(R"({"error":{"message":" inner "},"message":"outer","code":"C"})"), "inner");
  // An empty result means the body held no usable message, whether it was valid JSON or not. The
  // HTTP 500 case further down shows the status text taking its place.
  EXPECT_EQ(dashScopeAPIErrorMessage(R"({"output":{}})"), "");
  EXPECT_EQ(dashScopeAPIErrorMessage("<html>"), "");

  EXPECT_EQ(formatZImageDisplay({}), "");
  EXPECT_EQ(formatZImageDisplay({"u1", "u2"}), "![生成图片](u1)\n\n![生成图片](u2)");

  std::string longPrompt;
  // Each character takes three bytes in UTF-8, so the limit of 800 characters keeps 2,400 of 3,000
  // bytes. Cutting by bytes would keep fewer characters and could split one. The leading space
  // must go before the cut, or only 799 characters would remain.
  for (int i = 0; i < 1000; ++i) longPrompt += "猫";
  EXPECT_EQ(zImagePromptFromMessages({msg("user", "old"), msg("assistant", "a"), msg("user", " " + longPrompt)}),
            longPrompt.substr(0, 800 * 3));
  // Without a user message the system text is used, trimmed, and the later assistant text is
  // passed over.
  EXPECT_EQ(zImagePromptFromMessages({msg("system", " sys "), msg("assistant", "a")}), "sys");
  EXPECT_EQ(zImagePromptFromMessages({}), "");
}

class ImageRun : public MediaRunTest {
 protected:
  Status run(const std::string& model = "z-image-turbo") {
    return RunZImageForTask(request(model));
  }
  // Makes the fake provider DashScope's compatible-mode host and native API root.
  void becomeDashScope() {
    // One field takes a bare host and port, the other a full root with its scheme. The fixture
    // clears these settings before and after each test, so they do not leak into the next one.
    ProviderFamilyHosts hosts;
    hosts.dashScope = "127.0.0.1:" + std::to_string(provider_->Port());
    hosts.dashScopeAPI = "http://127.0.0.1:" + std::to_string(provider_->Port());
    SetProviderFamilyHosts(hosts);
  }
};

TEST_F(ImageRun, ChatCompletionsAnswerIsShownAndStored) {
  storeUserMessage("an old request");
  // The newer message must be the one sent, with its spaces kept: this path does not trim the
  // prompt.
  storeUserMessage("  a red square  ");
  const std::string png = TinyPNG();
  const std::string url = files_->URL("/files/square.png");
  // The PNG is served as text/html on purpose. The image/png type expected below can therefore
  // only come from the bytes, not from the header.
  files_->Enqueue("/files/square.png", fake::FileAnswer(png, "text/html"));
  provider_->OnChat(fake::ImageAnswer({url}, fake::ImageForm::kImageURLObject));

  auto st = run();
  ASSERT_TRUE(st) << st.error().message();
  auto req = provider_->Requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.Json(), json::parse(R"({"model":"z-image-turbo","stream":false,
      "messages":[{"role":"user","content":"  a red square  "}]})"));

  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Content, "![生成图片](" + url + ")");
  EXPECT_EQ(records_[0].MsgType, "result");
  EXPECT_TRUE(records_[0].Done);
  EXPECT_EQ(records_[0].AiMeta->Model, "z-image-turbo");
  EXPECT_EQ(records_[0].AiMeta->Intent, "ask");

  auto rows = attachments();
  ASSERT_EQ(rows.size(), 1u);
  // The sink fills in the id when it stores the record, so the record has to be published before
  // the attachment row can point to it.
  EXPECT_EQ(rows[0].MessageID, records_[0].ID);
  EXPECT_EQ(rows[0].Kind, "image");
  EXPECT_EQ(rows[0].MimeType, "image/png");
  EXPECT_EQ(rows[0].Filename, "generated.png");
  EXPECT_EQ(ReadFileText(rows[0].StoragePath), png);
  // The provider's key belongs to the model request and must not be passed on to the host that
  // serves the image.
  EXPECT_FALSE(files_->Requests().at(0).HasHeader("authorization"));
}

TEST_F(ImageRun, DashScopeNativeGeneration) {
  becomeDashScope();
  // Saved again after the hosts were changed, so the run uses a provider entry made while this
  // address counts as DashScope.
  providerId_ = saveProvider(provider_->BaseURL(), kKey);
  std::string longPrompt(1000, 'p');
  storeUserMessage(longPrompt);
  const std::string png = TinyPNG();
  files_->Enqueue("/img/1.png", fake::FileAnswer(png, "image/png"));
  provider_->Enqueue(std::string(kDashScopeImageGenerationPath),
                     fake::ImageAnswer({files_->URL("/img/1.png")}, fake::ImageForm::kDashScope));

  auto st = run();
  ASSERT_TRUE(st) << st.error().message();
  auto req = provider_->Requests().at(0);
  EXPECT_EQ(req.path, kDashScopeImageGenerationPath);
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kKey);
  // The JSON library reads a list of key-value pairs as an object, so the extra braces around
  // "text" make the content an array holding one object. The prompt of 1,000 characters arrives
  // cut to 800.
  EXPECT_EQ(req.Json(), json({{"model", "z-image-turbo"},
                              {"input", {{"messages", {{{"role", "user"}, {"content", {{{"text", longPrompt.substr(0, 800)}}}}}}}}},
                              {"parameters", {{"size", "1024*1024"}, {"prompt_extend", false}}}}));
  ASSERT_EQ(attachments().size(), 1u);
}

TEST_F(ImageRun, DashScopeFailures) {
  becomeDashScope();
  providerId_ = saveProvider(provider_->BaseURL(), kKey);
  const std::string path(kDashScopeImageGenerationPath);
  struct Case {
    FakeResponse answer;
    std::string error;
  };
  // A body with code and message gives "code: message", prefixed by the HTTP status for the 429.
  // The 500 has no JSON body and falls back to the status line. The last answer is well formed but
  // has no choices, so parsing fails instead.
  const Case cases[] = {
      {fake::DashScopeError("InvalidParameter", "bad size"), "InvalidParameter: bad size"},
      {fake::RawAnswer(500, "oops"), "DashScope HTTP 500: 500 Internal Server Error"},
      {fake::DashScopeError("Throttling", "slow down", 429), "DashScope HTTP 429: Throttling: slow down"},
      {fake::JsonAnswer({{"output", {{"choices", json::array()}}}}), "未解析到图片地址"},
  };
  storeUserMessage("a cat");
  for (const auto& c : cases) {
    provider_->Enqueue(path, c.answer);
    auto st = run();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // A failed run reports only through its returned status; no record is published for it.
  EXPECT_TRUE(records_.empty());

  // A blank last user message sends nothing.
  storeUserMessage("   ");
  // Clears the requests of the loop above, so the zero below speaks for this run alone. The blank
  // message must not fall back to the earlier "a cat".
  provider_->Reset();
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kZImageNoPrompt);
  EXPECT_EQ(provider_->RequestCount(), 0u);
}

TEST_F(ImageRun, UnsafeOrFailedAddressesAreNotSaved) {
  storeUserMessage("draw");
  // The body starts as a real PNG and grows past 10,485,760 bytes by the size of that PNG, so its
  // size is what gets it refused, not its format.
  files_->Enqueue("/huge.png",
                  fake::StreamedFile({TinyPNG(), std::string(10485760, 'x')}, "image/png"));
  files_->Enqueue("/page.png", fake::FileAnswer("<html>hi</html>", "image/png"));
  const Urls urls = {"file:///etc/passwd", files_->URL("/huge.png"), files_->URL("/page.png"),
                     files_->URL("/missing.png")};
  provider_->OnChat(fake::ImageAnswer(urls, fake::ImageForm::kImageKey));
  CaptureStdout console;
  auto st = run();
  ASSERT_TRUE(st) << st.error().message();  // the answer stands; only saving failed
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Content, formatZImageDisplay(urls));
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(filesUnder("images"), 0u);
  // Four addresses but three requests: the file address is refused before anything is sent.
  EXPECT_EQ(files_->RequestCount(), 3u);
  std::string out = console.Text();
  EXPECT_THAT(out, ::testing::HasSubstr("保存生成图片到本地失败 (file:///etc/passwd): 下载地址仅支持 http 和 https"));
  EXPECT_THAT(out, ::testing::HasSubstr("文件过大"));
  EXPECT_THAT(out, ::testing::HasSubstr("图片格式无法识别"));
  EXPECT_THAT(out, ::testing::HasSubstr("本地保存生成图片:未能保存任何生成图片到本地"));
}

}  // namespace
}  // namespace qmt
