/*
 * Turns bytes into padded Base64 text and back, both ways driven by one alphabet string. The
 * decode table is built from that string at compile time, so the two directions cannot disagree.
 * Decoding works in quanta of four characters and stops at the first bad one with its byte offset.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace qmt {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> t{};
  // Every byte outside the alphabet stays -1, "=" included, so padding in a wrong place fails as
  // an ordinary bad character.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// The decoder's message, in the form users of Go-style tools recognise.
Error CorruptAt(size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a negative char from spreading its sign bits over the other two bytes.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" is 0x66, giving indexes 25 and 32, hence "Zg==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) return Fail(CorruptAt(i));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // In "Zg==Zg==" the first "=" is not in the final quantum, so it reaches the table and fails
      // at offset 2.
      if (c == '=' && last && k >= 2) {
        // "=" may only end the final quantum: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=') return Fail(CorruptAt(i + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return Fail(CorruptAt(i + k));
      v[k] = kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0) return Fail(CorruptAt(i + k));
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace qmt
