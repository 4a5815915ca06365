/*
 * Cuts a short one-line excerpt out of a message around a search hit. Colour codes are stripped
 * first, so offsets refer to the stripped copy, not to the caller's text. A byte window is then
 * placed around the hit, its edges are moved to whole characters, and white space is collapsed
 * while copying.
 */
#include "http/search_snippet.h"

#include <algorithm>

#include "core/console.h"

namespace qmt::http {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so a cut just before one
// would split that character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t findIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

std::string SearchSnippet(std::string_view text, std::string_view needle) {
  const std::string clean = StripAnsi(text);
  const std::string_view all(clean);
  std::size_t at = findIgnoringCase(all, needle);
  std::size_t length = needle.size();
  // Without this reset the npos offset would put the window far outside the text.
  if (at == std::string_view::npos) at = length = 0;

  // The comparison keeps the unsigned subtraction from wrapping: a hit at 100 starts at 40, one at
  // 60 or less starts at 0.
  std::size_t begin = at > kSnippetBefore ? at - kSnippetBefore : 0;
  while (begin > 0 && continuation(all[begin])) ++begin;
  // With three-byte characters after the hit, 140 bytes end two bytes into one, so the end moves
  // back to 138.
  std::size_t end = std::min(all.size(), at + length + kSnippetAfter);
  while (end < all.size() && continuation(all[end])) --end;

  std::string out;
  out.reserve(end - begin + 8);
  if (begin > 0) out += "…";
  bool space = false;
  for (char c : all.substr(begin, end - begin)) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // A space is written only once a visible character follows, which drops trailing white space
    // as well as any at the start or right after the mark.
    if (space && !out.empty() && out != "…") out += ' ';
    space = false;
    out += c;
  }
  if (end < all.size()) out += "…";
  return out;
}

}  // namespace qmt::http
