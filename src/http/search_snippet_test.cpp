#include "http/search_snippet.h"

#include <gtest/gtest.h>

#include <string>

namespace qmt::http {
namespace {

bool validUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(SearchSnippet, ShortTextsAreShownWholeWithWhiteSpaceAndColoursCleaned) {
  struct Case {
    std::string text, needle, want;
  };
  const Case cases[] = {
      {"Install nginx now", "NGINX", "Install nginx now"},
      {"line one\r\n\tline two  \n", "two", "line one line two"},
      {"\x1b[31mred\x1b[0m text", "red", "red text"},
      {"no hit here", "absent", "no hit here"},
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchSnippet(c.text, c.needle), c.want) << c.text;
}

TEST(SearchSnippet, LongTextsAreCutAroundTheHitOnWholeCharacters) {
  // Three-byte characters on both sides put every possible cut inside a character
  // for one of the offsets.
  for (int offset = 0; offset < 3; ++offset) {
    std::string before = std::string(offset, 'a');
    for (int i = 0; i < 100; ++i) before += "汉";
    std::string after;
    for (int i = 0; i < 100; ++i) after += "字";
    std::string s = SearchSnippet(before + "NEEDLE" + after, "needle");
    EXPECT_TRUE(validUtf8(s)) << offset;
    EXPECT_TRUE(s.starts_with("…汉")) << s;
    EXPECT_TRUE(s.ends_with("字…")) << s;
    EXPECT_NE(s.find("汉NEEDLE字"), std::string::npos) << s;
    EXPECT_LE(s.size(), kSnippetBefore + 6 + kSnippetAfter + 2 * std::string("…").size());
  }
  // A hit at the very end of a megabyte of output: only its surroundings come back.
  std::string big(1 << 20, 'x');
  big += " the end";
  std::string tail = SearchSnippet(big, "the end");
  EXPECT_TRUE(tail.starts_with("…x")) << tail.substr(0, 10);
  EXPECT_TRUE(tail.ends_with("x the end"));
  EXPECT_LT(tail.size(), 256u);
  // Not found: the start of the text.
  std::string head = SearchSnippet(big, "absent");
  EXPECT_EQ(head, std::string(kSnippetAfter, 'x') + "…");
}

}  // namespace
}  // namespace qmt::http
