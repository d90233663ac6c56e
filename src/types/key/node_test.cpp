/*
 * Tests the node key type against fixed vectors and fresh random keys. Generated keys must be
 * clamped and distinct, and public keys must match X25519 for node, machine and disco keys alike.
 * The tests also check the short, WireGuard, binary and text forms, and that ordering is unsigned
 * and bytewise. Sealing must round-trip, reject any altered or truncated message, and refuse peer
 * keys that cannot agree a secret. NodePriv and NodePub dereference a parse result without
 * checking it, and programming errors are checked as death tests matched on their fatal message.
 */
#include "types/key/node.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/testdata/hex.h"
#include "base/crypto/x25519.h"
#include "base/error.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/testdata/vectors.h"

namespace nyx::key {
namespace {

using crypto::testdata::FromHex;
using crypto::testdata::ToHex;

// Dereferences the Result without checking it, so it is only for well-formed 64-digit hex such as
// the test vectors.
NodePrivate NodePriv(std::string_view hex) { return *ParseNodePrivateUntyped(hex); }
NodePublic NodePub(std::string_view hex) { return *ParseNodePublicUntyped(hex); }

// Curve25519 clamping: the three low bits of the first byte are clear, the top bit of the last
// byte is clear and the bit below it is set. For example, a last byte of 0x7f passes (0x80 clear,
// 0x40 set) while 0x3f fails.
bool Clamped(std::string_view untyped_hex) {
  const std::vector<uint8_t> b = FromHex(untyped_hex);
  return (b[0] & 7) == 0 && (b[31] & 0x80) == 0 && (b[31] & 0x40) != 0;
}

TEST(Generate, KeysAreClampedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const NodePrivate n = NewNode();
    const std::string n_hex = n.UntypedHexString();
    EXPECT_TRUE(Clamped(n_hex)) << n_hex;
    // MarshalText is "privkey:" plus hex, so substr(8) drops the eight-character prefix and leaves
    // the untyped hex that Clamped expects.
    EXPECT_TRUE(Clamped(NewMachine().MarshalText().substr(8)));
    seen.insert(n_hex);
  }
  // 64 draws must give 64 distinct hex strings; any repeat would shrink the set.
  EXPECT_EQ(seen.size(), 64u);
  // Disco keys have no text form; their public keys prove they are distinct and usable.
  EXPECT_NE(NewDisco().Public(), NewDisco().Public());
}

// The public key is X25519 with the base point (answer from python3-cryptography), for each of
// the three Curve25519 key types.
TEST(Public, MatchesX25519) {
  EXPECT_EQ(NodePriv(testdata::kAPrivate).Public().UntypedHexString(), testdata::kAPublic);
  const auto machine = MachinePrivate::ParseText("privkey:" + std::string(testdata::kAPrivate));
  ASSERT_TRUE(machine.ok());
  EXPECT_EQ(ToHex(machine->Public().UntypedBytes()), testdata::kAPublic);
  EXPECT_EQ(ToHex(DiscoPrivateFromRaw32(FromHex(testdata::kAPrivate)).Public().Raw32()),
            testdata::kAPublic);
}

TEST(NodePublic, ShortForms) {
  const NodePublic k = NodePub(testdata::kAPublic);
  EXPECT_EQ(k.ShortString(), testdata::kAPublicShort);
  EXPECT_EQ(k.WireGuardGoString(), testdata::kAPublicWireGuard);
  // 17 bytes: "peer(" is 5, then four base64 characters, the ellipsis (3 bytes in UTF-8), four
  // more characters and ")": 5 + 4 + 3 + 4 + 1.
  EXPECT_EQ(k.WireGuardGoString().size(), 17u);
  // The zero key prints as empty rather than as the start of its base64.
  EXPECT_EQ(NodePublic().ShortString(), "");
  // Machine keys share the short form, so the same 32 bytes give the same string.
  EXPECT_EQ(MachinePublicFromRaw32(FromHex(testdata::kAPublic)).ShortString(),
            testdata::kAPublicShort);
  EXPECT_EQ(MachinePublic().ShortString(), "");
}

TEST(NodePublic, BadOldPrefix) {
  // Only the first six bytes are overwritten; the rest of the key stays as in kAPublic.
  const NodePublic bad = NodePublicWithBadOldPrefix(NodePub(testdata::kAPublic));
  EXPECT_EQ(bad.UntypedHexString(), testdata::kAPublicBadOld);
  // The five characters come from the base64 of the altered bytes, not of the original key.
  EXPECT_EQ(bad.ShortString(), "[" + std::string(testdata::kAPublicBadOldBase64.substr(0, 5)) + "]");
}

TEST(NodePublic, BinaryForm) {
  const NodePublic k = NodePub(testdata::kAPublic);
  const std::vector<uint8_t> b = k.MarshalBinary();
  // "6e70" is the hex of the ASCII prefix "np"; the 32 key bytes follow, 34 bytes in all.
  EXPECT_EQ(ToHex(b), "6e70" + std::string(testdata::kAPublic));
  NodePublic back;
  // UnmarshalBinary returns an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(back.UnmarshalBinary(b));
  EXPECT_EQ(back, k);

  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string err;
  };
  std::vector<uint8_t> long_input = b;
  long_input.push_back(0);
  // The prefix is checked before the length: empty input, one byte or a wrong second byte all
  // report the prefix, and only with "np" present is the length compared with 34.
  const Case cases[] = {
      {"empty", {}, "missing/incorrect type prefix np"},
      {"one byte", {'n'}, "missing/incorrect type prefix np"},
      {"other prefix", FromHex("6e71" + std::string(testdata::kAPublic)), "missing/incorrect type prefix np"},
      {"prefix only", {'n', 'p'}, "incorrect len for NodePublic (2 != 34)"},
      {"one byte short", std::vector<uint8_t>(b.begin(), b.end() - 1), "incorrect len for NodePublic (33 != 34)"},
      {"one byte long", long_input, "incorrect len for NodePublic (35 != 34)"},
  };
  for (const Case& c : cases) {
    // Starting each case from a valid key shows that a failed parse leaves dst as it was, neither
    // zeroed nor half written.
    NodePublic dst = k;
    EXPECT_EQ(dst.UnmarshalBinary(c.input).Text(), c.err) << c.name;
    EXPECT_EQ(dst, k) << c.name << ": changed by a failed parse";
  }
}

TEST(NodePublic, OrderIsBytewiseUnsigned) {
  // 0x7f... against 0x80...: a signed byte compare would put 0x80 (as -128) first, whereas
  // unsigned order puts low first.
  const NodePublic low = NodePub("7f" + std::string(62, 'f'));
  const NodePublic high = NodePub("80" + std::string(62, '0'));
  EXPECT_TRUE(low.Less(high));
  EXPECT_FALSE(high.Less(low));
  EXPECT_FALSE(low.Less(low));
  EXPECT_EQ(low.Compare(high), -1);
  EXPECT_EQ(high.Compare(low), 1);
  EXPECT_EQ(low.Compare(low), 0);
  EXPECT_LT(low, high);
  // std::set orders by operator<, so the lower key comes first.
  EXPECT_EQ(std::set<NodePublic>({high, low}).begin()->String(), low.String());
}

// Sealing between two key pairs, with the layout checked against python3-nacl's output.
TEST(SealTo, OpensWhatNaclSealed) {
  const NodePrivate b = NodePriv(testdata::kBPrivate);
  // B opens with A's public key, the peer that sealed the vector.
  const auto opened = b.OpenFrom(NodePub(testdata::kAPublic), FromHex(testdata::kSealedAToB));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ToHex(*opened), testdata::kMessage);
}

TEST(SealTo, RoundTripAndLayout) {
  const NodePrivate a = NewNode(), b = NewNode();
  // 0 covers an empty message, whose sealed form is exactly nonce plus tag, 40 bytes.
  for (size_t n : {0, 1, 100, 1500}) {
    const std::vector<uint8_t> msg(n, 0x42);
    Result<std::vector<uint8_t>> sealed = a.SealTo(b.Public(), msg);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_EQ(sealed->size(), 24 + 16 + n);
    const auto opened = b.OpenFrom(a.Public(), *sealed);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, msg);
    // Each message draws its own nonce.
    const std::vector<uint8_t> again = *a.SealTo(b.Public(), msg);
    // Only the 24-byte nonce prefix is compared.
    EXPECT_NE(ToHex(std::span(*sealed).first(24)), ToHex(std::span(again).first(24)));
  }
}

TEST(SealTo, OpenFailsOnAnythingWrong) {
  const NodePrivate b = NodePriv(testdata::kBPrivate);
  const NodePublic a_pub = NodePub(testdata::kAPublic);
  const std::vector<uint8_t> sealed = FromHex(testdata::kSealedAToB);
  // One bit is flipped in every byte position (nonce, tag and body alike), and each change must
  // fail to open.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> c = sealed;
    c[i] ^= 0x04;
    EXPECT_FALSE(b.OpenFrom(a_pub, c).has_value()) << "byte " << i;
  }
  // Truncations below the nonce (0, 1, 23), at the nonce (24), one short of nonce plus tag (39),
  // and exactly nonce plus tag (40). The last is the size of a sealed empty message, but it still
  // fails authentication for this vector.
  for (size_t n : {0, 1, 23, 24, 39, 40}) {
    EXPECT_FALSE(b.OpenFrom(a_pub, std::span(sealed).first(n)).has_value()) << n << " bytes";
  }
  // The wrong peer key (B's own) or a random receiving key derives a different secret, so both
  // fail.
  EXPECT_FALSE(b.OpenFrom(b.Public(), sealed).has_value());
  EXPECT_FALSE(NewNode().OpenFrom(a_pub, sealed).has_value());
}

// A hostile peer's key that cannot agree a secret (zero, or of small order) fails that one
// message: an error from SealTo, nothing from OpenFrom, and the process goes on.
TEST(SealTo, LowOrderPeerKeyFailsTheMessage) {
  const NodePrivate a = NodePriv(testdata::kAPrivate);
  const std::vector<uint8_t> sealed = FromHex(testdata::kSealedAToB);
  // Four peer keys the agreement must reject, the all-zero key among them.
  for (std::string_view hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                               "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const NodePublic low = NodePub(hex);
    // The sealed vector only serves as some cleartext here; its content does not matter.
    Result<std::vector<uint8_t>> r = a.SealTo(low, sealed);
    ASSERT_FALSE(r.ok()) << hex;
    // Is checks for kErrLowOrderPoint specifically, not just for any failure.
    EXPECT_TRUE(Is(r.error(), crypto::kErrLowOrderPoint)) << r.error().Text();
    EXPECT_FALSE(a.OpenFrom(low, sealed).has_value()) << hex;
  }
}

TEST(NodeKeyDeathTest, ZeroPrivateKeyIsAProgrammingError) {
  const NodePublic peer = NodePub(testdata::kAPublic);
  const std::vector<uint8_t> msg(48);
  // Each death test matches the fatal message text, so rewording that message in the key code
  // breaks these tests.
  EXPECT_DEATH((void)NodePrivate().Public(), "can't take the public key of a zero NodePrivate");
  EXPECT_DEATH((void)MachinePrivate().Public(), "can't take the public key of a zero MachinePrivate");
  EXPECT_DEATH((void)DiscoPrivate().Public(), "can't take the public key of a zero DiscoPrivate");
  EXPECT_DEATH((void)NodePrivate().SealTo(peer, msg), "can't seal with zero keys");
  EXPECT_DEATH((void)NodePrivate().OpenFrom(peer, msg), "can't open with zero keys");
  // A 31-byte span is one byte short of the 32 that NodePublicFromRaw32 requires.
  EXPECT_DEATH((void)NodePublicFromRaw32(std::span(msg).first(31)), "NodePublicFromRaw32: 31 bytes, want 32");
}

}  // namespace
}  // namespace nyx::key
