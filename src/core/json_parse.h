#pragma once
// The one way JSON from outside the program is read: request bodies, provider answers
// and streams, stored records, config.json and models.json.
//
// The library's parser is iterative, but copying, comparing and writing a value recurse
// once per nesting level, so a value nested 100,000 deep that was parsed without a
// bound overflows the stack as soon as anything touches it. Every value read here is
// nested at most kMaxJsonDepth levels, which keeps each of those walks shallow.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace qmt {

inline constexpr int kMaxJsonDepth = 256;

// The byte offset of the first "[" or "{" that opens level maxDepth + 1, when the text
// nests deeper than that. Brackets inside strings do not count. Exact for valid JSON;
// for other text it only has to be no worse than the parser, which refuses it anyway.
std::optional<std::size_t> JsonNestingExceeded(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses text as one JSON value nested at most kMaxJsonDepth levels. The error is the
// decoder's message: the library's parse error, or
// "JSON nesting deeper than 256 levels at byte <n>".
Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// The value `text` holds when it is JSON within the bound, else the text itself as a
// JSON string: the form of tool-call arguments, "a JSON text inside a string" that a
// model may get wrong.
nlohmann::json JsonOrText(std::string_view text);
nlohmann::ordered_json OrderedJsonOrText(std::string_view text);

// True when a JSON number that came as a float (3.0, 1e3) is a whole number that an
// int64 holds exactly; casting 1e300 or NaN instead would be undefined.
bool IsWholeInt64(double d);

}  // namespace qmt
