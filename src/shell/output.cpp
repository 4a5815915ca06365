#include "shell/output.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "core/console.h"
#include "core/text.h"
#include "shell/end_mark.h"

namespace qmt {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// The terminal escape pattern. Every alternative starts with ESC, so matches are only
// tried at ESC bytes (see RemoveEscapes).
const RE2& EscapePattern() {
  static const RE2 pattern(R"(\x1b\[[0-9;?=>]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b\][^\x1b]*\x1b\\|\x1b[^[\]()])");
  return pattern;
}

bool IsCsiParam(char c) {
  return (c >= '0' && c <= '9') || c == ';' || c == '?' || c == '=' || c == '>';
}

// Length of the UTF-8 sequence led by `c` (the text is valid UTF-8 here).
size_t SequenceLength(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Removes every match of the escape pattern, leftmost first, like a global replace,
// in linear time. Every alternative starts with ESC, so only ESC positions are tried.
// A control sequence (ESC "[") and a two-character escape are decided directly: their
// alternatives have a fixed shape, so the outcome is the pattern's (the tests compare
// with RE2's own global replace). Operating-system commands (ESC "]") go through RE2,
// anchored at the ESC on a window known to hold any match starting there, so a long
// unterminated command is never scanned twice.
std::string RemoveEscapes(std::string_view text) {
  if (text.find(kEsc) == std::string_view::npos) return std::string(text);
  const RE2& re = EscapePattern();
  const re2::StringPiece whole(text.data(), text.size());
  const size_t n = text.size();
  std::string out;
  out.reserve(n);
  size_t nextBel = 0;  // next BEL at or after the position it was found for; npos: none left
  size_t copied = 0;   // text[copied, p) is still to be copied
  size_t p = text.find(kEsc);
  while (p != std::string_view::npos) {
    size_t matchEnd = 0;  // 0: no match at p
    const char next = p + 1 < n ? text[p + 1] : '\0';
    if (p + 1 >= n || next == '(' || next == ')') {
      // ESC at the end, or a character-set selection: kept.
    } else if (next == '[') {
      size_t q = p + 2;
      while (q < n && IsCsiParam(text[q])) ++q;
      if (q < n && IsAsciiLetter(text[q])) matchEnd = q + 1;
    } else if (next == ']') {
      size_t windowEnd = 0;  // 0: no match is possible
      if (nextBel != std::string_view::npos && nextBel < p + 2) nextBel = text.find(kBel, p + 2);
      if (nextBel != std::string_view::npos) {
        windowEnd = nextBel + 1;
      } else {
        // Without a BEL only ESC "\" can end the command, and only at the next ESC.
        size_t esc = text.find(kEsc, p + 2);
        if (esc != std::string_view::npos && esc + 1 < n && text[esc + 1] == '\\') windowEnd = esc + 2;
      }
      re2::StringPiece match;
      if (windowEnd != 0 && re.Match(whole, p, windowEnd, RE2::ANCHOR_START, &match, 1)) {
        matchEnd = p + match.size();
      }
    } else {
      matchEnd = std::min(n, p + 1 + SequenceLength(static_cast<unsigned char>(next)));
    }
    if (matchEnd != 0) {
      out.append(text.substr(copied, p - copied));
      copied = matchEnd;
      p = text.find(kEsc, copied);
    } else {
      p = text.find(kEsc, p + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there starts none.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && IsCont(b(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !IsCont(b(1)) || !IsCont(b(2))) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || !IsCont(b(1)) || !IsCont(b(2)) || !IsCont(b(3))) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// True when one of the 8 bytes of `w` is >= 0x80 or is "\r".
inline bool HasSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t cr = w ^ (kOnes * '\r');
  return ((w | ((cr - kOnes) & ~cr)) & kHigh) != 0;
}

// Drops invalid UTF-8 bytes and turns "\r\n" and lone "\r" into "\n", in one pass.
// Runs of plain ASCII are copied in bulk, eight bytes checked at a time.
std::string ValidUtf8WithLineFeeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + j, 8);
      if (HasSpecialByte(w)) break;
      j += 8;
    }
    while (j < n && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\r') ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (s[i] == '\r') {
      out.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    const size_t len = ValidSequenceLength(s, i);
    if (len == 0) {
      ++i;  // an invalid byte: dropped
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Finds the echoed line inside output lines. The echoed line can be long (a long
// command), so Boyer-Moore keeps each search linear in the line's length.
class EchoFinder {
 public:
  explicit EchoFinder(std::string_view echoed)
      : echoed_(echoed), searcher_(echoed.begin(), echoed.end()) {}
  bool empty() const { return echoed_.empty(); }
  // S equals the echoed line or contains it.
  bool In(std::string_view s) const {
    if (echoed_.empty() || s.size() < echoed_.size()) return false;
    return std::search(s.begin(), s.end(), searcher_) != s.end();
  }

 private:
  std::string_view echoed_;
  std::boyer_moore_searcher<std::string_view::const_iterator> searcher_;
};

// The last raw line may hold a mark line cut by a read boundary: the mark's status not
// yet complete ("<mark>:" or "<mark>:-"), or only the first part of the mark. Showing
// it would put machinery into the transcript once and the finished output again.
bool IsCutMarkTail(std::string_view s, std::string_view mark) {
  if (mark.empty() || s.empty()) return false;
  for (std::string_view status : {":", ":-", ":+"}) {
    if (s.size() >= mark.size() + status.size() && s.ends_with(status) &&
        s.substr(s.size() - status.size() - mark.size(), mark.size()) == mark) {
      return true;
    }
  }
  // A proper prefix of the mark at the end of the line, long enough to be no accident.
  constexpr size_t kMinPrefix = 6;
  for (size_t len = std::min(s.size(), mark.size() - 1); len >= kMinPrefix; --len) {
    if (s.substr(s.size() - len) == mark.substr(0, len)) return true;
  }
  return false;
}

// Trimming that takes the quick way for the common ASCII line and defers to the
// core's trim (which knows the Unicode spaces) only at a non-ASCII edge.
std::string_view FastTrim(std::string_view s) {
  s = TrimAsciiSpaceView(s);
  if (s.empty()) return s;
  if (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80) {
    return TrimSpaceView(s);
  }
  return s;
}

// What both filters know about one run.
struct FilterContext {
  FilterContext(std::string_view command, std::string_view mark, std::string_view echoed)
      : untrimmedCommand(command),
        k(FastTrim(command)),
        mark(mark),
        echoMark("echo " + std::string(mark)),
        closingMark(":" + std::string(mark)),
        e(FastTrim(echoed)) {}
  std::string_view untrimmedCommand;
  std::string_view k;
  std::string_view mark;
  std::string echoMark;
  // The end of a mark line's folder field, which a line break in the folder's name
  // leaves on a line of its own ("b:<mark>" after "<mark>:0:/tmp/a").
  std::string closingMark;
  EchoFinder e;
};

// Tells whether the line [begin, end) of `text` holds the mark, finding each
// occurrence once for the whole text instead of searching every line.
class MarkScanner {
 public:
  MarkScanner(std::string_view text, std::string_view mark)
      : text_(text), mark_(mark), next_(mark.empty() ? std::string_view::npos : text.find(mark)) {}
  // Lines must be asked in order.
  bool InLine(size_t begin, size_t end) {
    if (next_ != std::string_view::npos && next_ < begin) next_ = text_.find(mark_, begin);
    return next_ != std::string_view::npos && next_ + mark_.size() <= end;
  }

 private:
  std::string_view text_;
  std::string_view mark_;
  size_t next_;  // the first occurrence at or after the last line asked about
};

// Keeps the trimmed part of `out` in place.
std::string TrimmedInPlace(std::string out) {
  const std::string_view t = FastTrim(out);
  if (t.size() == out.size()) return out;
  const size_t front = static_cast<size_t>(t.data() - out.data());
  const size_t size = t.size();
  out.erase(0, front);
  out.resize(size);
  return out;
}

// The next "\n" at or after `from` (npos when none). Output lines are mostly short, so
// a plain loop over the first bytes beats the call into memchr.
size_t NextLineFeed(std::string_view text, size_t from) {
  const size_t stop = std::min(text.size(), from + 32);
  for (size_t i = from; i < stop; ++i) {
    if (text[i] == '\n') return i;
  }
  return stop < text.size() ? text.find('\n', stop) : std::string_view::npos;
}

// One line of the text a filter walks through.
class FilterLine {
 public:
  FilterLine(std::string_view line, std::string_view trimmed, bool last, size_t begin, MarkScanner& marks)
      : line(line), s(trimmed), last(last), begin_(begin), marks_(marks) {}
  // Every mark rule needs the mark (or, on the last line, a cut piece of it). Asked
  // only when a rule gets that far: the scanner is then consulted in line order.
  bool MentionsMark() const { return marks_.InLine(begin_, begin_ + line.size()); }

  const std::string_view line;  // as it stands in the text
  const std::string_view s;     // trimmed
  const bool last;              // the text's last line

 private:
  size_t begin_;
  MarkScanner& marks_;
};

// Walks the lines of the normalised, trimmed text; `keep` gives the text to keep of
// each line, or none to drop it. Joining the kept lines and trimming the result also
// removes the blank lines at both ends (trimLines).
template <class Keep>
std::string FilterLines(std::string_view text, std::string_view mark, Keep keep) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  MarkScanner marks(text, mark);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = NextLineFeed(text, start);
    const bool last = end == std::string_view::npos;
    const size_t lineBegin = start;
    const std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    start = last ? text.size() + 1 : end + 1;

    const std::optional<std::string_view> kept = keep(FilterLine(line, FastTrim(line), last, lineBegin, marks));
    if (!kept) continue;
    if (!first) out.push_back('\n');
    out.append(*kept);
    first = false;
  }
  return TrimmedInPlace(std::move(out));
}

std::string StrictFiltered(std::string_view text, const FilterContext& c) {
  const bool hasMark = !c.mark.empty();
  return FilterLines(text, c.mark, [&](const FilterLine& l) -> std::optional<std::string_view> {
    const std::string_view s = l.s;
    if (s.empty()) return std::string_view();
    if (c.e.In(s)) return std::nullopt;
    const bool mentionsMark = l.MentionsMark();
    if (mentionsMark && (IsMarkLine(s, c.mark) || s == c.echoMark || EndsWithMark(s, c.mark))) return std::nullopt;
    if (hasMark && l.last && IsCutMarkTail(s, c.mark)) return std::nullopt;
    if (!c.k.empty() && (s == c.k || s == c.untrimmedCommand)) return std::nullopt;
    if (mentionsMark) {
      if (s.starts_with(c.echoMark)) return std::nullopt;
      if (s.starts_with("Write-Output ")) return std::nullopt;
      if (s.find("Write-Output") != std::string_view::npos || s.starts_with("echo ")) return std::nullopt;
    }
    return TrimRight(l.line, " \t");
  });
}

std::string LooseFiltered(std::string_view text, const FilterContext& c) {
  const bool hasMark = !c.mark.empty();
  return FilterLines(text, c.mark, [&](const FilterLine& l) -> std::optional<std::string_view> {
    const std::string_view s = l.s;
    if (s.empty()) return std::nullopt;
    if (c.e.In(s)) return std::nullopt;
    const bool mentionsMark = l.MentionsMark();
    if (mentionsMark && (IsMarkLine(s, c.mark) || s == c.echoMark)) return std::nullopt;
    if (hasMark && l.last && IsCutMarkTail(s, c.mark)) return std::nullopt;
    if (!c.k.empty() && (s == c.k || EqualFoldAscii(s, c.k))) return std::nullopt;
    if (mentionsMark) {
      if (s.starts_with("echo ") && EndsWithMark(s, c.mark)) return std::nullopt;
      if (s.ends_with(c.closingMark)) return std::nullopt;
      if (s.starts_with("Write-Output ")) return std::nullopt;
    }
    return l.line;
  });
}

// The first step of both filters: the raw text normalised and trimmed.
std::string NormalizedTrimmed(std::string_view raw) {
  std::string text = normalizeTerminalOutput(raw);
  const std::string_view t = FastTrim(text);
  if (t.size() == text.size()) return text;
  return std::string(t);
}

}  // namespace

namespace {

// True when stripUTF16NullBytes removes the zero bytes of `bytes`.
bool HasUTF16NullBytes(std::string_view bytes) {
  if (bytes.size() <= 3) return false;
  const size_t zeros = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
  return zeros != 0 && zeros >= bytes.size() / 8;
}

std::string WithoutNullBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodeUtf16leChunk(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
  bool ascii = false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i + 1] != '\0') continue;
    if (bytes[i] == '\0') return std::nullopt;  // a NUL character: not text
    ascii = true;
  }
  if (!ascii) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unitAt = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t c = unitAt(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      uint32_t low = unitAt(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string stripUTF16NullBytes(std::string_view bytes) {
  return HasUTF16NullBytes(bytes) ? WithoutNullBytes(bytes) : std::string(bytes);
}

std::string normalizeTerminalOutput(std::string_view bytes) {
  // Each step copies only when it changes something.
  std::string stripped;
  if (HasUTF16NullBytes(bytes)) {
    stripped = WithoutNullBytes(bytes);
    bytes = stripped;
  }
  if (bytes.empty()) return {};
  std::string text = ValidUtf8WithLineFeeds(bytes);
  if (text.find(kEsc) == std::string::npos) return text;
  return RemoveEscapes(text);
}

std::string cleanPowerShellOutput(const std::vector<std::string>& lines, std::string_view promptLine,
                                  std::string_view mark) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string_view s = TrimSpaceView(line);
    if (s.empty()) continue;
    if (!promptLine.empty() && std::string_view(line).starts_with(promptLine)) continue;
    if (!mark.empty() && s.find(mark) != std::string_view::npos) continue;
    if (s.starts_with("> Write-Output ") || s.starts_with("Write-Output ")) continue;
    if (i + 1 == lines.size() && line.find('>') != std::string::npos) continue;
    kept.push_back(line);
  }
  return std::string(TrimSpaceView(JoinLines(kept)));
}

std::vector<std::string> trimLines(std::vector<std::string> lines) {
  size_t begin = 0;
  size_t end = lines.size();
  while (begin < end && TrimSpaceView(lines[begin]).empty()) ++begin;
  while (end > begin && TrimSpaceView(lines[end - 1]).empty()) --end;
  return {std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(begin)),
          std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(end))};
}

std::string extractPartialOutput(std::string_view raw, std::string_view command, std::string_view mark,
                                 std::string_view echoed) {
  const std::string text = NormalizedTrimmed(raw);
  if (text.empty()) return {};
  return StrictFiltered(text, FilterContext(command, mark, echoed));
}

std::string extractPartialOutputLoose(std::string_view raw, std::string_view command, std::string_view mark,
                                      std::string_view echoed) {
  const std::string text = NormalizedTrimmed(raw);
  if (text.empty()) return {};
  return LooseFiltered(text, FilterContext(command, mark, echoed));
}

std::string snapshotDisplayOutput(std::string_view raw, std::string_view command, std::string_view mark,
                                  std::string_view echoed) {
  // Both filters start from the same normalised text: compute it once.
  const std::string text = NormalizedTrimmed(raw);
  if (text.empty()) return {};
  const FilterContext context(command, mark, echoed);
  std::string strict = StrictFiltered(text, context);
  if (!strict.empty()) return strict;
  return LooseFiltered(text, context);
}

bool TranscriptBuilder::appendDelta(std::string& out, std::string_view last, std::string_view display) {
  const std::string_view d = TrimRight(display, " \t\r\n");
  if (d.empty() || d == last) return false;
  if (!last.empty() && d.starts_with(last)) {
    std::string_view rest = d.substr(last.size());
    if (!TrimSpaceView(rest).empty()) {
      // The output ends with the line break written after the last display. A rest that
      // starts a new line brings its own break; one that continues the last line (a
      // progress dot, "… done") goes on that line. Either way the output reads as the
      // command printed it, not double-spaced.
      if (rest.front() == '\n') {
        rest.remove_prefix(1);
      } else if (out.ends_with('\n')) {
        out.pop_back();
      }
      out += rest;
      out.push_back('\n');
    }
  } else {
    out += d;
    out.push_back('\n');
  }
  return true;
}

void TranscriptBuilder::flushOutputDelta(std::string_view display) {
  if (appendDelta(out_, lastDisplay_, display)) lastDisplay_ = std::string(TrimRight(display, " \t\r\n"));
}

std::string TranscriptBuilder::finishResult(std::string_view finalDisplay, int exitCode) {
  const std::string header = fmt::format("{}: {}\n\n", kCommandLabel, command_);
  const std::string status = fmt::format("{} Exit Code: {}", kFinishedLabel, exitCode);
  std::string result;
  result.reserve(header.size() + out_.size() + finalDisplay.size() + status.size() + 3);
  result += header;
  result += out_;
  appendDelta(result, lastDisplay_, finalDisplay);
  // The output part as formatResult has it: its trailing line breaks cut, left out
  // when nothing is left.
  while (result.size() > header.size() && result.back() == '\n') result.pop_back();
  if (result.size() > header.size()) result += "\n\n";
  result += status;
  out_.clear();
  lastDisplay_.clear();
  return result;
}

void TranscriptBuilder::addInput(std::string_view line, bool isPassword) {
  out_ += "> ";
  if (isPassword) {
    // One "*" per code point: count the bytes that start one.
    for (char c : line) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out_.push_back('*');
    }
  } else {
    out_ += line;
  }
  out_.push_back('\n');
  lastDisplay_.clear();
}

std::string TranscriptBuilder::formatResult(int exitCode, const std::optional<Error>& error) const {
  const std::string status = error ? fmt::format("{}: {}", kFinishedLabel, error->message())
                                   : fmt::format("{} Exit Code: {}", kFinishedLabel, exitCode);
  const std::string_view out = TrimRight(out_, "\n");
  if (out.empty()) return fmt::format("{}: {}\n\n{}", kCommandLabel, command_, status);
  return fmt::format("{}: {}\n\n{}\n\n{}", kCommandLabel, command_, out, status);
}

namespace {

// The fraction of v / 10^prec without trailing zeros (and without the point when it is
// zero), written in front of `tail`; returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t d = duration.count();
  const bool negative = d < 0;
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    std::string tail;
    int prec;
    std::string unit;
    if (u < kMicro) {
      prec = 0;
      unit = "ns";
    } else if (u < kMilli) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    u = PrependFraction(tail, u, prec);
    out = std::to_string(u) + tail + unit;
  } else {
    std::string tail = "s";
    u = PrependFraction(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

Error formatTimeoutError(std::chrono::nanoseconds duration) {
  return Error::Timeout(fmt::format("命令超时（{}）", FormatDuration(duration)));
}

bool passwordLikePrompt(std::string_view text) {
  const std::string lower = ToLowerAscii(text);
  if (lower.find("password:") != std::string::npos || lower.find("passphrase") != std::string::npos ||
      text.find("密码") != std::string_view::npos) {
    return true;
  }
  // Prompts that name whose password they want before the colon: sudo's
  // "[sudo] password for alice:", git's "Password for 'https://...':".
  for (std::string_view line : SplitLines(lower)) {
    line = TrimSpaceView(line);
    if (line.ends_with(':') && line.find("password") != std::string_view::npos) return true;
  }
  return false;
}

std::string resolveWaitingDisplay(std::string_view display, std::string_view raw, std::string_view command,
                                  std::string_view mark, std::string_view echoed) {
  if (!FastTrim(display).empty()) return std::string(display);
  std::string text = NormalizedTrimmed(raw);
  if (text.empty()) return text;
  std::string loose = LooseFiltered(text, FilterContext(command, mark, echoed));
  if (!loose.empty()) return loose;
  return text;
}

namespace {

void reportWaiting(const WaitingCheck& check, const std::string& text) {
  const std::string hint = passwordLikePrompt(text) ? "password" : "idle";
  if (check.observer) {
    if (check.observer->OnWaiting) {
      check.observer->OnWaiting(WaitingEvent{std::string(check.runId), std::string(check.command), text, hint});
    }
  } else {
    const int seconds = check.idleHintSeconds < 1 ? 3 : check.idleHintSeconds;
    ColorPrintf(Color::kYellow, "[shell] {}s 无新输出，当前内容：\n", seconds);
    ColorPrintf(Color::kCyan, "{}\n", text);
  }
}

std::string waitingText(const WaitingCheck& check) {
  if (check.unreadBytes < 1) return {};
  return resolveWaitingDisplay(check.display, check.raw, check.command, check.mark, check.echoed);
}

}  // namespace

bool notifyWaitingIfNeeded(const WaitingCheck& check, std::string& lastNotified) {
  if (check.idleTicks < check.thresholdTicks) return false;
  std::string text = waitingText(check);
  if (text.empty() || text == lastNotified) return false;
  reportWaiting(check, text);
  lastNotified = std::move(text);
  return true;
}

bool notifySilentWaitIfNeeded(const WaitingCheck& check, const std::function<bool()>& readsInput, bool& reported) {
  if (reported || !readsInput || check.idleTicks < check.thresholdTicks) return false;
  if ((check.idleTicks - check.thresholdTicks) % 10 != 0) return false;
  if (!waitingText(check).empty()) return false;  // the output shows the wait
  if (!readsInput()) return false;
  reportWaiting(check, std::string(check.display));
  reported = true;
  return true;
}

}  // namespace qmt
