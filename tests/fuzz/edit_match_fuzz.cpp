// The matcher of edit_file_by_replace on arbitrary text, old and new blocks (the input
// split at its first two NUL bytes): it must end without a crash, and a replacement
// must remove exactly one old block and insert exactly the new one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/edit_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t a = input.find('\0');
  if (a == std::string_view::npos) return 0;
  size_t b = input.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string_view text = input.substr(0, a);
  std::string_view oldBlock = input.substr(a + 1, b - a - 1);
  std::string_view newBlock = input.substr(b + 1);
  if (oldBlock.empty()) return 0;

  auto edited = qmt::replaceSingleOccurrence(text, oldBlock, newBlock);
  const bool direct = text.find(oldBlock) != std::string_view::npos;
  std::string base = direct ? std::string(text) : qmt::crlfToLf(text);
  std::string old = direct ? std::string(oldBlock) : qmt::crlfToLf(oldBlock);
  if (!edited) {
    if (edited.error().message().empty()) __builtin_trap();
    return 0;
  }
  // One occurrence, replaced in place.
  size_t at = base.find(old);
  if (at == std::string::npos || base.find(old, at + old.size()) != std::string::npos) __builtin_trap();
  if (*edited != base.substr(0, at) + std::string(newBlock) + base.substr(at + old.size())) __builtin_trap();
  return 0;
}
