/*
 * Runs FetchMediaURL against a local fake server that plays back queued answers. The tests cover
 * the size cap, the error texts, the accepted address schemes and redirects, the headers sent and
 * cancellation. Answers have to be queued before the fetch that consumes them, and the request
 * count shows whether anything was sent.
 */
#include "attach/media_fetch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_provider.h"

namespace qmt {
namespace {
using namespace qmt::testing;

// Each test gets its own server, so queued answers and request counts don't carry over. The
// default cap of 64 bytes keeps the bodies small enough to build by hand.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeProvider::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }
  Result<FetchedMedia> fetch(const std::string& url, std::int64_t cap = 64, CancelToken* token = nullptr) {
    return FetchMediaURL(url, MediaKind::kImage, client_, token, cap);
  }
  std::unique_ptr<FakeProvider> server_;
  HttpClient client_{std::chrono::seconds(30), std::nullopt};
};

TEST_F(FetchTest, BodiesWithinAndOverTheCap) {
  const std::string cap(64, 'x');
  // The cap is inclusive: 64 bytes pass and 65 fail.
  server_->Enqueue("/exact", fake::FileAnswer(cap, "image/png"));
  server_->Enqueue("/over", fake::FileAnswer(cap + "y", "image/png"));
  // Without a Content-Length the cap is counted on the bytes as they arrive.
  server_->Enqueue("/over-streamed", fake::StreamedFile({std::string(40, 'a'), std::string(25, 'b')}, "image/png"));
  // The chunks add up to exactly 64, while those of the answer above reach 65 with the second
  // chunk.
  server_->Enqueue("/streamed", fake::StreamedFile({std::string(40, 'a'), std::string(24, 'b')}, "image/png"));

  auto exact = fetch(server_->URL("/exact"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->bytes, cap);
  EXPECT_EQ(exact->contentType, "image/png");
  auto streamed = fetch(server_->URL("/streamed"));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->bytes.size(), 64u);

  for (const char* path : {"/over", "/over-streamed"}) {
    auto r = fetch(server_->URL(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), kMediaTooLarge) << path;
  }
}

TEST_F(FetchTest, ErrorTextsNameTheMedia) {
  server_->Enqueue("/gone.wav", fake::RawAnswer(404, "no"));
  auto audio = FetchMediaURL(server_->URL("/gone.wav"), MediaKind::kAudio, client_, nullptr, 64);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "下载音频 HTTP 404");

  server_->Enqueue("/cut.png", fake::StreamedFile({"abc", "def"}, "image/png", std::chrono::milliseconds(0), true));
  auto cut = fetch(server_->URL("/cut.png"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("下载图片失败: ")) << cut.error().message();
}

TEST_F(FetchTest, OnlyHttpAndHttpsAddressesAreFollowed) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "data:image/png;base64,AAAA",
                          "javascript:alert(1)", "//127.0.0.1/a.png", "gopher://127.0.0.1:70/a.png", ""}) {
    auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), kMediaURLSchemeRefused) << url;
  }
  // Still zero, so the addresses were refused before any request went out.
  EXPECT_EQ(server_->RequestCount(), 0u);

  // A redirect is followed only to http or https.
  server_->Enqueue("/to-file", fake::Redirect("file:///etc/passwd"));
  auto toFile = fetch(server_->URL("/to-file"));
  ASSERT_FALSE(toFile);
  EXPECT_TRUE(toFile.error().message().starts_with("下载图片失败: ")) << toFile.error().message();

  server_->Enqueue("/moved", fake::Redirect(server_->URL("/real.png")));
  server_->Enqueue("/real.png", fake::FileAnswer("png", "image/png"));
  // The upper-case scheme and the surrounding spaces check that the address is trimmed and its
  // scheme compared without regard to case.
  auto moved = FetchMediaURL(" HTTP://127.0.0.1:" + std::to_string(server_->Port()) + "/moved ", MediaKind::kImage,
                             client_, nullptr, 64);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->bytes, "png");
}

TEST_F(FetchTest, TheRequestCarriesNoCredential) {
  server_->Enqueue("/a.png", fake::FileAnswer("png", "image/png"));
  ASSERT_TRUE(fetch(server_->URL("/a.png")));
  auto req = server_->Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_FALSE(req.HasHeader("authorization"));
  EXPECT_FALSE(req.HasHeader("api-key"));
  EXPECT_FALSE(req.HasHeader("cookie"));
}

TEST_F(FetchTest, TheTokenEndsADownloadInFlight) {
  server_->Enqueue("/slow.png", fake::Hold());
  auto token = CancelToken::Create();
  std::thread canceller([&] {
    // Waits until the request has reached the server; an earlier cancel would be caught by the
    // check before sending, and the transfer itself would go untested.
    ASSERT_TRUE(server_->WaitForRequests(1));
    token->Cancel();
  });
  auto r = fetch(server_->URL("/slow.png"), 64, token.get());
  // Must come before the assertions: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCancelled)) << r.error().message();

  // A token that has fired already sends nothing.
  auto again = fetch(server_->URL("/slow.png"), 64, token.get());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorCode::kCancelled));
  // The count is still 1 from the first fetch, so the second one stopped before sending.
  EXPECT_EQ(server_->RequestCount(), 1u);
}

}  // namespace
}  // namespace qmt
