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
// True when the text holds only white space (or nothing).
inline bool IsBlank(std::string_view s) { return TrimSpaceView(s).empty(); }
// Only the ASCII white space: " ", "\t", "\n", "\v", "\f", "\r".
inline bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline std::string_view TrimAsciiSpaceView(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}
// ASCII lower-casing; other bytes are kept.
std::string ToLowerAscii(std::string_view text);
// Equal when ASCII letters are compared without case; other bytes must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool ContainsText(std::string_view text, std::string_view part);
// The first n code points of a UTF-8 text (the whole text when it has no more).
std::string FirstCodePoints(std::string_view text, size_t n);
// Splits at every occurrence of `sep` (no pieces dropped).
std::vector<std::string> SplitText(std::string_view text, std::string_view sep);

}  // namespace qmt
