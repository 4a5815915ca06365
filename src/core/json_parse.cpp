#include "core/json_parse.h"

#include <fmt/format.h>

#include <cmath>

namespace qmt {

std::optional<std::size_t> JsonNestingExceeded(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {

template <class Json>
Result<Json> parseBounded(std::string_view text) {
  if (auto at = JsonNestingExceeded(text)) {
    return Fail(fmt::format("JSON nesting deeper than {} levels at byte {}", kMaxJsonDepth, *at + 1));
  }
  try {
    return Json::parse(text);
  } catch (const typename Json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return parseBounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return parseBounded<nlohmann::ordered_json>(text);
}

bool IsWholeInt64(double d) {
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d);
}

nlohmann::json JsonOrText(std::string_view text) {
  auto v = ParseJson(text);
  return v ? std::move(*v) : nlohmann::json(std::string(text));
}

nlohmann::ordered_json OrderedJsonOrText(std::string_view text) {
  auto v = ParseOrderedJson(text);
  return v ? std::move(*v) : nlohmann::ordered_json(std::string(text));
}

}  // namespace qmt
