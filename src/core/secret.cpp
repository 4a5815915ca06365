/*
 * Turns text into sealed text and back with one fixed key, and keeps a random label on disk from
 * which that key can be hashed. Encrypt writes the nonce in front of the cipher output and Decrypt
 * cuts at the same offset, so the two must change together. Losing or editing the stored label
 * changes the key, and values sealed before then no longer open.
 */
#include "core/secret.h"

#include <span>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace qmt {
namespace {

using platform::kGcmNonceSize;

// The caller must have checked that data holds at least kGcmNonceSize bytes, as the span takes the
// count on trust. The result points into data and must not outlive it.
std::span<const unsigned char, kGcmNonceSize> NonceOf(std::string_view data) {
  return std::span<const unsigned char, kGcmNonceSize>(reinterpret_cast<const unsigned char*>(data.data()),
                                                       kGcmNonceSize);
}

}  // namespace

SecretBox::SecretBox() = default;

SecretBox::SecretBox(std::string_view keyLabel) : key_(platform::Sha256(keyLabel)) {}

Result<std::string> SecretBox::Encrypt(std::string_view value) const {
  std::string_view v = TrimSpaceView(value);
  if (v.empty()) return std::string();
  if (v.size() > 3 && v.starts_with(kSecretPrefix)) return std::string(v);

  std::array<unsigned char, kGcmNonceSize> nonce{};
  if (auto random = platform::RandomBytes(nonce); !random) return Fail(random.error());
  auto cipher = platform::AesGcmSeal(key_, nonce, v);
  if (!cipher) return Fail(cipher.error());
  std::string sealed(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  sealed += *cipher;
  return std::string(kSecretPrefix) + Base64Encode(sealed);
}

Result<std::string> SecretBox::Decrypt(std::string_view value) const {
  std::string_view v = TrimSpaceView(value);
  if (v.empty()) return std::string();
  if (!v.starts_with(kSecretPrefix)) return std::string(v);
  auto raw = Base64Decode(v.substr(kSecretPrefix.size()));
  if (!raw) return Fail(Error::Wrap("解密失败: ", raw.error()));
  const std::string& data = *raw;
  if (data.size() < kGcmNonceSize) return Fail("密文长度无效");
  auto plain = platform::AesGcmOpen(key_, NonceOf(data), std::string_view(data).substr(kGcmNonceSize));
  if (!plain) return Fail(Error::Wrap("解密失败: ", plain.error()));
  return plain;
}

Result<std::string> LoadOrCreateKeyLabel(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (auto made = MakeDirs(path.parent_path(), kPrivateDirMode); !made) return Fail(made.error());
    unsigned char random[32];
    if (auto made = platform::RandomBytes(random); !made) return Fail(made.error());
    // URL-safe characters only, so the label is easy to copy between installations.
    std::string label = Base64Encode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    while (!label.empty() && label.back() == '=') label.pop_back();
    // 32 random bytes encode to 44 characters, one of them padding, so 43 remain here. The swaps
    // keep that length.
    for (char& c : label) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    // The label is returned only once it is written; otherwise values sealed with it could not be
    // opened after a restart.
    if (auto written = WriteFileAtomic(path, label, kPrivateFileMode); !written) return Fail(written.error());
    return label;
  }
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  std::string label = std::move(*text);
  while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
  if (label.empty()) return Fail(path.string() + ": 密钥标签为空");
  return label;
}

}  // namespace qmt
