/*
 * Checks the digest and the cipher against fixed answers, then that opening rejects altered input
 * and that random output varies. Hex turns raw results into text that can be compared and printed,
 * while Unhex turns the expected text back into bytes, so opening is tested without relying on
 * sealing.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace qmt::platform {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: where char is signed, 0x80 and above would shift to a
  // negative index into kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <size_t N>
std::string Hex(const std::array<unsigned char, N>& bytes) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Two digits make one byte, and a last digit without a partner is dropped: "abc" gives the
  // single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Published test vectors: both providers must give exactly these bytes, which is what
// lets a file sealed on one system open on the other.
TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Sha256(c.in)), c.digest) << c.in;
}

TEST(CryptoTest, AesGcmKnownAnswersAndTheirReverse) {
  // The published GCM test vectors for 256-bit keys with a zero key and nonce (cases 13, 14).
  struct Case {
    std::string plain;
    const char* sealed;  // ciphertext then tag
  } cases[] = {
      {"", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const AesKey key{};
  const std::array<unsigned char, kGcmNonceSize> nonce{};
  // The expected length follows from the text: an empty one gives only the tag, 32 hex digits, and
  // 16 bytes give 64.
  for (const auto& c : cases) {
    auto sealed = AesGcmSeal(key, nonce, c.plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(Hex(*sealed), c.sealed);
    // Opens the fixed bytes, not the result above, so an error shared by both directions cannot
    // cancel out.
    auto opened = AesGcmOpen(key, nonce, Unhex(c.sealed));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(CryptoTest, OpeningFailsOnAnyChangeOrTheWrongKey) {
  AesKey key{};
  key[0] = 7;
  std::array<unsigned char, kGcmNonceSize> nonce{};
  ASSERT_TRUE(RandomBytes(nonce));
  const std::string sealed = AesGcmSeal(key, nonce, "a secret worth keeping").value();
  AesKey otherKey = key;
  // One bit in the last key byte differs, so a key that was only partly used would be noticed.
  otherKey[31] ^= 1;
  std::string flippedText = sealed;
  // The ciphertext comes first and the tag last, so the first byte tests the text and the last
  // byte tests the tag.
  flippedText[0] ^= 1;
  std::string flippedTag = sealed;
  flippedTag.back() ^= 1;
  struct Case {
    const char* what;
    const AesKey& key;
    std::string sealed;
  } cases[] = {
      {"other key", otherKey, sealed},
      {"changed text", key, flippedText},
      {"changed tag", key, flippedTag},
      {"shorter than a tag", key, sealed.substr(0, kGcmTagSize - 1)},
  };
  for (const auto& c : cases) {
    auto opened = AesGcmOpen(c.key, nonce, c.sealed);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed") << c.what;
  }
  // The unchanged input still opens, which ties the failures above to the changes made.
  EXPECT_EQ(AesGcmOpen(key, nonce, sealed).value(), "a secret worth keeping");
}

TEST(CryptoTest, RandomBytesDifferBetweenCalls) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  // Catches a call that reports success but leaves the buffer as it was.
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
}

}  // namespace
}  // namespace qmt::platform
