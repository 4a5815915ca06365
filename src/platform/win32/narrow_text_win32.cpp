// Narrow text is UTF-8 throughout the program, but the C runtime turns narrow strings
// into wide ones by its locale, which is "C" (each byte one character) and cannot be
// UTF-8 with msvcrt. The standard library converts through it: every
// std::filesystem::path made from a std::string, so a folder named "项目" would become
// "é¡¹ç›®" on disk. The program is linked with its mbrtowc wrapped (-Wl,--wrap=mbrtowc,
// cmake/windows-deps.cmake), and this is the conversion it gets: UTF-8 to UTF-16, a
// character beyond the first plane given as its two surrogates in two calls (the first
// takes the lead byte, the second the rest), malformed input refused with EILSEQ.
#include <cerrno>
#include <cstddef>
#include <cwchar>
#include <type_traits>

namespace {

// The pending low surrogate lives in the conversion state between the two calls
// (msvcrt's state is a plain int; 0 is the initial state).
static_assert(std::is_same_v<std::mbstate_t, int>);

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

extern "C" std::size_t __wrap_mbrtowc(wchar_t* out, const char* in, std::size_t n, std::mbstate_t* state) {
  static std::mbstate_t internal = 0;
  std::mbstate_t& pending = state ? *state : internal;
  if (!in) {
    pending = 0;
    return 0;
  }
  if (n == 0) return static_cast<std::size_t>(-2);
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  if (pending != 0) {
    // The rest of a four-byte sequence whose high surrogate went out last time.
    if (n < 3) return static_cast<std::size_t>(-2);
    if (out) *out = static_cast<wchar_t>(pending);
    pending = 0;
    return 3;
  }
  if (s[0] < 0x80) {
    if (out) *out = static_cast<wchar_t>(s[0]);
    return s[0] == 0 ? 0 : 1;
  }
  std::size_t length;
  char32_t code;
  char32_t least;
  if ((s[0] & 0xE0) == 0xC0) {
    length = 2, code = s[0] & 0x1F, least = 0x80;
  } else if ((s[0] & 0xF0) == 0xE0) {
    length = 3, code = s[0] & 0x0F, least = 0x800;
  } else if ((s[0] & 0xF8) == 0xF0) {
    length = 4, code = s[0] & 0x07, least = 0x10000;
  } else {
    errno = EILSEQ;
    return static_cast<std::size_t>(-1);
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n) return static_cast<std::size_t>(-2);
    if (!continuation(s[i])) {
      errno = EILSEQ;
      return static_cast<std::size_t>(-1);
    }
    code = (code << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, encoded surrogates and values past Unicode's end are not UTF-8.
  if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    errno = EILSEQ;
    return static_cast<std::size_t>(-1);
  }
  if (code < 0x10000) {
    if (out) *out = static_cast<wchar_t>(code);
    return length;
  }
  const char32_t offset = code - 0x10000;
  if (out) *out = static_cast<wchar_t>(0xD800 + (offset >> 10));
  pending = static_cast<int>(0xDC00 + (offset & 0x3FF));
  return 1;
}
