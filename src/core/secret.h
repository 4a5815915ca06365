#pragma once
// AES-256-GCM sealing of configuration secrets, and the installation's key label.
//
// Sealed form: "enc:" + standard Base64 (with padding) of the 12-byte nonce, the
// ciphertext and the 16-byte tag, concatenated; no additional authenticated data.
// The key is the SHA-256 digest of the key label.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

inline constexpr std::string_view kSecretPrefix = "enc:";

class SecretBox {
 public:
  // Derives the key from the label. The label is not kept.
  explicit SecretBox(std::string_view keyLabel);
  SecretBox();  // an all-zero key; replaced once the label is loaded

  // Trimmed; empty stays empty; a value over 3 characters starting with "enc:" is
  // returned unchanged (already sealed); otherwise sealed under a fresh random nonce.
  Result<std::string> Encrypt(std::string_view value) const;
  // Trimmed; empty stays empty; a value without "enc:" is returned unchanged (plain).
  // Errors: "解密失败: " + decoder/cipher message, "密文长度无效".
  Result<std::string> Decrypt(std::string_view value) const;

 private:
  std::array<unsigned char, 32> key_{};
};

// Reads the key label from `path`; when the file does not exist, creates it (and its
// parent folder) with a fresh random label, permissions 0600, written atomically.
// A trailing line break in the file is not part of the label. An empty label is an
// error. The label never appears in an error text.
Result<std::string> LoadOrCreateKeyLabel(const std::filesystem::path& path);

}  // namespace qmt
