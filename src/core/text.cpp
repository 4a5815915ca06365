/*
 * Trims, folds, searches and cuts text held in string views, with no locale or shared state.
 * Trimming asks at each end how many bytes the next space character takes, and an answer of zero
 * ends the loop. Case folding changes ASCII letters only, so the bytes of multi-byte characters
 * pass through untouched.
 */
#include "core/text.h"

#include <array>

namespace qmt {
namespace {

// UTF-8 forms of the Unicode white-space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kUnicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u3000"};
constexpr std::array<std::string_view, 2> kMoreUnicodeSpaces = {"\u202f", "\u205f"};

// Length of the white-space character at the front (0 when none).
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (auto sp : kUnicodeSpaces) if (s.starts_with(sp)) return sp.size();
  for (auto sp : kMoreUnicodeSpaces) if (s.starts_with(sp)) return sp.size();
  return 0;
}

// Mirror of SpaceAtFront; it returns the full encoded length, so trimming never leaves half a
// character behind.
size_t SpaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (auto sp : kUnicodeSpaces) if (s.ends_with(sp)) return sp.size();
  for (auto sp : kMoreUnicodeSpaces) if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

// The result points into the caller's text and must not outlive it. For all-space input the first
// loop empties the view and the second stops at once.
std::string_view TrimSpaceView(std::string_view text) {
  while (size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::string TrimSpace(std::string_view text) { return std::string(TrimSpaceView(text)); }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding ASCII never changes the length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ContainsText(std::string_view text, std::string_view part) {
  // An empty part is found in every text, even an empty one.
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at the same position forever, so the text comes back as one
  // piece.
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    out.emplace_back(text.substr(start, pos - start));
  }
  // The rest after the last separator is added even when empty: "a,,b" gives "a", "", "b", "a,"
  // gives "a", "", and empty text gives one empty piece.
  out.emplace_back(text.substr(start));
  return out;
}

std::string FirstCodePoints(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut falls at
    // the start of character n+1: "aéb" with n = 2 stops at byte 3 and returns "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace qmt
