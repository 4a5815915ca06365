// The session drains its terminal whether or not a browser is attached, replays a
// bounded scrollback before the live stream, and bounds the typed input it holds; a
// program that stops reading has its waiting input dropped and never holds up the
// loop the other terminals run on.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "term/fake_backend_test.h"
#include "term/terminal_loop.h"
#include "term/terminal_session.h"

namespace qmt::term {
namespace {

using testing::FakeBackend;
using testing::FakeTerminal;
using testing::RecordingSink;

// One loop for the file's sessions, as the program has one for all its terminals.
TerminalLoop& Loop() {
  static TerminalLoop loop;
  return loop;
}

std::shared_ptr<TerminalSession> StartFake(const std::shared_ptr<FakeTerminal>& t,
                                           TerminalSession::EndedCallback onEnded = {},
                                           std::chrono::milliseconds inputStall = TerminalSession::kInputStall) {
  return TerminalSession::Start(Loop().executor(), std::make_unique<FakeBackend>(t), std::move(onEnded), inputStall);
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
    goOn = s->Write(kib, [&](bool taken) {
      EXPECT_TRUE(taken);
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

TEST(TerminalSessionTest, InputAProgramNeverTakesIsDroppedAfterTheStallTime) {
  auto t = std::make_shared<FakeTerminal>();
  auto s = StartFake(t, {}, std::chrono::milliseconds(200));
  t->BlockWrites(true);
  std::promise<bool> outcome;
  auto outcomeFuture = outcome.get_future();
  std::string kib(1024, 'k');
  bool goOn = true;
  for (size_t sent = 0; goOn && sent < 4 * TerminalSession::kInputLimit; sent += kib.size()) {
    goOn = s->Write(kib, [&](bool taken) { outcome.set_value(taken); });
  }
  ASSERT_FALSE(goOn);
  ASSERT_EQ(outcomeFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(outcomeFuture.get()) << "the stalled input was reported as taken";
  // The program reads again: at most the piece that was being written arrives, then
  // what is typed from now on.
  t->BlockWrites(false);
  EXPECT_TRUE(s->Write("after"));
  ASSERT_TRUE(t->WaitInput("after"));
  {
    std::lock_guard lock(t->mu);
    EXPECT_LT(t->input.size(), TerminalSession::kInputLimit / 2);
  }
  s->Close();
}

// A browser with much still to send: the session waits for it, a while.
class BehindSink final : public OutputSink {
 public:
  void OnOutput(std::string_view chunk) override { recorder.OnOutput(chunk); }
  void OnEnd() override { recorder.OnEnd(); }
  bool Behind() const override { return behind.load(); }
  RecordingSink recorder;
  std::atomic<bool> behind{true};
};

// Runs `fn` on the loop and waits for it: every handler queued before it has run.
void OnLoop(std::function<void()> fn) {
  std::promise<void> done;
  boost::asio::post(Loop().executor(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(TerminalSessionTest, AClientThatIsBehindIsWaitedForAWhile) {
  auto t = std::make_shared<FakeTerminal>();
  auto s = StartFake(t);
  auto sink = std::make_shared<BehindSink>();
  s->Attach(sink);
  t->Emit("one;");
  ASSERT_TRUE(sink->recorder.WaitText("one;"));
  t->Emit("two;");
  OnLoop([] {});
  {
    std::lock_guard lock(t->mu);
    EXPECT_EQ(t->readsWaiting, 0) << "the session read on while its client was behind";
    EXPECT_EQ(t->output.size(), 1u);
  }
  // Caught up: the output flows again.
  OnLoop([&] { s->OutputDrained(); });
  ASSERT_TRUE(sink->recorder.WaitText("one;two;"));
  // A client that stays behind is waited for no longer than the patience, and then not
  // again: the program is never held up for good.
  t->Emit("three;");
  ASSERT_TRUE(sink->recorder.WaitText("three;", TerminalSession::kOutputPatience * 10));
  t->Emit("four;");
  ASSERT_TRUE(sink->recorder.WaitText("three;four;"));
  s->Close();
}

// Real programs on local pseudo-terminals, read and written by the loop itself.
class PtySessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<TerminalSession> Start(const std::string& script,
                                         std::chrono::milliseconds inputStall = TerminalSession::kInputStall) {
    TerminalLaunch launch;
    launch.argv = {"/bin/sh", "-c", script};
    launch.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "TERM=xterm-256color"};
    launch.workDir = home_.path().string();
    auto backend = StartTerminalBackend(launch);
    EXPECT_TRUE(backend) << backend.error().message();
    if (!backend) return nullptr;
    auto s = TerminalSession::Start(Loop().executor(), std::move(*backend), {}, inputStall);
    sessions_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (const auto& s : sessions_) s->Close();
  }
  qmt::testing::TempDir home_;
  std::vector<std::shared_ptr<TerminalSession>> sessions_;
};

// A program that echoes every byte itself (no line discipline in between).
constexpr const char* kRawCat = "stty raw -echo; echo RE''ADY; exec cat";

TEST_F(PtySessionTest, KeystrokesEchoAndTheStreamEndsWithTheProgram) {
  auto s = Start(kRawCat);
  ASSERT_TRUE(s);
  auto sink = std::make_shared<RecordingSink>();
  s->Attach(sink);
  ASSERT_TRUE(sink->WaitText("READY"));
  for (char key : std::string("hello")) ASSERT_TRUE(s->Write(std::string(1, key)));
  ASSERT_TRUE(sink->WaitText("hello"));
  // A paste larger than one write of the loop arrives whole and in order.
  std::string paste;
  for (int i = 0; paste.size() < 300000; ++i) paste += std::to_string(i) + ",";
  ASSERT_TRUE(s->Write(paste + "END"));
  ASSERT_TRUE(sink->WaitText(paste + "END"));

  // The stream ends when the program does, also when a job it left behind still
  // holds the terminal.
  struct Case {
    const char* name;
    const char* script;
  };
  for (const Case& c : {Case{"plain exit", "echo bye-$((1+1))"},
                        Case{"background job keeps the terminal", "sleep 600 & echo bye-$((1+1))"}}) {
    SCOPED_TRACE(c.name);
    auto ending = Start(c.script);
    ASSERT_TRUE(ending);
    auto out = std::make_shared<RecordingSink>();
    ending->Attach(out);
    ASSERT_TRUE(out->WaitEnd(std::chrono::seconds(30)));
    EXPECT_TRUE(out->Text().find("bye-2") != std::string::npos) << out->Text();
    EXPECT_TRUE(ending->ended());
  }
}

TEST_F(PtySessionTest, AProgramThatStopsReadingHoldsUpNeitherCallerNorLoop) {
  // The program never reads its terminal again.
  auto stuck = Start("stty raw -echo; echo RE''ADY; exec sleep 600", std::chrono::milliseconds(300));
  ASSERT_TRUE(stuck);
  auto stuckOut = std::make_shared<RecordingSink>();
  stuck->Attach(stuckOut);
  ASSERT_TRUE(stuckOut->WaitText("READY"));
  auto echo = Start(kRawCat);
  ASSERT_TRUE(echo);
  auto echoOut = std::make_shared<RecordingSink>();
  echo->Attach(echoOut);
  ASSERT_TRUE(echoOut->WaitText("READY"));

  std::promise<bool> outcome;
  auto outcomeFuture = outcome.get_future();
  std::string kib(1024, 'x');
  bool goOn = true;
  size_t sent = 0;
  for (; goOn && sent < 8 * TerminalSession::kInputLimit; sent += kib.size()) {
    goOn = stuck->Write(kib, [&](bool taken) { outcome.set_value(taken); });
  }
  EXPECT_FALSE(goOn) << "the queue never said stop";
  // The limit, and what the terminal itself took before it stopped taking more.
  EXPECT_LE(sent, TerminalSession::kInputLimit + (128u << 10));
  // Meanwhile the other terminal on the same loop answers at once.
  ASSERT_TRUE(echo->Write("still-here"));
  ASSERT_TRUE(echoOut->WaitText("still-here"));
  ASSERT_EQ(outcomeFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(outcomeFuture.get());
  // Closing ends the stuck program and its stream.
  stuck->Close();
  EXPECT_TRUE(stuckOut->WaitEnd(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qmt::term
