#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace qmt {
namespace {

std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonParse, NestingBoundCountsOnlyStructuralBrackets) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += "{\"a\":";
  objects += "1" + std::string(257, '}');
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {objects, false},
      {nested(100000), false},
      // Brackets in strings, also after escaped quotes and backslashes, do not nest.
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"[\"\\\\\"," + nested(kMaxJsonDepth - 1) + "]", true},
      {"[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
      // Closers before openers never make the count negative.
      {"]]]]" + nested(kMaxJsonDepth + 1), false},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    EXPECT_EQ(j.has_value(), c.ok) << c.text.substr(0, 60);
    EXPECT_EQ(ParseOrderedJson(c.text).has_value(), c.ok) << c.text.substr(0, 60);
    if (!c.ok && c.text.size() > 200) {
      EXPECT_TRUE(!j && j.error().message().starts_with("JSON nesting deeper than 256 levels at byte "))
          << (j ? "" : j.error().message());
    }
  }
}

TEST(JsonParse, DecoderErrorsAndValuesComeThrough) {
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(ParseJson(""));
  auto ordered = ParseOrderedJson(R"({"z":1,"a":[true,null,"x"]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":[true,null,"x"]})");
  auto deepOk = ParseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepOk);
  EXPECT_EQ(deepOk->dump(), nested(kMaxJsonDepth));
}

}  // namespace
}  // namespace qmt
