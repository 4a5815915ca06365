// Quoting page texts for messages and rendering script results: any bytes a page can
// return (invalid UTF-8, controls, deep JSON) must give text without reading past the
// input, and the quoted form must be valid UTF-8 in double quotes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/value_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = qmt::browser::quoteText(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
  try {
    (void)nlohmann::json(quoted).dump();  // throws on invalid UTF-8
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  }
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) (void)qmt::browser::renderValue(value);
  return 0;
}
