#pragma once
// Small text helpers shared by the core and the modules above it.
#include <string>
#include <string_view>
#include <vector>

namespace qmt {

// Removes leading and trailing white space (ASCII and the Unicode space characters,
// as UTF-8).
std::string_view TrimSpaceView(std::string_view text);
std::string TrimSpace(std::string_view text);
// ASCII lower-casing; other bytes are kept.
std::string ToLowerAscii(std::string_view text);
bool ContainsText(std::string_view text, std::string_view part);
// Splits at every occurrence of `sep` (no pieces dropped).
std::vector<std::string> SplitText(std::string_view text, std::string_view sep);

}  // namespace qmt
