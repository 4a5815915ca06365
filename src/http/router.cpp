/*
 * Turns an HTTP request into something handlers can use, picks the route that serves it, and
 * builds the JSON or text reply. A request is split once into method, target and path; Match then
 * looks the path up in three tables filled by the Handle functions, and for a pattern route stores
 * the captured segments in the request, where Param reads them. Handlers check their JSON body
 * with BindJson and read optional values with the Get helpers, which fall back to a default.
 * Replies go through one compact JSON writer that appends to a caller's string and escapes HTML
 * characters.
 */
#include "http/router.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/json_parse.h"

namespace qmt::http {
namespace {

// Returns -1 for a character that is not a hex digit, so callers must test the sign before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, "%XX" a byte; a malformed escape stays as is.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the
      // "%" and the extra 2 passes the digits.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Empty parts are kept, because Match compares paths part by part and by count: "/a/b" gives "",
// "a", "b", and "/a/" gives "", "a", "".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The test is "<=" so that a path ending in "/" still yields its last empty part. After the
  // final part start is size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

const char* typeName(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Bool: return "boolean";
    case FieldType::Int: return "integer";
    case FieldType::Uint: return "unsigned integer";
    case FieldType::Number: return "number";
    case FieldType::Object: return "object";
    case FieldType::Array: return "array";
    case FieldType::Any: return "value";
  }
  return "value";
}

// Decides by the parsed value, not by how a caller will read it. A float accepted by IsWholeInt64
// passes as Int, while Uint takes only numbers that were parsed as integers and are not negative.
bool hasType(const json& v, FieldType t) {
  switch (t) {
    case FieldType::String: return v.is_string();
    case FieldType::Bool: return v.is_boolean();
    case FieldType::Int: return v.is_number_integer() || (v.is_number_float() && IsWholeInt64(v.get<double>()));
    case FieldType::Uint: return v.is_number_unsigned() ||
                                 (v.is_number_integer() && v.get<long long>() >= 0);
    case FieldType::Number: return v.is_number();
    case FieldType::Object: return v.is_object();
    case FieldType::Array: return v.is_array();
    case FieldType::Any: return true;
  }
  return true;
}

// UTF-8 characters: every byte that does not continue a sequence.
std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// What "required" rejects besides a missing field: null, "", false, 0, [] and {}. A field for
// which false or 0 is a meaningful answer therefore cannot be marked required.
bool isEmptyValue(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

// Method and target are copied out of the raw message as strings of their own. The path is the
// target up to the first "?", with percent escapes left undecoded, and this is the form routes are
// matched against.
Request::Request(BeastRequest raw, std::string peer) : raw_(std::move(raw)), peer_(std::move(peer)) {
  method_ = std::string(raw_.method_string());
  target_ = std::string(raw_.target());
  auto q = target_.find('?');
  path_ = q == std::string::npos ? target_ : target_.substr(0, q);
}

// Scans the query on each call and stops at the first pair whose decoded name equals the key, so
// "a=1&a=2" yields "1". A name without "=" counts as present with an empty value. `value` may be
// null when only presence matters.
static bool findQuery(const std::string& target, std::string_view key, std::string* value) {
  auto q = target.find('?');
  if (q == std::string::npos) return false;
  std::string_view rest = std::string_view(target).substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // When there is no "=", eq is npos and substr takes the whole pair as the name.
    std::string name = decodeQueryPart(pair.substr(0, eq));
    if (name != key) continue;
    if (value) *value = eq == std::string_view::npos ? "" : decodeQueryPart(pair.substr(eq + 1));
    return true;
  }
  return false;
}

// An absent key and an empty value both give "" here; HasQuery tells them apart.
std::string Request::Query(std::string_view key) const {
  std::string v;
  findQuery(target_, key, &v);
  return v;
}

bool Request::HasQuery(std::string_view key) const { return findQuery(target_, key, nullptr); }

// Beast compares field names without regard to case. An absent header gives an empty string.
std::string Request::Header(std::string_view name) const {
  auto it = raw_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw_.end()) return {};
  return std::string(it->value());
}

// Filled by Match for pattern routes only, under the name without its colon; an unknown name gives
// an empty string.
std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

namespace {

bool isHtmlChar(char c) { return c == '<' || c == '>' || c == '&'; }

// Appends `text` with '<', '>' and '&' written as JSON escapes. These characters only
// occur inside JSON strings (or in a value the library writes as text), so escaping
// them keeps the text valid JSON with the same value.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  // `from` is the start of the text not yet copied. For "a<b" the loop appends "a" and the escape,
  // and the append after it adds "b"; if the last character was escaped, from equals the size and
  // nothing is added.
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isHtmlChar(text[i])) continue;
    out.append(text, from, i - from);
    out += text[i] == '<' ? "\\u003c" : text[i] == '>' ? "\\u003e" : "\\u0026";
    from = i + 1;
  }
  out.append(text, from, std::string_view::npos);
}

// The compact form the JSON library writes (no spaces, invalid UTF-8 replaced), with
// the HTML characters escaped. Objects, arrays, integers, booleans, null and ASCII
// strings are written here in one pass; every other value (floats, strings holding
// non-ASCII bytes) is written by the library itself, so the text is the library's
// byte for byte.
template <class Json>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  // Recurses into containers and writes members in the order the JSON type iterates them, so
  // ordered_json keeps its insertion order. Keys go through the same escaping as string values.
  void Write(const Json& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          writeString(it.key());
          out_ += ':';
          Write(it.value());
        }
        out_ += '}';
        return;
      }
      case nlohmann::detail::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          Write(e);
        }
        out_ += ']';
        return;
      }
      case nlohmann::detail::value_t::string:
        writeString(v.template get_ref<const typename Json::string_t&>());
        return;
      case nlohmann::detail::value_t::number_integer:
        writeNumber(v.template get<std::int64_t>());
        return;
      // Kept apart from the signed case: 18446744073709551615 read as a signed 64-bit number would
      // come out as -1.
      case nlohmann::detail::value_t::number_unsigned:
        writeNumber(v.template get<std::uint64_t>());
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::null:
        out_ += "null";
        return;
      default:
        // The replace handler makes invalid UTF-8 a replacement character instead of an exception.
        // The result is still escaped, since the library prints a discarded value as
        // "<discarded>".
        appendHtmlEscaped(out_, v.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
  }

 private:
  template <class N>
  void writeNumber(N n) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check. It writes no terminator; `end` marks the length.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  // The length of the well-formed UTF-8 sequence at `p` (a byte from 0x80), or 0: the
  // library's decoder accepts exactly these (no overlong forms, no surrogates, nothing
  // above U+10FFFF) and writes them unchanged.
  static size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    // Checks the bounds as well as the byte's range, so a sequence cut off by the end of the
    // string is malformed and yields 0.
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      // Only the second byte has a narrower range after some lead bytes. ED A0 80 would encode the
      // surrogate U+D800; A0 is above the limit 9F for ED, so the result is 0.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  void writeString(const std::string& s) {
    // Escaped here in one pass as the library escapes it (the short escapes, else \u00xx
    // in lower case, well-formed UTF-8 as it is), runs of plain characters appended
    // whole (a transcript can be megabytes of lines). A string with bytes that are not
    // UTF-8 (to be replaced) is written by the library instead.
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes that are not copied as they are: controls, '"', '\\', the HTML characters
    // and every byte from 0x80.
    static constexpr auto kSpecial = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
      return t;
    }();
    // Remembered so that everything written for this string, the opening quote included, can be
    // taken back if an invalid byte turns up.
    const size_t start = out_.size();
    out_.reserve(start + s.size() + s.size() / 8 + 2);
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Start of the run not yet copied. Plain bytes and well-formed multi-byte sequences only move
    // p, so they stay in the run and are appended together.
    const auto* from = p;
    while (p < end) {
      if (!kSpecial[*p]) {
        ++p;
        continue;
      }
      if (*p >= 0x80) {
        const size_t n = utf8Length(p, end);
        if (n == 0) {
          // The library's output brings its own quotes and covers the whole string, so the partial
          // text must go first or it would appear twice.
          out_.resize(start);
          appendHtmlEscaped(out_, Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
          return;
        }
        p += n;
        continue;
      }
      // The pending run must be written before the escape to keep the order. After it, the run
      // restarts just behind the escaped byte.
      out_.append(reinterpret_cast<const char*>(from), static_cast<size_t>(p - from));
      const unsigned char c = *p++;
      from = p;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '<': out_ += "\\u003c"; break;
        case '>': out_ += "\\u003e"; break;
        case '&': out_ += "\\u0026"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
    }
    out_.append(reinterpret_cast<const char*>(from), static_cast<size_t>(end - from));
    out_ += '"';
  }

  // Borrowed and only appended to, so text already in it stays in front; it must outlive the
  // writer.
  std::string& out_;
};

template <class Json>
std::string dumpCompact(const Json& value) {
  std::string out;
  out.reserve(256);
  CompactWriter<Json>(out).Write(value);
  return out;
}

}  // namespace

std::string DumpJson(const json& value) { return dumpCompact(value); }

std::string DumpJson(const nlohmann::ordered_json& value) { return dumpCompact(value); }

// Writes behind whatever `out` already holds, which lets a caller put a header in front without
// copying a large value a second time.
void AppendJson(std::string& out, const nlohmann::ordered_json& value) {
  CompactWriter<nlohmann::ordered_json>(out).Write(value);
}

Response Response::Json(const json& object, unsigned status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = DumpJson(object);
  return r;
}

Response Response::OrderedJson(const nlohmann::ordered_json& object, unsigned status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = DumpJson(object);
  return r;
}

// Here "code" is the error code's name as a string, whereas ApiNotFound puts the number 404 under
// the same key.
json ErrorJson(std::string_view text, ErrorCode code) {
  return json{{"code", std::string(ErrorCodeName(code))}, {"error", std::string(text)}};
}

Response Response::Error(std::string_view text, ErrorCode code) { return Json(ErrorJson(text, code)); }

Response Response::Error(const qmt::Error& error) { return Error(error.message(), error.code()); }

Response Response::Text(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

Response Response::Empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::ApiNotFound(std::string_view path) {
  return Json(json{{"code", 404}, {"message", "api not found"}, {"path", std::string(path)}}, 404);
}

// Checks the fields in the order given and returns the first failure: type, then required, then
// length. Keys that no Field names are not rejected and remain in the returned object.
Result<json> BindJson(const Request& req, std::initializer_list<Field> fields) {
  auto parsed = ParseJson(req.body());
  if (!parsed) return Fail(Error::Invalid("参数错误: " + parsed.error().message()));
  json body = std::move(*parsed);
  if (!body.is_object()) return Fail(Error::Invalid("参数错误: request body must be a JSON object"));
  for (const Field& f : fields) {
    auto it = body.find(f.name);
    // An explicit null is treated like a missing field: fine for an optional one, an error for a
    // required one.
    bool present = it != body.end() && !it->is_null();
    if (present && !hasType(*it, f.type)) {
      return Fail(Error::Invalid(
          std::string("参数错误: field \"") + f.name + "\" must be " +
          (f.type == FieldType::Array || f.type == FieldType::Object || f.type == FieldType::Any ? "an " : "a ") +
          typeName(f.type)));
    }
    // The order of the tests matters: `it` may be the end iterator, and it is dereferenced only
    // once the field is known to be present.
    if (f.required == Required::Yes && (!present || isEmptyValue(*it))) {
      return Fail(Error::Invalid(std::string("参数错误: Key: '") + f.name + "' Error:Field validation for '" +
                                 f.name + "' failed on the 'required' tag"));
    }
    // A maxChars of 0 means no limit. The length is in characters, not bytes, so a two-character
    // string of 6 bytes passes a limit of 2.
    if (f.maxChars > 0 && present && it->is_string() && charCount(it->get_ref<const std::string&>()) > f.maxChars) {
      return Fail(Error::Invalid(std::string("参数错误: Key: '") + f.name + "' Error:Field validation for '" +
                                 f.name + "' failed on the 'max' tag (at most " + std::to_string(f.maxChars) +
                                 " characters)"));
    }
  }
  return body;
}

// Does not fail on a missing key or another type, null included; both give the default. GetBool
// and GetInt follow the same rule.
std::string GetString(const json& body, std::string_view key, std::string def) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

bool GetBool(const json& body, std::string_view key, bool def) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

long long GetInt(const json& body, std::string_view key, long long def) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return def;
  if (it->is_number_float()) {
    // The fraction is cut before the range check, so 2.9 becomes 2 and -2.9 becomes -2. The check
    // has to come before the cast, because casting a double that long long cannot hold is
    // undefined.
    double d = std::trunc(it->get<double>());
    return IsWholeInt64(d) ? static_cast<long long>(d) : def;
  }
  return it->get<long long>();
}

void Router::add(std::string method, std::string path, Route r) {
  // Only a colon right after a slash makes a pattern; a path such as "/a:b" is stored as an exact
  // one.
  if (path.find("/:") != std::string::npos) {
    std::vector<std::string> segments = splitPath(path);
    for (auto& p : patterns_) {
      // Registering the same pattern again replaces its route but keeps its place in the match
      // order. Parameter names count in the comparison, so "/t/:id" and "/t/:name" are two
      // patterns, and the earlier one wins in Match.
      if (p.method == method && p.segments == segments) {
        p.route = std::move(r);
        return;
      }
    }
    patterns_.push_back(Pattern{std::move(method), std::move(segments), std::move(r)});
    return;
  }
  exact_[method + " " + path] = std::move(r);
}

// Each Handle function fills a different handler member of Route and leaves the others at their
// defaults; HandleBody also records the size limit belonging to its route.
void Router::Handle(std::string method, std::string path, Handler h) {
  Route r;
  r.handler = std::move(h);
  add(std::move(method), std::move(path), std::move(r));
}
void Router::HandleStream(std::string method, std::string path, StreamHandler h) {
  Route r;
  r.stream = std::move(h);
  add(std::move(method), std::move(path), std::move(r));
}
void Router::HandleUpgrade(std::string method, std::string path, UpgradeHandler h) {
  Route r;
  r.upgrade = std::move(h);
  add(std::move(method), std::move(path), std::move(r));
}
void Router::HandleBody(std::string method, std::string path, std::uint64_t maxBody, BodyHandler h) {
  Route r;
  r.bodyHandler = std::move(h);
  r.maxBody = maxBody;
  add(std::move(method), std::move(path), std::move(r));
}
void Router::HandlePrefix(std::string method, std::string prefix, Handler h) {
  std::string key = method + " " + prefix;
  Route route;
  route.handler = std::move(h);
  // Searched linearly because registration order has to be kept: Match takes the first prefix that
  // fits, not the longest, so a more specific prefix must be registered before a shorter one that
  // covers it.
  for (auto& [k, r] : prefixes_) {
    if (k == key) {
      r = std::move(route);
      return;
    }
  }
  prefixes_.emplace_back(std::move(key), std::move(route));
}

// Tries exact routes, then prefixes, then patterns, so a prefix hides any pattern below it.
// Returns null when nothing fits. The pointer refers to the router's own tables, so the router
// must outlive its use.
const Router::Route* Router::Match(Request& req) const {
  std::string key = req.method() + " " + req.path();
  if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
  for (const auto& [k, r] : prefixes_) {
    // A plain text comparison that knows nothing of segments: the prefix "/files" also takes
    // "/files2", while "/files/" does not.
    if (key.size() >= k.size() && key.compare(0, k.size(), k) == 0) return &r;
  }
  if (patterns_.empty()) return nullptr;
  std::vector<std::string> segments = splitPath(req.path());
  for (const auto& p : patterns_) {
    if (p.method != req.method() || p.segments.size() != segments.size()) continue;
    bool ok = true;
    // Collected locally and handed to the request only on a full match, so a pattern that fails
    // halfway leaves no parameters behind.
    std::map<std::string, std::string, std::less<>> params;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const std::string& want = p.segments[i];
      if (!want.empty() && want[0] == ':') {
        // A parameter needs at least one character. "/tasks/" splits into as many parts as
        // "/tasks/:id", and only this test keeps it from matching with an empty id.
        if (segments[i].empty()) ok = false;
        else params[want.substr(1)] = segments[i];
      } else if (want != segments[i]) {
        ok = false;
      }
    }
    if (ok) {
      req.params = std::move(params);
      return &p.route;
    }
  }
  return nullptr;
}

// Gives "METHOD path" lines in sorted order, not in match order, with "*" after a prefix.
std::vector<std::string> Router::List() const {
  std::vector<std::string> out;
  for (const auto& [k, r] : exact_) out.push_back(k);
  for (const auto& [k, r] : prefixes_) out.push_back(k + "*");
  for (const auto& p : patterns_) {
    std::string path;
    // The first segment of a path with a leading slash is empty, so joining "", "tasks", ":id"
    // restores "/tasks/:id".
    for (std::size_t i = 0; i < p.segments.size(); ++i) path += (i ? "/" : "") + p.segments[i];
    out.push_back(p.method + " " + path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qmt::http
