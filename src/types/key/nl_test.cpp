/*
 * Checks that a network-lock private key's public half is its last 32 bytes, and that a generated
 * key is a real Ed25519 pair.
 */
#include "types/key/nl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/testdata/hex.h"
#include "types/key/testdata/vectors.h"

namespace nyx::key {
namespace {

using crypto::testdata::ArrayFromHex;
using crypto::testdata::ToHex;

TEST(NLPrivate, PublicIsTheLastHalf) {
  const std::string text =
      "nlpriv:" + std::string(testdata::kNLSeed) + std::string(testdata::kNLPublic);
  const Result<NLPrivate> k = NLPrivate::ParseText(text);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->Public().String(), "nlpub:" + std::string(testdata::kNLPublic));
}

// A generated key is an Ed25519 pair: its seed gives back its public key.
TEST(NLPrivate, GeneratedKeyIsAPair) {
  const NLPrivate k = NewNLPrivate();
  // Drops the 7-character "nlpriv:" prefix, leaving 128 hex digits.
  const std::string hex = k.MarshalText().substr(7);
  std::array<uint8_t, 64> priv;
  std::array<uint8_t, 32> pub;
  // Rederives the full key from the first 64 digits, which are the 32-byte seed.
  crypto::Ed25519FromSeed(priv, pub, ArrayFromHex<32>(hex.substr(0, 64)));
  EXPECT_EQ(ToHex(priv), hex);
  EXPECT_EQ(k.Public().String(), "nlpub:" + ToHex(pub));
  EXPECT_FALSE(k.Equal(NewNLPrivate()));
}

}  // namespace
}  // namespace nyx::key
