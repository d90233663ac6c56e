/*
 * Tests the X25519 wrappers against known vectors. It covers scalar-times-point products, public
 * keys from scalars, a thousand-step iterated chain, rejection of small-order points with zeroed
 * output, and the bits clamping fixes. Keys pass in and out as hex through the test helpers.
 */
#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/crypto/testdata/hex.h"
#include "base/error.h"

namespace nyx::crypto {
namespace {

using testdata::ArrayFromHex;
using testdata::ToHex;
using Key = std::array<uint8_t, kX25519KeySize>;

// RFC 7748 section 5.2 (unclamped scalars, so the clamping inside X25519 is exercised) and the
// Diffie-Hellman example of section 6.1.
TEST(X25519, Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, point, out;
  };
  // The last two cases must give the same output: each party combines its private scalar with the
  // other's public key and reaches one shared secret.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice's private key with Bob's public key, and the reverse.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    Key out;
    // ASSERT ends the test at the first failure, so a failed call's output is never compared.
    ASSERT_FALSE(X25519(out, ArrayFromHex<32>(c.scalar), ArrayFromHex<32>(c.point))) << c.scalar;
    EXPECT_EQ(ToHex(out), c.out) << c.scalar;
  }
}

TEST(X25519, Rfc7748PublicKeys) {
  Key pub;
  // These are the two private scalars of the shared-secret cases above; each public key must equal
  // the point the other party used there.
  X25519Base(pub, ArrayFromHex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(ToHex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  X25519Base(pub, ArrayFromHex<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(ToHex(pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// RFC 7748 section 5.2, iterated: k, u = X25519(k, u), k.
TEST(X25519, Rfc7748Iterated) {
  Key k = ArrayFromHex<32>("0900000000000000000000000000000000000000000000000000000000000000");
  Key u = k;
  // Each round computes r = X25519(k, u); the old k then becomes u and r becomes k. Both start as
  // the byte 9 followed by zeros.
  for (int i = 1; i <= 1000; ++i) {
    Key r;
    ASSERT_FALSE(X25519(r, k, u));
    u = k;
    k = r;
    // Checking round 1 separates a wrong single step from an error that builds up over the loop.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A peer that sends a point of small order would force an all-zero (known) shared secret: the
// operation fails instead, and leaves no partial output.
TEST(X25519, LowOrderPointsFail) {
  const std::string_view points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const Key scalar = ArrayFromHex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (std::string_view p : points) {
    Key out;
    // The 0xaa fill shows that a failed call overwrites out with zeros instead of leaving it
    // untouched.
    out.fill(0xaa);
    Error err = X25519(out, scalar, ArrayFromHex<32>(p));
    EXPECT_TRUE(Is(err, kErrLowOrderPoint)) << p;
    EXPECT_EQ(out, Key{}) << p;
  }
}

TEST(X25519, ClampSetsAndClearsTheFixedBits) {
  Key all_ones;
  all_ones.fill(0xff);
  X25519Clamp(all_ones);
  // 0xff & 248 is 0xf8; byte 31 becomes (0xff & 127) | 64 = 0x7f.
  EXPECT_EQ(all_ones[0], 0xf8);
  EXPECT_EQ(all_ones[31], 0x7f);
  Key zeros{};
  X25519Clamp(zeros);
  EXPECT_EQ(zeros[0], 0);
  // Starting from zeros shows the set bit alone: (0 & 127) | 64 = 0x40.
  EXPECT_EQ(zeros[31], 0x40);
}

}  // namespace
}  // namespace nyx::crypto
