// The head-and-tail output buffer: what is kept, what is said about the rest, and the
// mark search across appends.
#include <gtest/gtest.h>

#include "shell/output_buffer.h"

namespace qmt {
namespace {

TEST(OutputBufferTest, KeepsHeadAndTailAndCountsTheRest) {
  struct Case {
    std::vector<std::string> appends;
    std::string want;  // the snapshot; "#N" stands for the omitted line of N bytes
  } cases[] = {
      {{"abc", "def"}, "abcdef"},
      {{"abcdefgh"}, "abcdefgh"},                 // exactly head + tail
      {{"abcdefghij"}, "abcd#2ghij"},             // one large append
      {{"abcd", "ef", "ghij", "kl"}, "abcd#4ijkl"},  // the tail rolls
      {{"ab", "cdefghijklmnopq"}, "abcd#9nopq"},  // an append longer than the tail
  };
  for (const auto& c : cases) {
    OutputBuffer b(4, 4);
    size_t total = 0;
    for (const auto& a : c.appends) {
      b.Append(a);
      total += a.size();
    }
    std::string want = c.want;
    if (size_t at = want.find('#'); at != std::string::npos) {
      uint64_t n = std::stoull(want.substr(at + 1));
      size_t digits = std::to_string(n).size();
      want.replace(at, 1 + digits, OutputBuffer::OmittedLine(n));
      EXPECT_EQ(b.omitted(), n);
    }
    EXPECT_EQ(b.Snapshot(), want);
    EXPECT_EQ(b.total(), total);
  }
}

TEST(OutputBufferTest, MemoryStaysBounded) {
  OutputBuffer b(1024, 4096);
  std::string chunk(1000, 'x');
  for (int i = 0; i < 10000; ++i) b.Append(chunk);
  b.Append("END");
  std::string snap = b.Snapshot();
  EXPECT_LE(snap.size(), 1024 + 4096 + 100u);
  EXPECT_EQ(snap.substr(snap.size() - 3), "END");
  EXPECT_EQ(b.total(), 10000u * 1000 + 3);
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.Snapshot(), "");
}

TEST(OutputBufferTest, ContainsSinceFindsSplitNeedles) {
  OutputBuffer b(8, 8);
  b.Append("xxBOT");
  EXPECT_FALSE(b.ContainsSince("BOTEND", 0));
  b.Append("EN");  // "BOTEN" crosses from head into tail
  b.Append("D1");
  EXPECT_TRUE(b.ContainsSince("BOTEND", 7));
  EXPECT_FALSE(b.ContainsSince("BOTEND", 12));  // nothing new since 12

  OutputBuffer rolled(4, 8);
  rolled.Append(std::string(100, 'y'));
  rolled.Append("BOTE");
  rolled.Append("ND");
  EXPECT_TRUE(rolled.ContainsSince("BOTEND", 104));
  EXPECT_FALSE(rolled.ContainsSince("NOPE", 0));
}

}  // namespace
}  // namespace qmt
