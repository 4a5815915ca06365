/*
 * Draws a folder as indented text lines by recursion. walkDir appends to one shared string and
 * hands each subfolder a longer prefix, so the finished drawing is simply the lines in visiting
 * order. codePointCount measures names by decoding UTF-8 step by step, which lets the size column
 * line up by characters instead of bytes.
 */
#include "agent/tools/dir_tree.h"

#include <fmt/format.h>

#include "agent/tools/file_walk.h"

namespace qmt {

namespace {

constexpr size_t kNameColumn = 30;

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // C0, C1 and F5 to FF match no branch and end at 0, since no valid sequence starts with them.
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t codePointCount(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    size_t n = utf8SequenceLength(text);
    // Skipping one byte on an invalid sequence guarantees progress, so malformed text still ends
    // the loop.
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

void walkDir(const std::string& dir, const std::string& prefix, std::string& out, int maxDepth, int depth) {
  if (depth > maxDepth) {
    auto entries = visibleEntries(dir);
    // A folder below the limit that cannot be read adds no line here, unlike the error line
    // further up.
    if (entries && !entries->empty()) out += prefix + "└── ... (内容较深已截断)\n";
    return;
  }
  auto entries = visibleEntries(dir);
  if (!entries) {
    out += prefix + "[ERROR] " + entries.error().message() + "\n";
    return;
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    const bool last = i + 1 == entries->size();
    const std::string_view connector = last ? "└── " : "├── ";
    const std::string path = joinPath(dir, entry.name);
    if (entry.type == platform::FileType::kDirectory) {
      out += prefix;
      out += connector;
      out += entry.name;
      out += "/\n";
      walkDir(path, prefix + (last ? "    " : "│   "), out, maxDepth, depth + 1);
      continue;
    }
    auto status = platform::StatPath(path, platform::FollowLinks::kNo);
    const uint64_t size = status ? status->size : 0;
    // "中文.txt" is 10 bytes but 6 code points, so it gets 24 spaces.
    const size_t width = codePointCount(entry.name);
    fmt::format_to(std::back_inserter(out), "{}{}{}{} ({} bytes)\n", prefix, connector, entry.name,
                   std::string(width < kNameColumn ? kNameColumn - width : 0, ' '), size);
  }
}

}  // namespace qmt
