/*
 * Checks the calculate tool from its JSON arguments down to the printed digits. Most cases are
 * table rows sent through handleCalculate and compared with the whole reply or error text, so a
 * change of wording breaks them as surely as a change of arithmetic. Raw non-ASCII bytes go to
 * evalMathExpression directly, and the remaining tests cover argument errors, registration in a
 * ToolTable, the catalogue entry and FormatCalcNumber alone.
 */
#include "agent/tools/calculator.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace qmt {
namespace {

using json = nlohmann::json;

// Building the arguments with dump escapes control characters such as tabs and NUL. dump throws on
// text that is not UTF-8, so expressions with lone high bytes cannot go through this helper.
std::string calculate(const std::string& expression) {
  auto r = handleCalculate(json{{"expression", expression}}.dump());
  return r ? *r : "error: " + r.error().message();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Rows cover precedence, associativity, unary minus, signed zero, overflow, underflow and each
// kind of error. "1,2" fails on parentheses because a comma looks for an open one.
TEST(Calculator, AnswersAndErrors) {
  struct Case {
    std::string expression;
    std::string want;  // the number after "计算结果: ", or "error: " and the text
  } cases[] = {
      {"2 + 3 * 4", "14"},
      {"sqrt(16) + sin(pi/2)", "5"},
      {"max(5, 8)", "8"},
      {"(100 - 30) * 0.85", "59.5"},
      {"-2^2", "4"},
      {"2^-1", "0.5"},
      {"2^3^2", "512"},
      {"--3", "3"},
      {"3 - -2", "5"},
      {"10 - 4 - 3", "3"},
      {"64 / 4 / 2", "8"},
      {"-2 + 3", "1"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "1.5"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"10^21", "1000000000000000000000"},
      {"2^0.5", "1.4142135623730951"},
      {"1/3", "0.3333333333333333"},
      {"0 * -1", "-0"},
      {"sin 3 + 1", std::to_string(0)},  // replaced below: the sine of 4
      {"(sin 3) + 1", std::to_string(0)},
      {"min(2, -3) * abs(-2)", "-6"},
      {"ceil(1.2) + floor(-1.2)", "0"},
      {"round(2.5) + round(-2.5)", "0"},
      {"round(-2.5)", "-3"},
      {"log(1000) + log10(100) + ln(e)", "6"},
      {"acos(1) + atan(0) + exp(0)", "1"},
      {"PI", "3.141592653589793"},
      {"Sqrt(4)", "2"},
      {"\te\n", "2.718281828459045"},
      {"1.", "1"},
      {".5", "0.5"},
      {"ln(0)", "-Inf"},
      {"asin(2)", "NaN"},
      {"10^400", "+Inf"},
      {"-exp(1000)", "-Inf"},
      {"0." + std::string(400, '0') + "1", "0"},
      {"5 % 0", "error: 计算错误: 除零错误"},
      {"1 / 0", "error: 计算错误: 除零错误"},
      {"1 / (0 * -1)", "error: 计算错误: 除零错误"},
      {"1,2", "error: 计算错误: 括号不匹配"},
      {"(1", "error: 计算错误: 括号不匹配"},
      {"1)", "error: 计算错误: 括号不匹配"},
      {"max(1, 2, 3)", "error: 计算错误: 表达式格式错误"},
      {"2(3)", "error: 计算错误: 表达式格式错误"},
      {"2 3", "error: 计算错误: 表达式格式错误"},
      {"()", "error: 计算错误: 表达式格式错误"},
      {"1 +", "error: 计算错误: 操作数不足"},
      {"max(1)", "error: 计算错误: 操作数不足"},
      {"-", "error: 计算错误: 操作数不足"},
      {"1e5", "error: 计算错误: 未知标识符: e5"},
      {"foo(1)", "error: 计算错误: 未知标识符: foo"},
      {"1.2.3", "error: 计算错误: 非法数字格式"},
      {".", "error: 计算错误: 无法解析数字: ."},
      {std::string(400, '9'), "error: 计算错误: 无法解析数字: " + std::string(400, '9')},
      {"sqrt(-1)", "error: 计算错误: sqrt 不能对负数使用"},
      {"1 = 1", "error: 计算错误: 非法字符: ="},
      {"5!", "error: 计算错误: 非法字符: !"},
      {"", "error: 表达式不能为空"},
      {" \t\n ", "error: 表达式不能为空"},
  };
  // These rows are addressed by position, so a row inserted above them shifts the indexes. The
  // pair shows that a function without parentheses takes the whole sum, unless a group closes it
  // first.
  cases[20].want = "-0.7568024953079282";                   // sin(4)
  cases[21].want = "1.1411200080598671";                    // sin(3) + 1
  // Compares the literals with this platform's own sine first, so a library that rounds
  // differently stops the test here rather than looking like a parser error.
  ASSERT_EQ(FormatCalcNumber(std::sin(4.0)), cases[20].want);
  ASSERT_EQ(FormatCalcNumber(std::sin(3.0) + 1), cases[21].want);
  for (const auto& c : cases) {
    // Error rows carry their full text; the others hold only the number and get the reply's prefix
    // here.
    std::string want = c.want.starts_with("error: ") ? c.want : "计算结果: " + c.want;
    EXPECT_EQ(calculate(c.expression), want) << c.expression.substr(0, 80);
  }
}

// Long and deeply nested input must give an ordinary answer or error. The pending tokens are held
// in vectors, so depth costs heap memory and not call stack.
TEST(Calculator, HostileInput) {
  // An even count: deep + 1 minus signs are an odd number of negations, hence -1. The long sum
  // adds 1 to itself deep + 1 times and gives 200001.
  const size_t deep = 200000;
  struct Case {
    std::string expression;
    std::string want;
  } cases[] = {
      {repeat("(", deep) + "1" + repeat(")", deep), "计算结果: 1"},
      {repeat("(", deep) + "1", "error: 计算错误: 括号不匹配"},
      {repeat(")", deep), "error: 计算错误: 括号不匹配"},
      {repeat("-", deep + 1) + "1", "计算结果: -1"},
      {repeat("abs(", deep) + "-2" + repeat(")", deep), "计算结果: 2"},
      {"2" + repeat("^2", 40), "计算结果: +Inf"},
      {"9^9^9^9", "计算结果: +Inf"},
      {repeat("1+", deep) + "1", "计算结果: " + std::to_string(deep + 1)},
      {repeat("1 ", deep), "error: 计算错误: 表达式格式错误"},
      {repeat("sin", deep), "error: 计算错误: 未知标识符: " + repeat("sin", deep)},
      {repeat("max(", deep), "error: 计算错误: 括号不匹配"},
      {std::string("\0", 1), "error: 计算错误: 非法字符: " + std::string("\0", 1)},
  };
  // The label is cut to 40 characters because some expressions are hundreds of thousands long.
  for (const auto& c : cases) EXPECT_EQ(calculate(c.expression), c.want) << c.expression.substr(0, 40);

  // Bytes beyond ASCII are read as Latin-1, and a message naming them is valid UTF-8.
  for (std::string expression : {"2 × 3", "3 乘 4", "\xff", "\xc4\x80", "\x85\xa0 1 \xb5"}) {
    // The UTF-8 rows fail at their first high byte, which reads as a Latin-1 letter and starts an
    // unknown name. In the last row two skipped spaces and a number come before the failing letter
    // 0xB5.
    auto r = evalMathExpression(expression);
    ASSERT_FALSE(r) << expression;
    // dump throws on invalid UTF-8, which makes it the check on the message's encoding.
    EXPECT_NO_THROW((void)json(r.error().message()).dump()) << r.error().message();
  }
  // The model's text arrives as UTF-8: a no-break space inside is two bytes, the
  // first of them a Latin-1 letter.
  EXPECT_EQ(calculate("1 +\u00a0 2"), "error: 计算错误: 未知标识符: \u00e2");
  ASSERT_TRUE(evalMathExpression("\x85\xa0 1"));
  EXPECT_EQ(*evalMathExpression("\x85\xa0 1"), 1);
  // As a single byte 0xD7 is the multiplication sign, which is no letter and so is an illegal
  // character, not an unknown name.
  EXPECT_EQ(evalMathExpression("2 \xd7 3").error().message(), "非法字符: ×");
  EXPECT_EQ(evalMathExpression("\xc4").error().message(), "未知标识符: ä");
}

// Bad JSON, a wrong type and a wrong top-level value fail while the arguments are read. A missing
// expression ends up as the empty-expression error.
TEST(Calculator, ArgumentsAndTable) {
  // Returns an empty string on success, so an unexpected success fails the comparisons below.
  auto error = [](std::string_view raw) {
    auto r = handleCalculate(raw);
    return r ? std::string() : r.error().message();
  };
  EXPECT_TRUE(error("{\"expression\": 5}").starts_with("解析 calculate 参数失败: json: cannot unmarshal number into expression of type string"));
  EXPECT_TRUE(error("[1]").starts_with("解析 calculate 参数失败: "));
  EXPECT_TRUE(error("").starts_with("解析 calculate 参数失败: [json.exception.parse_error"));
  EXPECT_EQ(error("{}"), "表达式不能为空");

  ToolTable table;
  AddCalculatorTool(table);
  const ToolRow* row = table.Find("calculate");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->args, ToolArgs::Raw);
  // The delimiter j is needed because the expression ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  ToolOutcome ok = row->handler(ToolContext{}, R"j({"expression": "max(5, 8)"})j");
  EXPECT_EQ(ok.content, "计算结果: 8");
  EXPECT_FALSE(ok.error);
  ToolOutcome bad = row->handler(ToolContext{}, R"({"expression": "1/0"})");
  EXPECT_EQ(bad.content, "");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(), "计算错误: 除零错误");
  // The outer message names the step, and the evaluator's own error must remain reachable as the
  // cause.
  ASSERT_NE(bad.error->cause(), nullptr);
  EXPECT_EQ(bad.error->cause()->message(), "除零错误");

  json en = CalculatorCatalogEntry(true);
  EXPECT_EQ(en["function"]["name"], "calculate");
  EXPECT_EQ(en["function"]["parameters"]["required"], json({"expression"}));
  EXPECT_TRUE(std::string(en["function"]["description"]).starts_with("Execute mathematical calculations."));
  EXPECT_TRUE(std::string(CalculatorCatalogEntry(false)["function"]["parameters"]["properties"]["expression"]["description"])
                  .starts_with("数学表达式，例如 '2 + 3 * 4'"));
}

// Covers each placement of the decimal point and both ends of the double range. The smallest
// positive double needs 323 zeros before its 5; the largest finite one is 17 digits followed by
// 292 zeros.
TEST(Calculator, NumberFormatting) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {14, "14"},
      {-0.5, "-0.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCalcNumber(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace qmt
