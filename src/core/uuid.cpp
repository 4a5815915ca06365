#include "core/uuid.h"

#include <fmt/format.h>

#include <array>
#include <random>

#include "platform/crypto.h"

namespace qmt {

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (!platform::RandomBytes(b)) {
    // The system random source failing is not recoverable for ids; fall back to the
    // OS entropy device through the standard library rather than return a fixed id.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

}  // namespace qmt
