#pragma once
// Rendering values that come back from page scripts as text, and quoting texts for
// messages.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmt::browser {

// A script's result (a DevTools RemoteObject returned by value) as text: a string as
// it is; numbers in the shortest form that reads back as the same double, in exponent
// form ("1e+06", sign and at least two exponent digits) when the decimal exponent is
// below -4 or at least 6; true/false; null and undefined as "<nil>"; arrays as
// "[a b]"; objects as "map[k1:v1 k2:v2]" in ascending key order; NaN and infinities as
// "NaN", "+Inf", "-Inf".
std::string renderRemoteValue(const nlohmann::json& remoteObject);
// The same rules for a decoded JSON value.
std::string renderValue(const nlohmann::json& value);
std::string formatNumber(double value);

// The text in double quotes with backslash escapes for quotes, backslashes, control
// characters, invisible characters and bytes that are not UTF-8 ("a\"b\n" for a"b
// and a line feed); printable characters, Chinese included, stay as they are.
std::string quoteText(std::string_view text);

}  // namespace qmt::browser
