/*
 * Turns a request path into a file answer in two steps: SafeJoin decodes and checks the path, then
 * ServeFile opens the file and builds the headers. ServeFile derives an ETag and a whole-second
 * date from the file's size and modification time, tests the request's conditions against them,
 * and only then looks at Range. No request state is kept between calls. The body is not read here:
 * the answer carries an open descriptor with an offset and a length.
 */
#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/file_system.h"

namespace qmt::http {
namespace {

// In the order of weekday::c_encoding, where Sunday is 0: httpDate indexes this table and
// parseHttpDate searches it.
constexpr std::array<std::string_view, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The IMF-fixdate form of an instant ("Sun, 06 Nov 1994 08:49:37 GMT"), from the
// calendar itself rather than the C library's, which differs between systems.
std::string httpDate(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  // Rounding down rather than toward zero keeps the time of day non-negative before 1970: second
  // -1 becomes 23:59:59 of 31 Dec 1969.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss clock{at - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonthNames[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

// Parses the IMF-fixdate form; -1 when it is not one (or names a day that does not exist).
std::time_t parseHttpDate(const std::string& s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at its place.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return -1;
  }
  // Gives -1 as soon as a character is not a digit; the range checks below then refuse the date.
  auto number = [&](size_t at, size_t len) -> int {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const std::string_view dayName = std::string_view(s).substr(0, 3);
  const std::string_view monthName = std::string_view(s).substr(8, 3);
  auto month = std::find(kMonthNames.begin(), kMonthNames.end(), monthName);
  const int dayOfMonth = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
            second = number(23, 2);
  // The day name only has to be a known one; it is not compared with the date. Second 60 is
  // accepted as a leap second and rolls into the next minute in the sum below.
  if (std::find(kDayNames.begin(), kDayNames.end(), dayName) == kDayNames.end() || month == kMonthNames.end() ||
      dayOfMonth < 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return -1;
  }
  using namespace std::chrono;
  const auto monthNumber = static_cast<unsigned>(month - kMonthNames.begin()) + 1;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(monthNumber),
                           std::chrono::day(static_cast<unsigned>(dayOfMonth))};
  // Catches day 0 or 31 Feb, which pass the field checks above.
  if (!ymd.ok()) return -1;
  // For 06 Nov 1994 08:49:37 the day is number 9075 after the epoch, so the sum is 784080000 +
  // 31777 = 784111777.
  return static_cast<std::time_t>(sys_days(ymd).time_since_epoch() / seconds(1)) + hour * 3600 + minute * 60 + second;
}

// The digit's value, 0 to 15, in either letter case; -1 lets SafeJoin refuse a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks for the file's current tag in an If-None-Match list. Both sides lose a leading W/, so
// W/"ff-10" matches "ff-10". Splitting at commas is enough because the tags ServeFile makes hold
// only hex digits and a dash between the quotes.
bool etagMatches(const std::string& header, const std::string& etag) {
  if (header == "*") return true;
  // Weak comparison over a comma-separated list.
  auto strip = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  std::string_view want = strip(etag);
  std::string_view rest = header;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (strip(rest.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// One range of "bytes=a-b" / "bytes=a-" / "bytes=-n". 0: no usable range (serve the
// whole file), 1: range set, -1: unsatisfiable.
int parseRange(const std::string& header, std::uint64_t size, std::uint64_t& start, std::uint64_t& length) {
  if (!header.starts_with("bytes=")) return 0;
  std::string byteRange = header.substr(6);
  if (byteRange.find(',') != std::string::npos) return 0;  // several ranges: the whole file
  auto dash = byteRange.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = byteRange.substr(0, dash), b = byteRange.substr(dash + 1);
  auto num = [](const std::string& t, std::uint64_t& v) {
    // Any number of up to 19 digits fits in 64 bits, so stoull cannot throw out of range; a longer
    // one makes the range unusable.
    if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), ::isdigit)) return false;
    v = std::stoull(t);
    return true;
  };
  std::uint64_t x = 0, y = 0;
  // The suffix form asks for the last n bytes. With size 1000, "-200" gives start 800 and length
  // 200, while "-5000" is cut to the whole file.
  if (a.empty()) {
    if (!num(b, y)) return 0;
    if (y == 0) return -1;
    if (y > size) y = size;
    start = size - y;
    length = y;
    return size == 0 ? -1 : 1;
  }
  if (!num(a, x)) return 0;
  // Also true for each start in an empty file, so size - 1 below cannot wrap around.
  if (x >= size) return -1;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, y) || y < x) return 0;
    // An end past the file is cut, not refused: with size 1000, "900-2000" becomes 900 to 999, a
    // length of 100.
    if (y >= size) y = size - 1;
  }
  start = x;
  length = y - x + 1;
  return 1;
}

}  // namespace

// Cuts the path to its last segment first, so the dot in "v1.2/readme" is not taken for an
// extension. Only the last dot counts, and case does not: "a.min.JS" is looked up as ".js".
std::string ContentTypeForPath(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ToLowerAscii(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".map", "application/json"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// Decodes and checks one segment at a time, appending it to root only once it has passed. An empty
// result means refused, so callers must test for it before opening anything.
std::string SafeJoin(const std::string& root, std::string_view encoded) {
  if (encoded.empty()) return {};
  std::string out = root;
  std::size_t start = 0;
  // With <=, a trailing slash yields one more segment, an empty one, which is refused: for "a/"
  // start reaches 2, equal to the size. For "a" start also becomes 2, past the size of 1, and the
  // loop ends.
  while (start <= encoded.size()) {
    auto end = encoded.find('/', start);
    if (end == std::string_view::npos) end = encoded.size();
    std::string_view raw = encoded.substr(start, end - start);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%') {
        // Both hex digits must lie inside this segment, so an escape cannot reach across a slash.
        if (i + 2 >= raw.size()) return {};
        int h = hexValue(raw[i + 1]), l = hexValue(raw[i + 2]);
        if (h < 0 || l < 0) return {};
        seg += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        seg += raw[i];
      }
    }
    // Tested after decoding, so "%2e%2e" and "a%2Fb" are refused like their plain forms. The
    // explicit length 4 is needed because the set contains a NUL, which would otherwise end it
    // before the colon.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos) {
      return {};
    }
    out += '/';
    out += seg;
    start = end + 1;
  }
  return out;
}

Response PlainNotFound() { return Response::Text(404, "404 page not found"); }

Response ServeFile(const Request& req, const std::string& path, const ServeFileOptions& options) {
  // Anything but a regular file (a folder, a device, a FIFO) is not served.
  auto file = platform::RegularFile::OpenRead(path);
  if (!file) return PlainNotFound();
  const std::uint64_t size = file->status().size;
  const std::int64_t modifiedNs = file->status().modifiedNs;
  // Shared ownership lets the response keep the descriptor open after this function returns; the
  // body then comes from the file opened here even if the path is replaced meanwhile.
  auto fd = std::make_shared<platform::UniqueFd>(std::move(*file).ReleaseFd());

  const std::time_t mtime = static_cast<std::time_t>(modifiedNs / 1000000000);
  const std::string lastModified = httpDate(mtime);
  // Keeps the full nanosecond time, so two writes within one second still get different tags
  // although their Last-Modified is equal. Size 255 and time 4096 give "ff-1000".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", size, static_cast<std::uint64_t>(modifiedNs));

  Response r;
  r.headers.emplace_back("Content-Type", options.contentType.empty() ? ContentTypeForPath(path) : options.contentType);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Last-Modified", lastModified);
  r.headers.emplace_back("ETag", etag);
  for (const auto& h : options.extraHeaders) r.headers.push_back(h);

  const bool getOrHead = req.method() == "GET" || req.method() == "HEAD";
  std::string inm = req.Header("If-None-Match");
  bool notModified = false;
  // The tag decides alone when the client sent one; the date is consulted only without it.
  if (!inm.empty()) {
    notModified = etagMatches(inm, etag);
  } else if (std::string ims = req.Header("If-Modified-Since"); !ims.empty()) {
    std::time_t t = parseHttpDate(ims);
    // mtime is already cut to whole seconds, so a client that echoes Last-Modified compares equal.
    // A date that does not parse is -1 and leads to the full answer.
    notModified = t >= 0 && mtime <= t;
  }
  // Comes before Range: an unchanged file is answered 304 even when a part was asked for.
  if (notModified && getOrHead) {
    Response nm;
    nm.status = 304;
    for (const auto& h : r.headers) {
      if (h.first == "ETag" || h.first == "Last-Modified") nm.headers.push_back(h);
    }
    return nm;
  }

  std::uint64_t start = 0, length = size;
  std::string range = req.Header("Range");
  if (!range.empty() && getOrHead) {
    std::string ifRange = req.Header("If-Range");
    // If-Range must repeat one of the two validators exactly; otherwise the file has changed since
    // the client's part, and the whole file is sent with 200 so that old and new bytes are not
    // joined.
    bool rangeValid = ifRange.empty() || ifRange == etag || ifRange == lastModified;
    if (rangeValid) {
      int kind = parseRange(range, size, start, length);
      if (kind < 0) {
        // A fresh response, so the file's type and validators do not describe this error text;
        // Content-Range tells the client the real size.
        Response bad = Response::Text(416, "invalid range: failed to overlap");
        bad.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return bad;
      }
      if (kind > 0) {
        r.status = 206;
        // The last position is inclusive: start 800 and length 200 of 1000 give "bytes
        // 800-999/1000".
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
      } else {
        start = 0;
        length = size;
      }
    }
  }
  r.file = Response::File{fd, start, length};
  return r;
}

}  // namespace qmt::http
