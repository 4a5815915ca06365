// The calculator's parser on arbitrary bytes: it must end, without a crash, with a
// number or one of its error texts, and a number it writes must read back unchanged.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qmt::evalMathExpression(text);
  if (!value) {
    if (value.error().message().empty()) __builtin_trap();
    return 0;
  }
  std::string written = qmt::FormatCalcNumber(*value);
  if (std::isfinite(*value)) {
    double back = 0;
    auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), back);
    if (ec != std::errc() || end != written.data() + written.size() || back != *value) __builtin_trap();
  }
  return 0;
}
