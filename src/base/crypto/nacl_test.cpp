/*
 * Tests box and secretbox against known-answer vectors, tampering, wrong keys, low-order peer keys
 * and in-place use. Each vector is sealed from A to B, compared with the expected bytes and opened
 * from B's side. The precomputed keys from both sides must then match the vector and open the same
 * bytes as a secretbox.
 */
#include "base/crypto/nacl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/testdata/hex.h"
#include "base/crypto/testdata/vectors.h"
#include "base/crypto/x25519.h"

namespace nyx::crypto {
namespace {

using testdata::ArrayFromHex;
using testdata::FromHex;
using testdata::ToHex;
using Key = std::array<uint8_t, kBoxKeySize>;

TEST(Box, KnownAnswers) {
  for (const auto& v : testdata::kBox) {
    SCOPED_TRACE(v.plaintext.size() / 2);
    const Key a_priv = ArrayFromHex<32>(v.a_private), b_pub = ArrayFromHex<32>(v.b_public),
              b_priv = ArrayFromHex<32>(v.b_private), a_pub = ArrayFromHex<32>(v.a_public);
    const auto nonce = ArrayFromHex<kBoxNonceSize>(v.nonce);
    const std::vector<uint8_t> pt = FromHex(v.plaintext);

    std::vector<uint8_t> sealed(pt.size() + kBoxOverhead);
    // A successful Error tests false, so ASSERT_FALSE requires sealing to succeed.
    ASSERT_FALSE(BoxSeal(sealed, pt, nonce, b_pub, a_priv));
    EXPECT_EQ(ToHex(sealed), v.sealed);

    std::vector<uint8_t> opened(pt.size());
    ASSERT_TRUE(BoxOpen(opened, FromHex(v.sealed), nonce, a_pub, b_priv));
    EXPECT_EQ(opened, pt);

    // Both sides precompute the same key, and a box is a secretbox under it.
    Key shared_a, shared_b;
    ASSERT_FALSE(BoxBeforeNm(shared_a, b_pub, a_priv));
    ASSERT_FALSE(BoxBeforeNm(shared_b, a_pub, b_priv));
    EXPECT_EQ(ToHex(shared_a), v.shared);
    EXPECT_EQ(shared_a, shared_b);
    ASSERT_TRUE(SecretboxOpen(opened, sealed, nonce, shared_b));
    EXPECT_EQ(opened, pt);
  }
}

TEST(Box, RejectsTamperingAndWrongKeys) {
  const auto& v = testdata::kBox[std::size(testdata::kBox) - 1];
  const Key b_priv = ArrayFromHex<32>(v.b_private), a_pub = ArrayFromHex<32>(v.a_public);
  const auto nonce = ArrayFromHex<kBoxNonceSize>(v.nonce);
  const std::vector<uint8_t> sealed = FromHex(v.sealed);
  std::vector<uint8_t> out(sealed.size() - kBoxOverhead);
  // Flips one bit in every seventh byte, covering both the authenticator at the front and the
  // ciphertext after it. For a 40-byte sealed message, bytes 0, 7, 14, 21, 28 and 35 are tried.
  for (size_t i = 0; i < sealed.size(); i += 7) {
    std::vector<uint8_t> c = sealed;
    c[i] ^= 0x20;
    EXPECT_FALSE(BoxOpen(out, c, nonce, a_pub, b_priv)) << "byte " << i;
  }
  // A public key that differs in one bit gives a different shared key, so authentication must
  // fail.
  Key other = a_pub;
  other[0] ^= 1;
  EXPECT_FALSE(BoxOpen(out, sealed, nonce, other, b_priv));
  // A 15-byte input is below the authenticator size and returns false before the output size is
  // checked, which is why an empty output span is accepted here.
  EXPECT_FALSE(BoxOpen({}, std::span(sealed).first(kBoxOverhead - 1), nonce, a_pub, b_priv));
}

TEST(Box, LowOrderPeerKeyFails) {
  const Key priv = ArrayFromHex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key low = ArrayFromHex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  const std::array<uint8_t, kBoxNonceSize> nonce{};
  Key shared;
  // Prefilling with a nonzero pattern lets the test see that the failure path zeroes out.
  shared.fill(0xaa);
  EXPECT_TRUE(Is(BoxBeforeNm(shared, low, priv), kErrLowOrderPoint));
  EXPECT_EQ(shared, Key{});
  std::array<uint8_t, 4 + kBoxOverhead> sealed;
  const std::array<uint8_t, 4> pt{1, 2, 3, 4};
  EXPECT_TRUE(Is(BoxSeal(sealed, pt, nonce, low, priv), kErrLowOrderPoint));
  std::array<uint8_t, 4> opened;
  // BoxOpen has no error code, so the low-order key shows up only as false. sealed holds the zeros
  // written by the failed seal.
  EXPECT_FALSE(BoxOpen(opened, sealed, nonce, low, priv));
}

TEST(Secretbox, KnownAnswersAndTampering) {
  for (const auto& v : testdata::kSecretbox) {
    SCOPED_TRACE(v.plaintext.size() / 2);
    const Key key = ArrayFromHex<32>(v.key);
    const auto nonce = ArrayFromHex<kBoxNonceSize>(v.nonce);
    const std::vector<uint8_t> pt = FromHex(v.plaintext);
    std::vector<uint8_t> sealed(pt.size() + kBoxOverhead);
    SecretboxSeal(sealed, pt, nonce, key);
    EXPECT_EQ(ToHex(sealed), v.sealed);

    std::vector<uint8_t> opened(pt.size());
    ASSERT_TRUE(SecretboxOpen(opened, sealed, nonce, key));
    EXPECT_EQ(opened, pt);
    // Flipping the last byte must fail authentication. opened is then prefilled with 0xaa to show
    // that the failure path zeroes it.
    sealed.back() ^= 1;
    std::fill(opened.begin(), opened.end(), 0xaa);
    EXPECT_FALSE(SecretboxOpen(opened, sealed, nonce, key));
    EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(Secretbox, InPlace) {
  const auto& v = testdata::kSecretbox[std::size(testdata::kSecretbox) - 1];
  const Key key = ArrayFromHex<32>(v.key);
  const auto nonce = ArrayFromHex<kBoxNonceSize>(v.nonce);
  const std::vector<uint8_t> pt = FromHex(v.plaintext);
  std::vector<uint8_t> buf = pt;
  buf.resize(pt.size() + kBoxOverhead);
  // Plaintext and sealed output share one buffer, as the header allows; the plaintext span is the
  // buffer's front.
  SecretboxSeal(buf, std::span(buf).first(pt.size()), nonce, key);
  EXPECT_EQ(ToHex(buf), v.sealed);
  // Opening writes the plaintext back over the front of the same buffer that holds the sealed
  // message.
  ASSERT_TRUE(SecretboxOpen(std::span(buf).first(pt.size()), buf, nonce, key));
  buf.resize(pt.size());
  EXPECT_EQ(buf, pt);
}

}  // namespace
}  // namespace nyx::crypto
