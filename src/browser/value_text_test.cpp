/*
 * Pins the exact text that the number, script result and quoting functions produce. Each test runs
 * a local table of inputs and wanted texts through one function. The checks are EXPECTs that print
 * the input, so a failing row is named and the remaining rows still run.
 */
#include "browser/value_text.h"

#include <gtest/gtest.h>

namespace qmt::browser {
namespace {

using json = nlohmann::json;

// The pairs 123456 and 1e6, and 0.0001 and 0.00001, sit on either side of the two switches to
// exponent form. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
TEST(ValueTextTest, NumbersTakeTheShortestFormAndSwitchToExponentsOutsideTheDecimalRange) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {2, "2"},           {-3.5, "-3.5"},       {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"}, {1e6, "1e+06"},       {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},    {-0.0, "-0"},         {1.0 / 0.0, "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

// The object row lists its keys as b, a, c and wants them sorted. The nested array and map show
// that the rules hold at depth, and the row without a "value" shows undefined as <nil>.
TEST(ValueTextTest, ScriptResultsRenderAsText) {
  struct Case {
    json remote;
    const char* want;
  } cases[] = {
      {{{"type", "string"}, {"value", "Form page"}}, "Form page"},
      {{{"type", "string"}, {"value", ""}}, ""},
      {{{"type", "number"}, {"value", 1000000}}, "1e+06"},
      {{{"type", "boolean"}, {"value", false}}, "false"},
      {{{"type", "undefined"}}, "<nil>"},
      {{{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}, "<nil>"},
      {{{"type", "object"}, {"subtype", "array"}, {"value", json::array({1, "a", nullptr, json::array({true})})}},
       "[1 a <nil> [true]]"},
      {{{"type", "object"}, {"value", {{"b", 2}, {"a", "x y"}, {"c", {{"d", 1}}}}}}, "map[a:x y b:2 c:map[d:1]]"},
      {{{"type", "number"}, {"unserializableValue", "NaN"}}, "NaN"},
      {{{"type", "number"}, {"unserializableValue", "-Infinity"}}, "-Inf"},
      {{{"type", "number"}, {"unserializableValue", "-0"}}, "-0"},
      {{{"type", "bigint"}, {"unserializableValue", "12345678901234567890n"}}, "12345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderRemoteValue(c.remote), c.want) << c.remote.dump();
}

// The wanted texts are mostly raw strings, so their backslashes are the literal output. The nbsp
// row holds a two-byte and a three-byte invisible character, the ff row a byte that starts no
// UTF-8 sequence.
TEST(ValueTextTest, QuotingEscapesWhatWouldNotReadBack) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"提交", "\"提交\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff ok", R"("\xff ok")"},
      {"nbsp\xc2\xa0zw\xe2\x80\x8b", R"("nbsp\u00a0zw\u200b")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qmt::browser
