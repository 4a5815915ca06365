#include "agent/tools/unified_diff.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace qmt {

namespace {

// The middle part is matched by longest common subsequence only up to this many
// cells of its table.
constexpr size_t kMaxMatchCells = 4'000'000;
constexpr size_t kContext = 3;

// Lines with their line feed; the last one may lack it.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

enum class Op : char { kKeep = ' ', kRemove = '-', kAdd = '+' };
struct Edit {
  Op op;
  std::string_view line;
};

// The edits that turn a into b, in order.
std::vector<Edit> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;

  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) edits.push_back({Op::kKeep, a[i]});
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kMaxMatchCells) {
    // lcs[i][j]: the longest common run of a[head+i..] and b[head+j..].
    std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> unsigned& { return lcs[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        edits.push_back({Op::kKeep, a[head + i++]});
        ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        edits.push_back({Op::kRemove, a[head + i++]});  // removals first, as diff(1) shows them
      } else {
        edits.push_back({Op::kAdd, b[head + j++]});
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) edits.push_back({Op::kRemove, a[head + i]});
    for (size_t j = 0; j < m; ++j) edits.push_back({Op::kAdd, b[head + j]});
  }
  for (size_t i = a.size() - tail; i < a.size(); ++i) edits.push_back({Op::kKeep, a[i]});
  return edits;
}

// "start,count" of a hunk's side; an empty side names the line before it.
std::string range(size_t start, size_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

void appendLine(std::string& out, Op op, std::string_view line) {
  out += static_cast<char>(op);
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// "<prefix><name>" as git writes a name: plain, or quoted with C escapes when it holds
// a control character, a double quote or a backslash.
std::string headerName(std::string_view prefix, std::string_view name) {
  const bool quote = std::ranges::any_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '"' || c == '\\';
  });
  std::string plain = std::string(prefix) + std::string(name);
  if (!quote) return plain;
  std::string out = "\"";
  for (char c : plain) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The path as the header names it: relative to the root for an absolute path, with
// forward slashes for a drive path.
std::string headerPath(std::string_view path) {
  std::string p(path);
  const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                     (p[2] == '\\' || p[2] == '/');
  if (drive) std::ranges::replace(p, '\\', '/');
  const size_t first = p.find_first_not_of('/');
  return first == std::string::npos ? std::string() : p.substr(first);
}

}  // namespace

std::string DiffHeader(std::string_view path, DiffOrigin origin) {
  const std::string name = headerPath(path);
  std::string out = "--- " + (origin == DiffOrigin::kNewFile ? std::string("/dev/null") : headerName("a/", name));
  out += "\n+++ " + headerName("b/", name) + "\n";
  return out;
}

std::string UnifiedDiff(std::string_view path, std::string_view before, std::string_view after, DiffOrigin origin) {
  if (before == after && origin == DiffOrigin::kExistingFile) return "";
  const auto a = splitLines(before);
  const auto b = splitLines(after);
  const auto edits = editScript(a, b);

  std::string out = DiffHeader(path, origin);
  size_t k = 0;
  size_t counted = 0, aStart = 0, bStart = 0;  // lines of each side before edits[counted]
  while (k < edits.size()) {
    // The next change, with up to kContext kept lines before it.
    size_t first = k;
    while (first < edits.size() && edits[first].op == Op::kKeep) ++first;
    if (first == edits.size()) break;
    size_t begin = first >= kContext ? std::max(k, first - kContext) : k;
    // The hunk goes on while the kept lines between changes are at most twice the context.
    size_t end = first;
    for (size_t keptRun = 0; end < edits.size(); ++end) {
      if (edits[end].op != Op::kKeep) {
        keptRun = 0;
        continue;
      }
      if (++keptRun > 2 * kContext) break;
    }
    size_t last = end;  // one past the last change
    while (last > first && edits[last - 1].op == Op::kKeep) --last;
    end = std::min(edits.size(), last + kContext);

    for (; counted < begin; ++counted) {
      aStart += edits[counted].op != Op::kAdd;
      bStart += edits[counted].op != Op::kRemove;
    }
    size_t aCount = 0, bCount = 0;
    for (size_t e = begin; e < end; ++e) {
      aCount += edits[e].op != Op::kAdd;
      bCount += edits[e].op != Op::kRemove;
    }
    out += fmt::format("@@ -{} +{} @@\n", range(aStart, aCount), range(bStart, bCount));
    for (size_t e = begin; e < end; ++e) appendLine(out, edits[e].op, edits[e].line);
    if (out.size() > kDiffLimit) {
      size_t cut = out.rfind('\n', kDiffLimit);
      out.resize(cut == std::string::npos ? 0 : cut + 1);
      out += kDiffCutNote;
      return out;
    }
    k = end;
  }
  return out;
}

}  // namespace qmt
