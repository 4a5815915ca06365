#pragma once
// The few cryptographic primitives the program needs, from the system's own provider:
// OpenSSL on Linux, BCrypt on Windows. Both give the same bytes for the same input, so
// what one system sealed the other opens.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt::platform {

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
using AesKey = std::array<unsigned char, kAesKeySize>;

// Fills `out` from the system's cryptographic random source. Error: "生成随机数失败".
Result<void> RandomBytes(std::span<unsigned char> out);

// The SHA-256 digest of `data`.
std::array<unsigned char, 32> Sha256(std::string_view data);

// AES-256-GCM with no additional authenticated data: returns the ciphertext (as long as
// `plain`) followed by the 16-byte tag. Error: "加密失败".
Result<std::string> AesGcmSeal(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view plain);
// The reverse: `sealed` is the ciphertext followed by the tag (at least the tag's size).
// Error, when the tag does not match (wrong key, changed bytes) or the input is shorter
// than a tag: "cipher: message authentication failed".
Result<std::string> AesGcmOpen(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view sealed);

}  // namespace qmt::platform
