/*
 * Checks the Base64 codec in both directions against fixed pairs, then the shape and freshness of
 * generated UUIDs, and last the trimming and splitting of text.
 */
#include "core/base64.h"

#include <re2/re2.h>
#include <set>

#include <gtest/gtest.h>

#include "core/text.h"
#include "core/uuid.h"

namespace qmt {
namespace {

TEST(Base64Test, RoundTripAndStrictDecoding) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value(), c.plain);
  }
  // These cover a short length, padding too early or before the end, and characters outside the
  // alphabet; "-" belongs only to the URL-safe variant.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm-v", "=Zm9"}) {
    auto got = Base64Decode(bad);
    ASSERT_FALSE(got) << bad;
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(got.error().message().rfind("illegal base64 data at input byte ", 0), 0u) << bad;
  }
}

TEST(UuidTest, VersionFourLowerCaseAndFresh) {
  std::set<std::string> seen;
  const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TextTest, TrimSpaceIncludesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(TrimSpace("中文"), "中文");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(SplitText("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace qmt
