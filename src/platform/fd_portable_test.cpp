// The reader that can be cancelled, on both systems: Cancel ends a read that waits on
// a pipe whose writer is still open.
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace qmt::platform {
namespace {

TEST(CancellableReaderTest, CancelEndsABlockedRead) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto reader = CancellableReader::Create(std::move(pipe->read));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(WriteAll(pipe->write.get(), "ab"));
  std::array<char, 8> buf;
  auto n = reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "ab");
  std::thread canceller([&] { reader->Cancel(); });
  auto ended = reader->Read(buf);  // blocks until Cancel: the writer is still open
  canceller.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0u);
  EXPECT_TRUE(reader->cancelled());
}

// A write into a pipe nobody drains ends by the deadline or the wake event, whichever
// comes first, with the error saying which; what fits goes through.
TEST(WriteAllUntilTest, AFullPipeEndsByTheDeadlineOrTheWakeEvent) {
  const std::string tooMuch(4 << 20, 'x');  // far more than any pipe buffer
  struct Case {
    const char* what;
    bool wake;
    ErrorCode want;
  } cases[] = {
      {"deadline", false, ErrorCode::kTimeout},
      {"wake event", true, ErrorCode::kCancelled},
  };
  for (const auto& c : cases) {
    auto pipe = MakePipe();
    ASSERT_TRUE(pipe) << pipe.error().message();
    ASSERT_TRUE(SetNonBlocking(pipe->write.get(), true));
    auto wake = WakeEvent::Create();
    ASSERT_TRUE(wake) << wake.error().message();
    auto deadline = std::chrono::steady_clock::now() + (c.wake ? std::chrono::hours(1) : std::chrono::milliseconds(200));
    std::thread waker;
    if (c.wake) waker = std::thread([&] { wake->Signal(); });
    auto written = WriteAllUntil(pipe->write.get(), tooMuch, deadline, wake->fd());
    if (waker.joinable()) waker.join();
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().code(), c.want) << c.what << ": " << written.error().message();
  }

  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto wake = WakeEvent::Create();
  ASSERT_TRUE(wake);
  ASSERT_TRUE(WriteAllUntil(pipe->write.get(), "fits", std::chrono::steady_clock::now() + std::chrono::seconds(30),
                            wake->fd()));
  std::array<char, 16> buf{};
  auto got = ReadSome(pipe->read.get(), buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.data(), *got), "fits");
}

// A duplicate stays usable after the original is closed.
TEST(DuplicateFdTest, TheCopyOutlivesTheOriginal) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto copy = DuplicateFd(pipe->write.get());
  ASSERT_TRUE(copy) << copy.error().message();
  pipe->write.Reset();
  ASSERT_TRUE(WriteAll(copy->get(), "via copy"));
  copy->Reset();
  std::string text;
  std::array<char, 16> buf{};
  for (;;) {
    auto got = ReadSome(pipe->read.get(), buf);
    ASSERT_TRUE(got) << got.error().message();
    if (*got == 0) break;
    text.append(buf.data(), *got);
  }
  EXPECT_EQ(text, "via copy");
}

}  // namespace
}  // namespace qmt::platform
