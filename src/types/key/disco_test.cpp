/*
 * Tests disco keys against fixed vectors and fresh random keys. Shared keys must agree from both
 * sides and match NaCl, and sealed messages must round-trip yet fail on any tampering or
 * truncation. Low-order peer keys must be refused, and zero keys must abort.
 */
#include "types/key/disco.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/crypto/testdata/hex.h"
#include "base/crypto/x25519.h"
#include "base/error.h"
#include "types/key/testdata/vectors.h"

namespace nyx::key {
namespace {

using crypto::testdata::FromHex;
using crypto::testdata::ToHex;

// Build keys from hex test vectors; FromRaw32 aborts on any length but 32 bytes.
DiscoPrivate Priv(std::string_view hex) { return DiscoPrivateFromRaw32(FromHex(hex)); }
DiscoPublic Pub(std::string_view hex) { return DiscoPublicFromRaw32(FromHex(hex)); }

// Both sides derive the same key, equal to NaCl's box precomputation (python3-nacl), and open
// what python3-nacl sealed under it.
TEST(DiscoShared, MatchesNaclAndOpensItsSecretbox) {
  const Result<DiscoShared> ab = Priv(testdata::kAPrivate).Shared(Pub(testdata::kBPublic));
  const Result<DiscoShared> ba = Priv(testdata::kBPrivate).Shared(Pub(testdata::kAPublic));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_TRUE(ab->Equal(*ba));
  const auto opened = ab->Open(FromHex(testdata::kSecretboxSealed));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ToHex(*opened), testdata::kMessage);
  // A shared key from two unrelated random keys must differ from the vector's key and fail to
  // authenticate its box.
  DiscoShared other = *NewDisco().Shared(NewDisco().Public());
  EXPECT_FALSE(other.Equal(*ab));
  EXPECT_FALSE(other.Open(FromHex(testdata::kSecretboxSealed)).has_value());
}

TEST(DiscoShared, SealOpen) {
  const DiscoPrivate a = NewDisco(), b = NewDisco();
  const DiscoShared ab = *a.Shared(b.Public()), ba = *b.Shared(a.Public());
  // Includes the empty message, which still seals to 40 bytes.
  for (size_t n : {0, 1, 1000}) {
    const std::vector<uint8_t> msg(n, 7);
    const std::vector<uint8_t> sealed = ab.Seal(msg);
    EXPECT_EQ(sealed.size(), 24 + 16 + n);
    const auto opened = ba.Open(sealed);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, msg);
  }
  const std::vector<uint8_t> sealed = ab.Seal(std::vector<uint8_t>(5, 1));
  // Flipping one bit anywhere, the nonce included, must make authentication fail.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> c = sealed;
    c[i] ^= 0x10;
    EXPECT_FALSE(ba.Open(c).has_value()) << "byte " << i;
  }
  // Each length is below the 40-byte minimum, so Open rejects it on length before any decryption.
  for (size_t n : {0, 23, 24, 39}) {
    EXPECT_FALSE(ba.Open(std::span(sealed).first(n)).has_value()) << n << " bytes";
  }
}

TEST(DiscoShared, LowOrderPeerKeyIsAnError) {
  const DiscoPrivate a = Priv(testdata::kAPrivate);
  // Each of these peer keys must make Shared fail with kErrLowOrderPoint.
  for (std::string_view hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                               "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    Result<DiscoShared> s = a.Shared(Pub(hex));
    ASSERT_FALSE(s.ok()) << hex;
    EXPECT_TRUE(Is(s.error(), crypto::kErrLowOrderPoint)) << s.error().Text();
  }
}

TEST(DiscoPublic, ShortString) {
  EXPECT_EQ(Pub(testdata::kAPublic).ShortString(), "d:" + std::string(testdata::kAPublic.substr(0, 16)));
  EXPECT_EQ(DiscoPublic().ShortString(), "");
}

TEST(SortedPairOfDiscoPublic, OrderDoesNotMatter) {
  const DiscoPublic a = Pub(testdata::kAPublic), b = Pub(testdata::kBPublic);
  ASSERT_TRUE(b.Less(a));  // 70fc... < 7847...
  const SortedPairOfDiscoPublic ab = NewSortedPairOfDiscoPublic(a, b);
  const SortedPairOfDiscoPublic ba = NewSortedPairOfDiscoPublic(b, a);
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.Get()[0], b);
  EXPECT_EQ(ab.Get()[1], a);
  EXPECT_EQ(ab.String(), b.ShortString() + " <=> " + a.ShortString());
  EXPECT_FALSE(ab.Equal(NewSortedPairOfDiscoPublic(a, a)));
  // Both orders hash and compare equal, so the set keeps one entry.
  std::unordered_set<SortedPairOfDiscoPublic> set{ab, ba};
  EXPECT_EQ(set.size(), 1u);
}

TEST(DiscoKeyDeathTest, ZeroKeysAreProgrammingErrors) {
  // 48 bytes is enough to pass Open's length check, so the abort must come from the zero-key test.
  const std::vector<uint8_t> msg(48);
  EXPECT_DEATH((void)DiscoShared().Seal(msg), "can't seal with zero key");
  EXPECT_DEATH((void)DiscoShared().Open(msg), "can't open with zero key");
  EXPECT_DEATH((void)DiscoPrivate().Shared(Pub(testdata::kAPublic)),
               "can't compute shared secret with zero keys");
}

}  // namespace
}  // namespace nyx::key
