// The scrollback keeps exactly the newest bytes, in order, however they arrive.
#include <gtest/gtest.h>

#include "term/scrollback.h"

namespace qmt::term {
namespace {

TEST(ScrollbackTest, KeepsTheNewestBytesInOrder) {
  // Appends of every size relative to the capacity, checked against a plain string.
  for (size_t chunk : {1u, 3u, 7u, 16u, 17u, 40u}) {
    Scrollback s(16);
    std::string all;
    for (int i = 0; i < 20; ++i) {
      std::string piece;
      for (size_t k = 0; k < chunk; ++k) piece += static_cast<char>('a' + (i * 7 + k) % 26);
      s.Append(piece);
      all += piece;
    }
    std::string want = all.substr(all.size() - 16);
    // Without a line break the whole kept part is replayed.
    EXPECT_EQ(s.Snapshot(), want) << "chunk " << chunk;
    EXPECT_EQ(s.size(), 16u);
  }
}

TEST(ScrollbackTest, ReplayStartsAtALineOnceBytesWereDropped) {
  Scrollback s(32);
  s.Append("first line\r\nsecond\r\n");
  EXPECT_EQ(s.Snapshot(), "first line\r\nsecond\r\n");  // nothing dropped: all of it
  s.Append("third line is long\r\n");                   // drops the front
  EXPECT_EQ(s.Snapshot(), "second\r\nthird line is long\r\n");  // not "ne\r\n..."
  Scrollback empty(8);
  EXPECT_EQ(empty.Snapshot(), "");
}

}  // namespace
}  // namespace qmt::term
