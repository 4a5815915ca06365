// The session drains its terminal whether or not a browser is attached, replays a
// bounded scrollback before the live stream, and bounds the typed input it holds.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "term/fake_backend_test.h"
#include "term/terminal_session.h"

namespace qmt::term {
namespace {

using testing::FakeBackend;
using testing::FakeTerminal;
using testing::RecordingSink;

std::shared_ptr<TerminalSession> StartFake(const std::shared_ptr<FakeTerminal>& t,
                                           TerminalSession::EndedCallback onEnded = {}) {
  return TerminalSession::Start(std::make_unique<FakeBackend>(t), std::move(onEnded));
}

TEST(TerminalSessionTest, UnattachedOutputIsDrainedAndTheNewestMiBReplayedFirst) {
  auto t = std::make_shared<FakeTerminal>();
  auto s = StartFake(t);
  // 3 MiB of numbered lines with nobody attached: all of it is read (the program is
  // never held up), the last 1 MiB is kept.
  std::string all;
  for (int i = 0; all.size() < 3u << 20; ++i) all += "line " + std::to_string(i) + "\r\n";
  for (size_t at = 0; at < all.size(); at += 50000) t->Emit(all.substr(at, 50000));
  t->Emit("MARK\r\n");
  all += "MARK\r\n";
  t->WaitDrained();
  auto sink = std::make_shared<RecordingSink>();
  s->Attach(sink);
  std::string replay = sink->Text();
  ASSERT_TRUE(replay.ends_with("MARK\r\n"));
  EXPECT_LE(replay.size(), TerminalSession::kScrollbackBytes);
  EXPECT_GT(replay.size(), TerminalSession::kScrollbackBytes - 4096);
  EXPECT_TRUE(replay.starts_with("line "));  // a whole line first
  EXPECT_EQ(all.substr(all.size() - replay.size()), replay);
  for (const auto& c : sink->Chunks()) EXPECT_LE(c.size(), TerminalSession::kChunkBytes);

  // Then the live stream, in order, and the end once.
  t->Emit("live one\r\n");
  t->Emit("live two\r\n");
  ASSERT_TRUE(sink->WaitText("live one\r\nlive two\r\n"));
  t->End();
  ASSERT_TRUE(sink->WaitEnd());
  EXPECT_TRUE(s->ended());
  // A browser attaching to an ended terminal gets the scrollback and the end at once.
  auto late = std::make_shared<RecordingSink>();
  s->Attach(late);
  EXPECT_TRUE(late->Text().ends_with("live two\r\n"));
  EXPECT_EQ(late->Ends(), 1);
  s->Close();
  EXPECT_EQ(sink->Ends(), 1);
}

TEST(TerminalSessionTest, EndedCallbackOnlyWhenTheTerminalEndsByItself) {
  std::atomic<int> ended{0};
  auto t1 = std::make_shared<FakeTerminal>();
  auto s1 = StartFake(t1, [&](TerminalSession& s) {
    ++ended;
    s.Close();  // closing from within the callback is allowed
  });
  t1->End();
  auto sink = std::make_shared<RecordingSink>();
  s1->Attach(sink);
  ASSERT_TRUE(sink->WaitEnd());
  ASSERT_TRUE(t1->WaitClosed());
  EXPECT_EQ(ended.load(), 1);

  std::atomic<int> ended2{0};
  auto t2 = std::make_shared<FakeTerminal>();
  auto s2 = StartFake(t2, [&](TerminalSession&) { ++ended2; });
  s2->Close();
  EXPECT_TRUE(t2->Closed());
  EXPECT_EQ(ended2.load(), 0);
}

TEST(TerminalSessionTest, TypedInputIsBoundedAndResumesWhenTaken) {
  auto t = std::make_shared<FakeTerminal>();
  auto s = StartFake(t);
  t->BlockWrites(true);  // a program that reads no input
  std::string kib(1024, 'k');
  std::promise<void> resumed;
  auto resumedFuture = resumed.get_future();
  std::atomic<int> resumes{0};
  bool goOn = true;
  size_t sent = 0;
  while (goOn && sent < 4 * TerminalSession::kInputLimit) {
    goOn = s->Write(kib, [&] {
      if (resumes++ == 0) resumed.set_value();
    });
    sent += kib.size();
  }
  EXPECT_FALSE(goOn) << "the queue never said stop";
  EXPECT_LE(sent, TerminalSession::kInputLimit + 2 * kib.size());
  EXPECT_EQ(resumes.load(), 0);
  t->BlockWrites(false);
  // Once the program reads again the caller is told to go on, and everything typed
  // arrives in order.
  ASSERT_EQ(resumedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string want;
  for (size_t i = 0; i < sent / kib.size(); ++i) want += kib;
  ASSERT_TRUE(t->WaitInputSize(want.size()));
  EXPECT_EQ(resumes.load(), 1);

  // Resize clamps nonsense sizes instead of passing them on.
  ASSERT_TRUE(s->Resize(1, 0));
  ASSERT_TRUE(s->Resize(100000, 30));
  EXPECT_EQ(t->Resizes(), (std::vector<std::pair<int, int>>{{80, 24}, {32767, 30}}));
  s->Close();
}

TEST(TerminalSessionTest, DelayedInputComesAfterItsDelay) {
  auto t = std::make_shared<FakeTerminal>();
  auto s = StartFake(t);
  s->TypeAfter(std::chrono::milliseconds(150), "cd '/srv'\r\n");
  ASSERT_TRUE(t->WaitInput("cd '/srv'\r\n"));
  // A close before the delay drops it without waiting for it.
  auto t2 = std::make_shared<FakeTerminal>();
  auto s2 = StartFake(t2);
  s2->TypeAfter(std::chrono::hours(1), "never");
  s2->Close();
  EXPECT_EQ(t2->input, "");
  s->Close();
}

}  // namespace
}  // namespace qmt::term
