#include "core/secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/text.h"

namespace qmt {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SecretBox::SecretBox() = default;

SecretBox::SecretBox(std::string_view keyLabel) {
  SHA256(Bytes(keyLabel), keyLabel.size(), key_.data());
}

Result<std::string> SecretBox::Encrypt(std::string_view value) const {
  std::string_view v = TrimSpaceView(value);
  if (v.empty()) return std::string();
  if (v.size() > 3 && v.starts_with(kSecretPrefix)) return std::string(v);

  std::string sealed(kNonceSize + v.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return Fail("生成随机数失败");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, Bytes(v), static_cast<int>(v.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + v.size()) != 1) {
    return Fail("加密失败");
  }
  return std::string(kSecretPrefix) + Base64Encode(sealed);
}

Result<std::string> SecretBox::Decrypt(std::string_view value) const {
  std::string_view v = TrimSpaceView(value);
  if (v.empty()) return std::string();
  if (!v.starts_with(kSecretPrefix)) return std::string(v);
  auto raw = Base64Decode(v.substr(kSecretPrefix.size()));
  if (!raw) return Fail(Error::Wrap("解密失败: ", raw.error()));
  const std::string& data = *raw;
  if (data.size() < kNonceSize) return Fail("密文长度无效");
  // What follows the nonce must hold at least the tag; a shorter rest cannot open.
  if (data.size() < kNonceSize + kTagSize) return Fail("解密失败: cipher: message authentication failed");
  const size_t textSize = data.size() - kNonceSize - kTagSize;
  const auto* in = Bytes(data);
  std::string plain(textSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceSize,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<unsigned char*>(in + kNonceSize + textSize)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  ERR_clear_error();
  if (!ok) return Fail("解密失败: cipher: message authentication failed");
  return plain;
}

Result<std::string> LoadOrCreateKeyLabel(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (auto made = MakeDirs(path.parent_path(), kPrivateDirMode); !made) return Fail(made.error());
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return Fail("生成随机数失败");
    // URL-safe characters only, so the label is easy to copy between installations.
    std::string label = Base64Encode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    while (!label.empty() && label.back() == '=') label.pop_back();
    for (char& c : label) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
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
