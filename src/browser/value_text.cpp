/*
 * Turns what page scripts return into plain text, and puts texts in quotes for messages. A
 * DevTools result enters at renderRemoteValue, which settles the values JSON cannot carry and
 * hands the rest to renderValue. That one recurses through arrays and objects and sends numbers of
 * every JSON kind through formatNumber. quoteText stands apart from this path: it walks the bytes
 * with decodeUtf8 and asks invisible() which characters to escape. Nothing is kept between calls.
 */
#include "browser/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace qmt::browser {

using json = nlohmann::json;

// NaN and the infinities are settled first because the code below relies on finding an 'e' in the
// digits, which their text lacks.
std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest round-trip digits in scientific form give the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over: "1.234567e+06" is
  // read from "06" and gives 6, "1e-05" from "-05" and gives -5.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // The text is copied out here because it is a view into buf, which the fixed form below
  // overwrites. 123456 has exponent 5 and goes on to the fixed form; 1000000 has 6 and returns as
  // "1e+06".
  if (exponent < -4 || exponent >= 6) return std::string(text);  // already "1.5e+06", "1e-07"
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

std::string renderValue(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers take the same road as fractions, so a whole number also switches to exponent
      // form: 1000000 becomes "1e+06".
      return formatNumber(value.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ' ';
        out += renderValue(value[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      // nlohmann::json keeps object keys sorted.
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key + ":" + renderValue(item);
      }
      return out + "]";
    }
    // Null ends up here.
    default:
      return "<nil>";
  }
}

std::string renderRemoteValue(const json& remoteObject) {
  if (!remoteObject.is_object()) return "<nil>";
  // This field is looked at before "value", since DevTools uses it for results that have no JSON
  // form.
  if (auto u = remoteObject.find("unserializableValue"); u != remoteObject.end() && u->is_string()) {
    const std::string& text = u->get_ref<const std::string&>();
    if (text == "Infinity") return "+Inf";
    if (text == "-Infinity") return "-Inf";
    // The test is for a lower-case 'n', so "NaN" passes through whole while "12n" becomes "12".
    if (!text.empty() && text.back() == 'n') return text.substr(0, text.size() - 1);  // BigInt
    return text;  // "NaN", "-0"
  }
  auto v = remoteObject.find("value");
  if (v == remoteObject.end()) return "<nil>";
  return renderValue(*v);
}

namespace {

// Length of the UTF-8 sequence at text[i] and its code point; 0 when invalid.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  // The high bits of the first byte give the length: 0xe2 is 1110 0010, so three bytes. A
  // continuation byte (10xxxxxx) in first place matches no pattern and gives 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each further byte adds six bits. For e2 80 8b, cp goes 0x2, 0x80, 0x200b.
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // The smallest code point that needs each length, indexed by len. It rejects overlong forms: c0
  // 80 decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values past 0x10ffff
  // are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters that print nothing visible (controls, odd spaces, format characters).
bool invisible(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xa0 || cp == 0xad || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb);
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      // Only the one bad byte is escaped and decoding resumes at the next, so valid text after it
      // survives: ff followed by " ok" gives \xff ok.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (invisible(cp)) {
          // Four digits are enough, as the highest character invisible() accepts is 0xfffb.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace qmt::browser
