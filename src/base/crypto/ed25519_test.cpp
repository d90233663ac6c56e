/*
 * Checks Ed25519 against published known answers and with freshly generated keys. Each case
 * derives the pair from a seed, then checks the public key and the private key layout. It signs
 * and verifies, then confirms that a changed signature, a changed message or the wrong public key
 * fails verification.
 */
#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/crypto/testdata/hex.h"

namespace nyx::crypto {
namespace {

using testdata::ArrayFromHex;
using testdata::FromHex;
using testdata::ToHex;

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, pub, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::array<uint8_t, kEd25519PrivateKeySize> priv;
    std::array<uint8_t, kEd25519PublicKeySize> pub;
    Ed25519FromSeed(priv, pub, ArrayFromHex<32>(c.seed));
    EXPECT_EQ(ToHex(pub), c.pub);
    EXPECT_EQ(ToHex(priv), std::string(c.seed) + std::string(c.pub));  // seed, then public key

    const std::vector<uint8_t> msg = FromHex(c.message);
    std::array<uint8_t, kEd25519SignatureSize> sig;
    Ed25519Sign(sig, priv, msg);
    EXPECT_EQ(ToHex(sig), c.signature);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));

    // One flipped bit in the signature's first half must make verification fail while the key and
    // message stay the same.
    auto bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
    // Appending a zero byte gives a different message, so the unchanged signature must be
    // rejected.
    std::vector<uint8_t> other = msg;
    other.push_back(0);
    EXPECT_FALSE(Ed25519Verify(pub, other, sig));
  }
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  std::array<uint8_t, kEd25519PrivateKeySize> p1, p2;
  std::array<uint8_t, kEd25519PublicKeySize> k1, k2;
  Ed25519Generate(p1, k1);
  Ed25519Generate(p2, k2);
  EXPECT_NE(k1, k2);
  // The public key must sit in the last 32 bytes of the private key, matching the layout checked
  // in the known-answer test.
  EXPECT_TRUE(std::equal(k1.begin(), k1.end(), p1.begin() + 32));
  const std::array<uint8_t, 3> msg{1, 2, 3};
  std::array<uint8_t, kEd25519SignatureSize> sig;
  Ed25519Sign(sig, p1, msg);
  EXPECT_TRUE(Ed25519Verify(k1, msg, sig));
  // A signature made with the first key must not verify under the second, independently generated
  // key.
  EXPECT_FALSE(Ed25519Verify(k2, msg, sig));
}

}  // namespace
}  // namespace nyx::crypto
