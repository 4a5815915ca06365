/*
 * Turns the text of one arithmetic expression into a number, and that number into the tool's
 * reply. handleCalculate reads and trims the expression, evalMathExpression runs tokenizeMath,
 * toRPN and evalRPN in that order, and FormatCalcNumber writes the result. Each stage hands its
 * result to the next or stops with the first error, and no state survives a call. Syntax is
 * checked in pieces: the tokenizer judges characters, numbers and names, toRPN only the
 * parentheses, and evalRPN finds missing or surplus operands by the height of its stack.
 */
#include "agent/tools/calculator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "agent/tools/tool_args.h"
#include "core/text.h"

namespace qmt {

namespace {

// The tokenizer accepts a function name only if it is listed here, and applyMathFunction needs a
// branch for each entry. Entries are lower case because names are lower-cased before the lookup.
constexpr std::array<std::string_view, 17> kFunctionNames = {
    "sin", "cos",  "tan", "asin", "acos", "atan", "sqrt", "abs",   "ceil",
    "floor", "round", "ln", "log", "log10", "exp", "max", "min"};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Letters byte by byte: the ASCII letters and the letters of Latin-1.
bool isLetter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // 0xD7 and 0xF7 are the signs × and ÷ among the Latin-1 letters; leaving them out makes them
  // illegal characters instead of parts of a name.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// 0x85 and 0xA0 are the Latin-1 next-line and no-break space, skipped only as lone bytes. In UTF-8
// a no-break space starts with 0xC2, which isLetter takes for a letter.
bool isSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

// A byte of the expression as text: a Latin-1 character, so that an error message
// naming it is valid UTF-8.
std::string byteText(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // The top two bits go into the lead byte and the low six into the second: 0xD7 becomes 0xC3
  // 0x97, the sign ×.
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

unsigned char lowerLatin1(unsigned char c) {
  // Capitals sit 0x20 below their small letters in both ranges, so 0xC4 (Ä) becomes 0xE4 (ä). 0xDF
  // (ß) lies outside the range and stays as it is.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 0x20);
  return c;
}

struct OperatorInfo {
  int precedence;
  bool rightAssociative;
};

// Unary minus binds tighter than ^, so -2^2 is (-2)^2 = 4. Any text not matched above is treated
// as unary minus, so a new operator needs its own line here.
OperatorInfo operatorInfo(std::string_view op) {
  if (op == "+" || op == "-") return {1, false};
  if (op == "*" || op == "/" || op == "%") return {2, false};
  if (op == "^") return {3, true};
  return {4, true};  // "u-"
}

// A run of digits and dots as a number. Beyond the largest double it is not a number;
// a value too small to hold reads as zero.
Result<double> parseNumber(std::string_view run) {
  double value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  // from_chars reports overflow and underflow with the same code, so the digits before the dot
  // decide. Only zeros, or nothing, there means the value was too small; 400 nines have a nonzero
  // whole part and fail below.
  if (ec == std::errc::result_out_of_range && end == run.data() + run.size()) {
    std::string_view whole = run.substr(0, run.find('.'));
    if (whole.find_first_not_of('0') == std::string_view::npos) return 0.0;
  } else if (ec == std::errc() && end == run.data() + run.size()) {
    return value;
  }
  return Fail(fmt::format("无法解析数字: {}", run));
}

// Leaves number at 0; the tokenizer fills it in for number tokens.
calcToken makeToken(CalcTokenKind kind, std::string value) {
  calcToken t;
  t.kind = kind;
  t.value = std::move(value);
  return t;
}

// IEEE maximum and minimum as the tool defines them: not-a-number wins, +0 is above -0.
double maxOf(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // +0 and -0 compare equal, so the sign bit has to choose: of -0 and +0 this returns +0, and
  // minOf returns -0.
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
double minOf(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

}  // namespace

Result<std::vector<calcToken>> tokenizeMath(std::string_view text) {
  std::vector<calcToken> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (isDigit(c) || c == '.') {
      size_t j = i;
      int dots = 0;
      for (; j < text.size() && (isDigit(static_cast<unsigned char>(text[j])) || text[j] == '.'); ++j) {
        // A second dot fails at once, so 1.2.3 is reported as a malformed number rather than split
        // into two.
        if (text[j] == '.' && ++dots > 1) return Fail("非法数字格式");
      }
      std::string_view run = text.substr(i, j - i);
      auto number = parseNumber(run);
      if (!number) return std::unexpected(number.error());
      // The token keeps the digits as written, while evalRPN uses only the parsed number.
      calcToken t = makeToken(CalcTokenKind::kNumber, std::string(run));
      t.number = *number;
      tokens.push_back(std::move(t));
      i = j;
      continue;
    }
    if (isLetter(c)) {
      size_t j = i;
      std::string name;
      for (; j < text.size(); ++j) {
        auto b = static_cast<unsigned char>(text[j]);
        // Digits continue a name, which is what lets log10 be one token. It also means 1e5 reads
        // as the number 1 followed by the unknown name e5, as there is no exponent notation.
        if (!isLetter(b) && !isDigit(b)) break;
        name += static_cast<char>(lowerLatin1(b));
      }
      i = j;
      if (name == "e" || name == "pi") {
        tokens.push_back(makeToken(CalcTokenKind::kConstant, std::move(name)));
      } else if (std::ranges::find(kFunctionNames, name) != kFunctionNames.end()) {
        tokens.push_back(makeToken(CalcTokenKind::kFunction, std::move(name)));
      } else {
        // The name holds Latin-1 bytes, so each is re-encoded before it goes into the message. The
        // message shows the lower-cased form.
        std::string shown;
        for (unsigned char b : name) shown += byteText(b);
        return Fail(fmt::format("未知标识符: {}", shown));
      }
      continue;
    }
    switch (c) {
      case '+': case '*': case '/': case '%': case '^':
        tokens.push_back(makeToken(CalcTokenKind::kOperator, std::string(1, static_cast<char>(c))));
        break;
      case '-': {
        // A minus is unary where an operand is still expected: at the start, or after an operator,
        // "(" or a comma. In 3 - -2 the first follows a number and is binary, the second follows
        // an operator and becomes "u-".
        bool unary = tokens.empty() || tokens.back().kind == CalcTokenKind::kOperator ||
                     tokens.back().kind == CalcTokenKind::kLeftParen || tokens.back().kind == CalcTokenKind::kComma;
        tokens.push_back(makeToken(CalcTokenKind::kOperator, unary ? "u-" : "-"));
        break;
      }
      case '(': tokens.push_back(makeToken(CalcTokenKind::kLeftParen, "(")); break;
      case ')': tokens.push_back(makeToken(CalcTokenKind::kRightParen, ")")); break;
      case ',': tokens.push_back(makeToken(CalcTokenKind::kComma, ",")); break;
      default: return Fail(fmt::format("非法字符: {}", byteText(c)));
    }
    // Only single-byte tokens get here; the number and name branches have already moved i past
    // their run.
    ++i;
  }
  return tokens;
}

// Shunting-yard: operands go straight to the output, while operators and functions wait on the
// stack until precedence, a comma, a closing parenthesis or the end releases them. 2 + 3 * 4
// becomes 2 3 4 * +.
Result<std::vector<calcToken>> toRPN(const std::vector<calcToken>& tokens) {
  std::vector<calcToken> output;
  std::vector<calcToken> stack;  // operators, functions and "("
  // Each token reaches the output at most once, so this capacity is enough.
  output.reserve(tokens.size());
  // Moves everything above the nearest "(" to the output; false when there is none.
  auto popToParen = [&] {
    while (!stack.empty() && stack.back().kind != CalcTokenKind::kLeftParen) {
      output.push_back(std::move(stack.back()));
      stack.pop_back();
    }
    return !stack.empty();
  };
  for (const auto& t : tokens) {
    switch (t.kind) {
      case CalcTokenKind::kNumber:
      case CalcTokenKind::kConstant: output.push_back(t); break;
      case CalcTokenKind::kFunction:
      case CalcTokenKind::kLeftParen: stack.push_back(t); break;
      case CalcTokenKind::kOperator: {
        const OperatorInfo in = operatorInfo(t.value);
        // A waiting function stops this loop just as "(" does. Without parentheses a function
        // therefore takes in what follows: sin 3 + 1 is sin(4), while (sin 3) + 1 closes the
        // function first.
        while (!stack.empty() && stack.back().kind == CalcTokenKind::kOperator) {
          const int top = operatorInfo(stack.back().value).precedence;
          // On equal precedence a left-associative operator releases the waiting one, so 10 - 4 -
          // 3 is (10 - 4) - 3 = 3. A right-associative one leaves it waiting, so 2^3^2 is 2^9 =
          // 512.
          if (in.rightAssociative ? top <= in.precedence : top < in.precedence) break;
          output.push_back(std::move(stack.back()));
          stack.pop_back();
        }
        stack.push_back(t);
        break;
      }
      case CalcTokenKind::kComma:
        // The "(" stays for the next argument or the closing parenthesis. Arguments are not
        // counted here: max(1, 2, 3) passes, and evalRPN rejects it because a value is left over.
        if (!popToParen()) return Fail("括号不匹配");
        break;
      case CalcTokenKind::kRightParen:
        if (!popToParen()) return Fail("括号不匹配");
        stack.pop_back();
        // A function directly before the group takes it as its argument now, ahead of any operator
        // that follows.
        if (!stack.empty() && stack.back().kind == CalcTokenKind::kFunction) {
          output.push_back(std::move(stack.back()));
          stack.pop_back();
        }
        break;
    }
  }
  while (!stack.empty()) {
    // A "(" still waiting at the end was never closed.
    if (stack.back().kind == CalcTokenKind::kLeftParen) return Fail("括号不匹配");
    output.push_back(std::move(stack.back()));
    stack.pop_back();
  }
  return output;
}

// Results overwrite the top of the stack in place. Apart from the negative square root, arguments
// outside a function's domain are not errors: asin(2) gives NaN and ln(0) gives -Inf.
Status applyMathFunction(std::vector<double>& stack, std::string_view name) {
  if (name == "max" || name == "min") {
    if (stack.size() < 2) return Fail("操作数不足");
    // The second operand was pushed last, so it comes off first. The reference to the first stays
    // valid because nothing is pushed while it is in use.
    double b = stack.back();
    stack.pop_back();
    double& a = stack.back();
    a = name == "max" ? maxOf(a, b) : minOf(a, b);
    return {};
  }
  if (stack.empty()) return Fail("操作数不足");
  double& x = stack.back();
  if (name == "sin") x = std::sin(x);
  else if (name == "cos") x = std::cos(x);
  else if (name == "tan") x = std::tan(x);
  else if (name == "asin") x = std::asin(x);
  else if (name == "acos") x = std::numbers::pi / 2 - std::asin(x);
  else if (name == "atan") x = std::atan(x);
  else if (name == "sqrt") {
    if (x < 0) return Fail("sqrt 不能对负数使用");
    x = std::sqrt(x);
  } else if (name == "abs") x = std::fabs(x);
  else if (name == "ceil") x = std::ceil(x);
  else if (name == "floor") x = std::floor(x);
  else if (name == "round") x = std::round(x);
  else if (name == "ln") x = std::log(x);
  else if (name == "log" || name == "log10") x = std::log10(x);
  else if (name == "exp") x = std::exp(x);
  else return Fail(fmt::format("未知标识符: {}", name));
  return {};
}

// Runs the postfix tokens on a stack of doubles. For 2 3 4 * + the stack goes 2 3 4, then 2 12,
// then 14.
Result<double> evalRPN(const std::vector<calcToken>& rpn) {
  std::vector<double> stack;
  for (const auto& t : rpn) {
    switch (t.kind) {
      case CalcTokenKind::kNumber: stack.push_back(t.number); break;
      case CalcTokenKind::kConstant: stack.push_back(t.value == "pi" ? std::numbers::pi : std::numbers::e); break;
      case CalcTokenKind::kFunction:
        if (auto s = applyMathFunction(stack, t.value); !s) return std::unexpected(s.error());
        break;
      case CalcTokenKind::kOperator: {
        if (t.value == "u-") {
          if (stack.empty()) return Fail("操作数不足");
          stack.back() = -stack.back();
          break;
        }
        if (stack.size() < 2) return Fail("操作数不足");
        double b = stack.back();
        stack.pop_back();
        double& a = stack.back();
        switch (t.value[0]) {
          case '+': a = a + b; break;
          case '-': a = a - b; break;
          case '*': a = a * b; break;
          case '/':
            // Negative zero also compares equal to 0, so 1 / (0 * -1) is an error and not -Inf.
            if (b == 0) return Fail("除零错误");
            a = a / b;
            break;
          case '%':
            if (b == 0) return Fail("除零错误");
            // fmod keeps fractions and the sign of the dividend: 7.5 % 2 is 1.5 and -7 % 3 is -1.
            a = std::fmod(a, b);
            break;
          case '^': a = std::pow(a, b); break;
        }
        break;
      }
      default: return Fail("表达式格式错误");  // parentheses and commas never reach the output
    }
  }
  // Exactly one value must remain: 2 3 leaves two and () leaves none.
  if (stack.size() != 1) return Fail("表达式格式错误");
  return stack.front();
}

Result<double> evalMathExpression(std::string_view text) {
  auto tokens = tokenizeMath(text);
  if (!tokens) return std::unexpected(tokens.error());
  auto rpn = toRPN(*tokens);
  if (!rpn) return std::unexpected(rpn.error());
  return evalRPN(*rpn);
}

std::string FormatCalcNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as the same double, then written out plainly.
  std::array<char, 32> sci;
  auto [end, ec] = std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view text(sci.data(), static_cast<size_t>(end - sci.data()));
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus must be skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  // The digits stand for d.ddd times ten to the exponent, so the point belongs after exponent + 1
  // of them. 59.5 has digits 595 and exponent 1, giving 59 and 5; 10^21 has the single digit 1 and
  // gets 21 zeros; 1e-7 gets six zeros after "0.".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

Result<std::string> handleCalculate(std::string_view raw) {
  auto reader = ToolArgsReader::Parse(raw, "calculate");
  // The wrapped error adds the failing step in front of the message and keeps the original as its
  // cause.
  if (!reader) return Fail(Error::Wrap("解析 calculate 参数失败: ", reader.error()));
  auto expression = reader->String("expression");
  if (!expression) return Fail(Error::Wrap("解析 calculate 参数失败: ", expression.error()));
  std::string_view text = TrimSpaceView(*expression);
  // Runs after trimming, so blank input gets this message instead of the evaluator's format error.
  if (text.empty()) return Fail("表达式不能为空");
  auto value = evalMathExpression(text);
  if (!value) return Fail(Error::Wrap("计算错误: ", value.error()));
  return "计算结果: " + FormatCalcNumber(*value);
}

// The handler ignores the context and depends on its arguments alone.
void AddCalculatorTool(ToolTable& table) {
  table.Add("calculate", ToolArgs::Raw,
            [](const ToolContext&, std::string_view args) { return OutcomeOf(handleCalculate(args)); });
}

// The flag changes only the two descriptions; the tool name, the parameter name and its required
// status are the same in both languages.
nlohmann::json CalculatorCatalogEntry(bool english) {
  return ToolCatalogEntry(
      "calculate",
      english ? "Execute mathematical calculations. When you need to perform any arithmetic, numerical comparison, "
                "unit conversion, or statistical summary, you MUST use this tool instead of calculating in your "
                "head. Supports basic operations, exponentiation, parentheses, and common math functions."
              : "执行数学计算。当你需要进行任何算术运算、数值比较、单位换算或统计汇总时，必须使用此工具而不是自己心算。支持四则运算、"
                "幂运算、括号和常用数学函数。",
      {{"expression", "string",
        english ? "Mathematical expression, e.g. '2 + 3 * 4', 'sqrt(16) + sin(pi/2)', '(100 - 30) * 0.85', 'max(5, 8)'."
                : "数学表达式，例如 '2 + 3 * 4'、'sqrt(16) + sin(pi/2)'、'(100 - 30) * 0.85'、'max(5, 8)'。"}},
      {"expression"});
}

}  // namespace qmt
