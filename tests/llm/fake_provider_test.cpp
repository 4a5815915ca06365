// The fake provider itself: scripted answers per path, the answer forms later tests
// rely on, recording, and the stream and hold behaviours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "support/fake_provider.h"

namespace qmt {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::FakeProvider;
namespace fake = testing::fake;

// Runs a provider of its own for each test, started in SetUp and reached over real HTTP, so
// scripted answers and recorded requests don't carry over between tests. A test scripts an answer
// on server_ first and then fetches it, mostly through Get.
class FakeProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeProvider::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  // A failed transfer is recorded as a test failure and yields an empty HttpResponse, so the
  // caller's checks still run. An error status such as 404 counts as a completed transfer and is
  // returned as it is.
  HttpResponse Get(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.url = server_->URL(path);
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("X-Test", "yes");
    auto r = HTTPClient(std::chrono::seconds(30), false).Do(req);
    // The streamed message is evaluated just when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::unique_ptr<FakeProvider> server_;
};

// The first Get uses up the queued PNG answer. The second finds the queue empty and gets the
// default, told apart by its text/plain type. The POST goes to a path with no script at all and
// gets a 404.
TEST_F(FakeProviderTest, QueuesThenDefaultThenNotFound) {
  server_->Enqueue("/files/a.png", fake::FileAnswer("PNGDATA", "image/png"));
  server_->SetDefault("/files/a.png", fake::RawAnswer(200, "default", "text/plain"));
  EXPECT_EQ(Get("/files/a.png").body, "PNGDATA");
  EXPECT_EQ(Get("/files/a.png").Header("content-type"), "text/plain");
  HttpResponse missing = Get("/v1/chat/completions", "POST", R"({"model":"m"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("\"error\""));

  // Requests are kept in order of arrival, and the one answered with 404 is recorded too, so the
  // POST is at index 2.
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  // Get sent this header as X-Test; the different spelling checks that the lookup ignores case.
  EXPECT_EQ(reqs[2].Header("X-TEST"), "yes");
  EXPECT_EQ(reqs[2].Json()["model"], "m");
  server_->Reset();
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(FakeProviderTest, AnswerForms) {
  struct Case {
    testing::FakeResponse answer;
    const char* pointer;  // JSON pointer into the answer
    json want;
  } cases[] = {
      {fake::SpeechAnswer("UklGRg==", "wav"), "/choices/0/message/audio/data", "UklGRg=="},
      {fake::SpeechURLAnswer("http://127.0.0.1:1/a.wav"), "/choices/0/message/audio/url", "http://127.0.0.1:1/a.wav"},
      {fake::ImageAnswer({"http://h/x.png"}, fake::ImageForm::kImageURLObject), "/choices/0/message/content/0/image_url/url",
       "http://h/x.png"},
      {fake::ImageAnswer({"http://h/x.png"}, fake::ImageForm::kImageURLString), "/choices/0/message/content/0/image_url",
       "http://h/x.png"},
      {fake::ImageAnswer({"http://h/x.png"}, fake::ImageForm::kImageKey), "/choices/0/message/content/0/image",
       "http://h/x.png"},
      {fake::ImageAnswer({"http://h/x.png"}, fake::ImageForm::kDashScope), "/output/choices/0/message/content/0/image",
       "http://h/x.png"},
      {fake::ImageAnswer({"http://h/x.png"}, fake::ImageForm::kDeepInJSON), "/data/0/result/file_url", "http://h/x.png"},
      {fake::DashScopeError("InvalidParameter", "bad size"), "/code", "InvalidParameter"},
      {fake::ErrorAnswer(429, "slow", "rate", 429), "/error/code", 429},
      {fake::ModelList({"a", "b"}), "/data/1/id", "b"},
      {fake::ToolCallAnswer({{"c1", "f", R"({"x":1})"}}), "/choices/0/message/tool_calls/0/function/arguments", R"({"x":1})"},
  };
  for (auto& c : cases) {
    // The Get below consumes this answer in the same turn, so all the cases can share one path.
    server_->Enqueue("/x", c.answer);
    HttpResponse r = Get("/x");
    EXPECT_EQ(r.status, c.answer.status);
    // With exceptions off, a body that isn't JSON gives a discarded value, which the next line
    // reports together with the body.
    json j = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j.at(json::json_pointer(c.pointer)), c.want) << c.pointer;
  }
}

TEST_F(FakeProviderTest, StreamEventsAndDone) {
  server_->OnChat(fake::StreamAnswer({fake::Delta("", "why"), fake::Delta("hi"), fake::UsageEvent(3, 4),
                                      fake::StreamError("boom", "500")}));
  HttpResponse r = Get("/v1/chat/completions", "POST", "{}");
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  auto lines = std::vector<std::string>();
  // Events end with a blank line. For "data: a\n\ndata: b\n\n" the first break is at 7, so the
  // next event starts at 9. Text after the last blank line would not be collected.
  for (std::size_t start = 0, nl; (nl = r.body.find("\n\n", start)) != std::string::npos; start = nl + 2) {
    lines.push_back(r.body.substr(start, nl - start));
  }
  // Four scripted events plus the closing [DONE] make five; the assertion also guards the indexing
  // below.
  ASSERT_EQ(lines.size(), 5u);
  // substr(6) drops the "data: " prefix and leaves the JSON.
  EXPECT_EQ(json::parse(lines[0].substr(6))["choices"][0]["delta"]["reasoning_content"], "why");
  EXPECT_EQ(json::parse(lines[2].substr(6))["usage"]["completion_tokens"], 4);
  EXPECT_EQ(json::parse(lines[3].substr(6))["error"]["code"], "500");
  EXPECT_EQ(lines[4], "data: [DONE]");
}

TEST_F(FakeProviderTest, HoldEndsWhenTheClientLeaves) {
  server_->OnChat(fake::Hold());
  auto token = CancelToken::Create();
  // Do blocks this thread, so the cancel has to come from another one. Waiting for the recorded
  // request makes sure the cancel hits a held answer and not a request still on its way.
  std::thread canceller([&] {
    ASSERT_TRUE(server_->WaitForRequests(1));
    token->Cancel();
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server_->BaseURL() + "/chat/completions";
  req.body = "{}";
  auto r = HTTPClient(std::chrono::seconds(30), false).Do(req, token.get());
  canceller.join();
  EXPECT_FALSE(r);
  // A further request shows that the abandoned hold doesn't keep the provider from answering.
  server_->OnChat(fake::ChatAnswer("after"));
  EXPECT_THAT(Get("/v1/chat/completions", "POST", "{}").body, HasSubstr("after"));
}

}  // namespace
}  // namespace qmt
