/*
 * Converts between SQL text, C++ values and log lines for the executors and the code that decodes
 * their rows. SqliteExecutor passes each finished statement to LogStatement, and its connections
 * turn a bound Timestamp into text with SqliteTimeText. The three decoders share one rule: NULL
 * and empty text become a default value, while text they cannot read becomes an error. No state is
 * kept between calls.
 */
#include "core/sql_executor.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "core/console.h"
#include "platform/local_time.h"

namespace qmt {

// Copies quoted parts unchanged, so "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND
// c = $2".
std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  // Enough for 12 placeholders without regrowing: nine add one character each, the next three add
  // two, 15 in total.
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;  // the quote character we are inside of, or 0
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote re-enters at once: same effect
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += fmt::format("${}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

Result<int64_t> SqlToInt(const std::optional<std::string>& v, std::string_view column) {
  // A caller cannot tell NULL from a stored 0 after this.
  if (!v || v->empty()) return 0;
  int64_t out = 0;
  const char* begin = v->data();
  const char* end = begin + v->size();
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) {
    // SQLite may hand back a REAL for an integer column written by another program.
    double d = 0;
    auto [p2, ec2] = std::from_chars(begin, end, d);
    // The round trip through int64_t accepts whole numbers only: "3.0" gives 3, while "3.5"
    // truncates to 3, differs and fails.
    if (ec2 == std::errc() && p2 == end && static_cast<double>(static_cast<int64_t>(d)) == d) {
      return static_cast<int64_t>(d);
    }
    return Fail(fmt::format("column {}: not an integer: {}", column, *v));
  }
  return out;
}

Result<bool> SqlToBool(const std::optional<std::string>& v, std::string_view column) {
  if (!v || v->empty()) return false;
  const std::string& s = *v;
  // Spellings match exactly, so "True" is an error.
  if (s == "1" || s == "t" || s == "true" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "false" || s == "FALSE") return false;
  return Fail(fmt::format("column {}: not a boolean: {}", column, s));
}

Result<Timestamp> SqlToTime(const std::optional<std::string>& v, std::string_view column) {
  if (!v || v->empty()) return kZeroTime;
  auto t = ParseTimestamp(*v);
  if (!t) return Fail(Error::Wrap(fmt::format("column {}: ", column), t.error()));
  return *t;
}

void LogStatement(std::string_view sql, std::chrono::steady_clock::duration took, const Error* failure) {
  // A failure is logged however quick it was; a success taking exactly 200 ms is not.
  if (!failure && took <= kSlowStatement) return;
  std::time_t now = std::time(nullptr);
  const std::tm local = platform::ToLocalTime(now).tm;
  std::string when = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (failure) {
    ColorPrintf(Color::kRed, "\r\n{} {}\n[{:.3f}ms] {}\n", when, failure->message(), ms, sql);
  } else {
    ColorPrintf(Color::kYellow, "\r\n{} SLOW SQL >= {}ms\n[{:.3f}ms] {}\n", when, kSlowStatement.count(), ms, sql);
  }
}

std::string SqliteTimeText(Timestamp t) {
  namespace chr = std::chrono;
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 0.75 s.
  auto secs = chr::floor<chr::seconds>(t);
  int64_t micros = (t - secs).count();
  // The zero time skips the local conversion, so its text is the same in every time zone.
  if (t == kZeroTime) return "0001-01-01 00:00:00+00:00";
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  const auto localTime = platform::ToLocalTime(tt);
  const std::tm& local = localTime.tm;
  long off = localTime.utcOffsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved; dividing the absolute value keeps both parts positive, so -12600
  // prints as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}{}{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, sign,
                     off / 3600, (off % 3600) / 60);
}

}  // namespace qmt
