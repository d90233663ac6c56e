/*
 * Tests the Noise handshake end to end. Two fresh identities get their static-static secrets
 * precomputed as a peer setup would, then run CreateInitiation, ConsumeInitiation,
 * AcceptInitiation, CreateResponse, ConsumeResponse and DeriveSession in that order. Further cases
 * check the hash constants, the mac1 value, that damaged or mismatched messages leave the
 * handshake state unchanged, that a zero peer key is refused, and the ordering of TAI64N labels.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/x25519.h"
#include "base/hex.h"
#include "wireguard/cookie.h"

namespace nyx::wireguard {
namespace {

StaticIdentity NewIdentity() {
  StaticIdentity id;
  id.private_key = NoisePrivateKey::Generate();
  id.public_key = id.private_key.PublicKey();
  return id;
}

// Sets the remote key and DH(local static, remote static) the way the handshake functions expect.
// ASSERT_FALSE passes because X25519 returns an Error that is false on success.
void Precompute(Handshake& hs, const StaticIdentity& local, const NoisePublicKey& remote) {
  hs.remote_static = remote;
  ASSERT_FALSE(crypto::X25519(hs.precomputed_static_static, local.private_key.b, remote.b));
}

std::string Hex(std::span<const uint8_t> b) { return hex::EncodeToString(b); }

// The second hash takes the first as input followed by the identifier, so a change to either
// constant changes the second value.
TEST(Noise, ProtocolConstants) {
  // Independently computed (Python hashlib): HASH(construction) and HASH(that || identifier).
  const auto c = crypto::Blake2s({std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(kNoiseConstruction), std::strlen(kNoiseConstruction))});
  EXPECT_EQ(Hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  const auto h = crypto::Blake2s(
      {c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kWGIdentifier),
                                   std::strlen(kWGIdentifier))});
  EXPECT_EQ(Hex(h), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Noise, Mac1KnownAnswer) {
  // Also computed with Python: key = BLAKE2s("mac1----" || pub), MAC over the first 116 bytes.
  NoisePublicKey pub;
  // Key bytes are 0..31 and message bytes are i*7 mod 256 (for example, i=37 gives 259, stored as
  // 3), so the input is fixed and reproducible outside this code.
  for (int i = 0; i < 32; ++i) pub.b[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, kMessageInitiationSize> msg;
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(Hex(ComputeMAC1(pub, msg)), "03a55c329de13c8e850faad2618d1d34");
}

// Each instance makes two new random identities, so keys differ between runs; the message buffers
// start zeroed.
struct Handshaken {
  StaticIdentity ini = NewIdentity();
  StaticIdentity res = NewIdentity();
  Handshake ini_hs, res_hs;
  std::array<uint8_t, kMessageInitiationSize> init{};
  std::array<uint8_t, kMessageResponseSize> resp{};
};

TEST(Noise, HandshakeDerivesMatchingKeys) {
  // Runs once with an all-zero pre-shared key and once with both sides set to 0x42, so both key
  // schedules are covered.
  for (bool psk : {false, true}) {
    Handshaken t;
    Precompute(t.ini_hs, t.ini, t.res.public_key);
    Precompute(t.res_hs, t.res, t.ini.public_key);
    if (psk) {
      t.ini_hs.preshared_key.b.fill(0x42);
      t.res_hs.preshared_key.b.fill(0x42);
    }
    const Tai64n ts = Tai64nOf(Time::Unix(1700000000, 123456789));
    ASSERT_FALSE(CreateInitiation(t.ini_hs, t.ini, 0x11223344, ts, t.init));
    // The initiation begins with the little-endian type, followed by the sender index at byte 4.
    EXPECT_EQ(LoadLE32(t.init.data()), kMessageInitiationType);
    EXPECT_EQ(LoadLE32(t.init.data() + 4), 0x11223344u);

    // The lookup sees the initiator's static key once it is decrypted and hands back the
    // responder's precomputed secret, as a peer table would.
    Result<ConsumedInitiation> c =
        ConsumeInitiation(t.res, t.init, [&](const NoisePublicKey& k, KeyBytes& ss) {
          EXPECT_EQ(k, t.ini.public_key);
          ss = t.res_hs.precomputed_static_static;
          return true;
        });
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(c->timestamp, ts);
    EXPECT_EQ(c->sender_index, 0x11223344u);
    AcceptInitiation(t.res_hs, *c);
    ASSERT_FALSE(CreateResponse(t.res_hs, 0x55667788, t.resp));
    // The response carries its own sender index at byte 4 and echoes the initiator's index at byte
    // 8.
    EXPECT_EQ(LoadLE32(t.resp.data() + 4), 0x55667788u);
    EXPECT_EQ(LoadLE32(t.resp.data() + 8), 0x11223344u);
    ASSERT_FALSE(ConsumeResponse(t.ini_hs, t.ini, t.resp));

    Result<SessionKeys> ki = DeriveSession(t.ini_hs);
    Result<SessionKeys> kr = DeriveSession(t.res_hs);
    ASSERT_TRUE(ki.ok() && kr.ok());
    EXPECT_TRUE(ki->is_initiator);
    EXPECT_FALSE(kr->is_initiator);
    // Each side's send key must be the other side's receive key, and the two directions must
    // differ.
    EXPECT_EQ(ki->send, kr->receive);
    EXPECT_EQ(ki->receive, kr->send);
    EXPECT_NE(ki->send, ki->receive);
    EXPECT_EQ(ki->remote_index, 0x55667788u);
    EXPECT_EQ(kr->remote_index, 0x11223344u);
    // Deriving wipes the handshake.
    EXPECT_EQ(t.ini_hs.state, HandshakeState::kZeroed);
    EXPECT_EQ(t.ini_hs.chain_key, KeyBytes{});
  }
}

// Only the responder has a pre-shared key. The initiation still opens, so the mismatch shows up
// first when the initiator consumes the response.
TEST(Noise, MismatchedPresharedKeyFailsTheResponse) {
  Handshaken t;
  Precompute(t.ini_hs, t.ini, t.res.public_key);
  Precompute(t.res_hs, t.res, t.ini.public_key);
  t.res_hs.preshared_key.b.fill(1);
  ASSERT_FALSE(CreateInitiation(t.ini_hs, t.ini, 1, Tai64nOf(Time::Unix(1, 0)), t.init));
  auto c = ConsumeInitiation(t.res, t.init, [&](const NoisePublicKey&, KeyBytes& ss) {
    ss = t.res_hs.precomputed_static_static;
    return true;
  });
  ASSERT_TRUE(c.ok());
  AcceptInitiation(t.res_hs, *c);
  ASSERT_FALSE(CreateResponse(t.res_hs, 2, t.resp));
  // EXPECT_TRUE on an Error means an error was returned.
  EXPECT_TRUE(ConsumeResponse(t.ini_hs, t.ini, t.resp));
  // The failed response left the initiator's state as it was.
  EXPECT_EQ(t.ini_hs.state, HandshakeState::kInitiationCreated);
}

TEST(Noise, DamagedMessagesAreRejectedWithoutStateChange) {
  Handshaken t;
  Precompute(t.ini_hs, t.ini, t.res.public_key);
  Precompute(t.res_hs, t.res, t.ini.public_key);
  ASSERT_FALSE(CreateInitiation(t.ini_hs, t.ini, 1, Tai64nOf(Time::Unix(1, 0)), t.init));
  auto lookup = [&](const NoisePublicKey&, KeyBytes& ss) {
    ss = t.res_hs.precomputed_static_static;
    return true;
  };
  // Any flipped bit in the ephemeral, static or timestamp fields fails the initiation.
  for (size_t i = 8; i < 116; i += 5) {
    auto bad = t.init;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ConsumeInitiation(t.res, bad, lookup).ok()) << "byte " << i;
  }
  // Addressed to another responder.
  StaticIdentity other = NewIdentity();
  // Another responder's private key gives different DH results, so decryption of the static key
  // fails.
  EXPECT_FALSE(ConsumeInitiation(other, t.init, lookup).ok());
  // An unknown initiator.
  EXPECT_FALSE(
      ConsumeInitiation(t.res, t.init, [](const NoisePublicKey&, KeyBytes&) { return false; })
          .ok());

  auto c = ConsumeInitiation(t.res, t.init, lookup);
  ASSERT_TRUE(c.ok());
  AcceptInitiation(t.res_hs, *c);
  ASSERT_FALSE(CreateResponse(t.res_hs, 2, t.resp));
  // Flips the high bit of bytes 12, 15, …, 57. The state is checked after each one, so the genuine
  // response at the end must still be accepted.
  for (size_t i = 12; i < 60; i += 3) {
    auto bad = t.resp;
    bad[i] ^= 0x80;
    EXPECT_TRUE(ConsumeResponse(t.ini_hs, t.ini, bad)) << "byte " << i;
    EXPECT_EQ(t.ini_hs.state, HandshakeState::kInitiationCreated);
  }
  EXPECT_FALSE(ConsumeResponse(t.ini_hs, t.ini, t.resp));
  // A second response to the same initiation is refused.
  EXPECT_TRUE(ConsumeResponse(t.ini_hs, t.ini, t.resp));
}

TEST(Noise, LowOrderPeerKeyCannotStartAHandshake) {
  StaticIdentity local = NewIdentity();
  Handshake hs;
  hs.remote_static = NoisePublicKey{};  // the zero point has small order
  std::array<uint8_t, kMessageInitiationSize> msg{};
  // EXPECT_TRUE means CreateInitiation returned an error.
  EXPECT_TRUE(CreateInitiation(hs, local, 1, Tai64nOf(Time::Unix(1, 0)), msg));
}

TEST(Noise, Tai64nOrdersByTime) {
  const Tai64n a = Tai64nOf(Time::Unix(1700000000, 0));
  const Tai64n b = Tai64nOf(Time::Unix(1700000000, 100'000'000));
  const Tai64n c = Tai64nOf(Time::Unix(1700000001, 0));
  // a and b are 100 ms apart, which is well above the 2^24 ns (about 16.8 ms) granularity, so
  // their labels differ.
  EXPECT_TRUE(Tai64nAfter(b, a));
  EXPECT_TRUE(Tai64nAfter(c, b));
  EXPECT_FALSE(Tai64nAfter(a, a));
  // Within 2^24 ns the label does not move.
  EXPECT_EQ(Tai64nOf(Time::Unix(5, 1)), Tai64nOf(Time::Unix(5, 0xffffff)));
  EXPECT_EQ(Hex(Tai64nOf(Time::Unix(0, 0))), "400000000000000a00000000");
}

}  // namespace
}  // namespace nyx::wireguard
