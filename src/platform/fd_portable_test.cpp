// The reader that can be cancelled, on both systems: Cancel ends a read that waits on
// a pipe whose writer is still open.
#include <array>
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

}  // namespace
}  // namespace qmt::platform
