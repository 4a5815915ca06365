// A program started on a pseudo-terminal has it as its controlling terminal and sees
// the window size.
#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pty.h"

namespace qmt::platform {
namespace {

TEST(PtyTest, ChildRunsOnItsControllingTerminal) {
  auto pty = OpenPty(100, 30);
  ASSERT_TRUE(pty) << pty.error().message();
  SpawnOptions o;
  o.argv = {"sh", "-c", "tty; stty size; [ -t 0 ] && echo isatty; exec 0</dev/tty && echo ctty"};
  auto child = SpawnOnTerminal(o, pty->slavePath);
  ASSERT_TRUE(child) << child.error().message();
  std::string out;
  std::array<char, 512> buf;
  // The slave closes when the child exits: reading the master then fails with EIO.
  for (;;) {
    auto n = ReadSome(pty->master.get(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(child->Wait().value_or(-1), 0);
  EXPECT_THAT(out, ::testing::HasSubstr(pty->slavePath));
  EXPECT_THAT(out, ::testing::HasSubstr("30 100"));
  EXPECT_THAT(out, ::testing::HasSubstr("isatty"));
  EXPECT_THAT(out, ::testing::HasSubstr("ctty"));
}

}  // namespace
}  // namespace qmt::platform
