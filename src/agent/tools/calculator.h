#pragma once
// The calculate tool: one infix expression over double-precision numbers with the
// operators + - * / % ^ and unary minus, 17 functions and the constants e and pi,
// evaluated by a parser of our own (tokens, shunting-yard into postfix order, a stack
// machine). Nothing is handed to a shell, an interpreter or a library that runs code.
// Time and memory are linear in the length of the expression; nothing recurses.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "core/error.h"

namespace qmt {

enum class CalcTokenKind { kNumber, kOperator, kFunction, kConstant, kLeftParen, kRightParen, kComma };

struct calcToken {
  CalcTokenKind kind = CalcTokenKind::kNumber;
  std::string value;  // the digits as written, the operator ("u-" for unary minus), the lower-cased name
  double number = 0;  // number tokens only
};

// Errors are the evaluator's texts ("非法数字格式", "未知标识符: x", "非法字符: =", …).
Result<std::vector<calcToken>> tokenizeMath(std::string_view text);
Result<std::vector<calcToken>> toRPN(const std::vector<calcToken>& tokens);
Result<double> evalRPN(const std::vector<calcToken>& rpn);
// Pops the function's operands from the stack and pushes its result.
Status applyMathFunction(std::vector<double>& stack, std::string_view name);
Result<double> evalMathExpression(std::string_view text);

// The number as the tool writes it: plain decimal notation with the fewest digits that
// read back as the same double (14, 0.30000000000000004, 1 and 21 zeros for 10^21),
// "NaN", "+Inf", "-Inf".
std::string FormatCalcNumber(double value);

// The call's JSON arguments {"expression": …} to "计算结果: <number>" or an error.
Result<std::string> handleCalculate(std::string_view args);

// Adds "calculate" (ToolArgs::Raw).
void AddCalculatorTool(ToolTable& table);

// The catalogue entry, descriptions in English or Chinese.
nlohmann::json CalculatorCatalogEntry(bool english);

}  // namespace qmt
