/*
 * Random bytes, SHA-256 digests and AES-GCM sealing over Windows BCrypt. Sealing and opening each
 * build a short-lived key from one shared AES provider and describe the nonce and tag through the
 * same helper. A sealed string is the ciphertext followed by the tag; the nonce is not in it, so
 * the caller must keep it and pass the same one to open. Failures come back as error results,
 * except in hashing, which ends the program.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace qmt::platform {
namespace {

// Success and informational codes are zero or positive; warnings and errors, a GCM tag mismatch
// among them, have the top bit set and so are negative.
bool Ok(NTSTATUS status) { return status >= 0; }

// One algorithm provider, opened on first use and kept for the process: opening one is
// the expensive part of a BCrypt call, and the providers are safe to share between threads.
class Provider {
 public:
  Provider(LPCWSTR algorithm, LPCWSTR chainMode) {
    if (!Ok(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
      handle_ = nullptr;
      return;
    }
    // The size is in bytes and counts the terminating null: "ChainingModeGCM" is 15 characters, so
    // (15 + 1) * 2 = 32.
    if (chainMode != nullptr &&
        !Ok(BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(chainMode)),
                              static_cast<ULONG>((wcslen(chainMode) + 1) * sizeof(wchar_t)), 0))) {
      BCryptCloseAlgorithmProvider(handle_, 0);
      handle_ = nullptr;
    }
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// The static is initialized once even when threads race to it. A failed open is kept too: the
// handle stays null and later seals and opens fail.
const Provider& AesGcm() {
  static const Provider provider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return provider;
}

// Constructors here report failure only through a null handle, so check get() before use.
class Key {
 public:
  explicit Key(const AesKey& key) {
    if (AesGcm().get() == nullptr ||
        !Ok(BCryptGenerateSymmetricKey(AesGcm().get(), &handle_, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                       static_cast<ULONG>(key.size()), 0))) {
      handle_ = nullptr;
    }
  }
  ~Key() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

PUCHAR Bytes(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The result points into the caller's nonce and tag, which must outlive the BCrypt call.
// Encryption writes the tag there, decryption reads it. No associated data is set.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(std::span<const unsigned char, kGcmNonceSize> nonce, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  return info;
}

}  // namespace

// The null algorithm handle is valid only together with the system-preferred flag.
Result<void> RandomBytes(std::span<unsigned char> out) {
  if (!Ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("生成随机数失败");
  }
  return {};
}

std::array<unsigned char, 32> Sha256(std::string_view data) {
  static const Provider provider(BCRYPT_SHA256_ALGORITHM, nullptr);
  std::array<unsigned char, 32> digest{};
  if (provider.get() == nullptr ||
      !Ok(BCryptHash(provider.get(), nullptr, 0, Bytes(data), static_cast<ULONG>(data.size()), digest.data(),
                     static_cast<ULONG>(digest.size())))) {
    // A system without SHA-256 cannot derive keys; going on would seal under a key of
    // zeros, so the program stops instead.
    std::fputs("BCrypt: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return digest;
}

Result<std::string> AesGcmSeal(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view plain) {
  Key k(key);
  if (k.get() == nullptr) return Fail("加密失败");
  std::string sealed(plain.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<PUCHAR>(sealed.data());
  // The tag lands right behind the text: for 5 bytes of plain, at offset 5. Empty plain gives a
  // tag alone.
  auto info = ModeInfo(nonce, out + plain.size());
  ULONG written = 0;
  if (!Ok(BCryptEncrypt(k.get(), Bytes(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0, out,
                        static_cast<ULONG>(plain.size()), &written, 0)) ||
      written != plain.size()) {
    return Fail("加密失败");
  }
  return sealed;
}

Result<std::string> AesGcmOpen(const AesKey& key, std::span<const unsigned char, kGcmNonceSize> nonce,
                               std::string_view sealed) {
  // Without this check the subtraction below would wrap around for short input.
  if (sealed.size() < kGcmTagSize) return Fail("cipher: message authentication failed");
  Key k(key);
  if (k.get() == nullptr) return Fail("cipher: message authentication failed");
  const size_t textSize = sealed.size() - kGcmTagSize;
  std::string plain(textSize, '\0');
  auto info = ModeInfo(nonce, Bytes(sealed) + textSize);
  ULONG written = 0;
  // A tag mismatch fails the call, and the decrypted buffer is dropped without reaching the
  // caller.
  if (!Ok(BCryptDecrypt(k.get(), Bytes(sealed), static_cast<ULONG>(textSize), &info, nullptr, 0,
                        reinterpret_cast<PUCHAR>(plain.data()), static_cast<ULONG>(textSize), &written, 0)) ||
      written != textSize) {
    return Fail("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace qmt::platform
