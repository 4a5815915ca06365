/*
 * Random bytes, SHA-256 and AES-256-GCM through OpenSSL. Sealing returns one string, the
 * ciphertext with its tag behind it, and opening splits that layout from the end. The nonce is not
 * in the string, so the caller must give both calls the same one, and a fresh one for each text
 * sealed under a key.
 */
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace qmt::platform {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<void> RandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail("生成随机数失败");
  return {};
}

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  SHA256(Bytes(data), data.size(), digest.data());
  return digest;
}

Result<std::string> AesGcmSeal(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view plain) {
  std::string sealed(plain.size() + kGcmTagSize, '\0');
  unsigned char* out = Bytes(sealed);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the tag can be read only after the final step, which adds no bytes in GCM.
  // No nonce length is set, so OpenSSL reads its default of 12 bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + plain.size()) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for a later
    // call's failure.
    ERR_clear_error();
    return Fail("加密失败");
  }
  return sealed;
}

Result<std::string> AesGcmOpen(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view sealed) {
  // Without this check the subtraction below would wrap around. A tag alone passes and stands for
  // an empty text.
  if (sealed.size() < kGcmTagSize) return Fail("cipher: message authentication failed");
  const size_t textSize = sealed.size() - kGcmTagSize;
  const unsigned char* in = Bytes(sealed);
  std::string plain(textSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The text is decrypted before the final step compares the tag, so `plain` may be returned only
  // when the whole chain succeeds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, in, static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                                const_cast<unsigned char*>(in + textSize)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &len) == 1;
  ERR_clear_error();
  if (!ok) return Fail("cipher: message authentication failed");
  return plain;
}

}  // namespace qmt::platform
