// The protocol's timers, on the virtual clock.

#include <gtest/gtest.h>

#include "base/envknob.h"
#include "wireguard/testing/test_pair.h"

namespace nyx::wireguard {
namespace {

using Access = DeviceTestAccess;

// A session A (initiator) <-> B with data both ways.
void Establish(Pair& t) {
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  ASSERT_EQ(t.from_a.initiations.load(), 1);
}

TEST(Timers, InitiatorRekeysAfterTimeAndRotatesKeypairs) {
  Pair t;
  Establish(t);
  PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
  const KeypairPtr first = pa->current;
  t.Advance(Seconds(100));
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  t.Advance(Seconds(21));  // 121 s
  // The responder never rekeys on its own sends.
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  EXPECT_EQ(t.from_b.initiations.load(), 0);
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  // The initiator's next send starts a new handshake; the old keypair becomes the previous one.
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 2);
  EXPECT_NE(pa->current, first);
  EXPECT_EQ(pa->previous, first);
  // The session goes on with the new keys, both ways.
  ASSERT_TRUE(t.Ping(t.b, t.a));
  ASSERT_TRUE(t.Ping(t.a, t.b));
  PeerPtr pb = Access::Peer(*t.b.dev, t.a.pub);
  EXPECT_EQ(pb->current->receive_key, pa->current->send_key);
}

TEST(Timers, InitiatorRekeysWhenReceivingOnAnAgingSession) {
  Pair t;
  Establish(t);
  // After 180 - 10 - 5 = 165 s, data received on the initiator's session starts a handshake.
  t.Advance(Seconds(160));
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  t.Advance(Seconds(10));
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 2);
}

TEST(Timers, SessionsAreRejectedAfterTime) {
  Pair t;
  Establish(t);
  t.Advance(Seconds(181), Seconds(1));
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  EXPECT_EQ(t.from_b.initiations.load(), 0);
  // The responder's keypair is too old to send with: it has to start a handshake itself.
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  EXPECT_EQ(t.from_b.initiations.load(), 1);
  // And a transport message under an expired keypair is refused by the receiver.
  PeerPtr pb = Access::Peer(*t.b.dev, t.a.pub);
  PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
  const KeypairPtr old = pa->previous;
  ASSERT_NE(old, nullptr);
  std::vector<uint8_t> buf(kTunReadOffset + 20 + kSealSlack);
  const auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", "");
  std::copy(pkt.begin(), pkt.end(), buf.begin() + kTunReadOffset);
  const size_t n = SealTransport(*old, 1000, buf, pkt.size(), 1420);
  const std::span<uint8_t> one[] = {std::span<uint8_t>(buf.data(), n)};
  ASSERT_FALSE(t.a.bind->Send(one, *t.a.bind->EndpointFor(t.b.port), kBindHeadroom));
  t.Settle();
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
}

TEST(Timers, HandshakeRetriesWithJitterThenGivesUp) {
  Pair t;
  t.drop_from = t.b.port;  // B's answers are lost
  t.a.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "lost"));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  t.Advance(Seconds(4.99));
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  t.Advance(Seconds(0.35));  // rekey timeout plus at most a third of a second of jitter
  EXPECT_EQ(t.from_a.initiations.load(), 2);
  // Retries go on until the attempt time (90 s) is spent, then stop.
  t.Advance(Seconds(120), Seconds(1));
  const int total = Timings{}.MaxTimerHandshakes() + 2;
  EXPECT_EQ(t.from_a.initiations.load(), total);
  PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
  {
    MutexLock lock(pa->staged_mu);
    EXPECT_TRUE(pa->staged.empty());  // the waiting packet was dropped
  }
  t.Advance(Seconds(60), Seconds(5));
  EXPECT_EQ(t.from_a.initiations.load(), total);
  // New traffic starts over.
  t.drop_from = 0;
  EXPECT_TRUE(t.Ping(t.a, t.b));
  EXPECT_EQ(t.from_a.initiations.load(), total + 1);
}

TEST(Timers, KeepaliveAfterTenSecondsOfOneWayData) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  const int k = t.from_b.keepalives.load();
  t.Advance(Seconds(9.5));
  EXPECT_EQ(t.from_b.keepalives.load(), k);
  t.Advance(Seconds(1));
  EXPECT_EQ(t.from_b.keepalives.load(), k + 1);
  // It stops the initiator from retrying: no new handshake after 15 s.
  t.Advance(Seconds(20));
  EXPECT_EQ(t.from_a.initiations.load(), 1);
}

// The keepalive timer is moved later by data that arrives while it is set: it fires once, at
// the later time, neither at the first nor never.
TEST(Timers, KeepaliveMovedLaterByNewDataFiresAtTheLaterTime) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  ASSERT_TRUE(t.Ping(t.b, t.a));  // B's send stands the keepalive down; its clock timer stays set
  t.Settle();
  const int k = t.from_b.keepalives.load();
  t.Advance(Seconds(5));
  ASSERT_TRUE(t.Ping(t.a, t.b));  // wanted again, now 10 s from here
  t.Settle();
  t.Advance(Seconds(5.5));
  EXPECT_EQ(t.from_b.keepalives.load(), k);
  t.Advance(Seconds(4));
  EXPECT_EQ(t.from_b.keepalives.load(), k);
  t.Advance(Seconds(1));
  EXPECT_EQ(t.from_b.keepalives.load(), k + 1);
  t.Advance(Seconds(20));
  EXPECT_EQ(t.from_b.keepalives.load(), k + 1);
}

TEST(Timers, NewHandshakeWhenThePeerStopsAnswering) {
  Pair t;
  Establish(t);
  t.Advance(Seconds(30));
  t.drop_from = t.b.port;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  // Data sent and nothing heard for keepalive + rekey timeout (15 s, plus jitter).
  t.Advance(Seconds(14.9));
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  t.Advance(Seconds(0.5));
  EXPECT_EQ(t.from_a.initiations.load(), 2);
}

TEST(Timers, PersistentKeepalive) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  const int k = t.from_a.keepalives.load();
  ASSERT_FALSE(t.a.dev->IpcSet(Sprintf("public_key=%s\npersistent_keepalive_interval=25\n", t.b.pub.Hex())));
  t.Settle();
  EXPECT_EQ(t.from_a.keepalives.load(), k + 1);  // one at once when switched on
  t.Advance(Seconds(90));
  EXPECT_EQ(t.from_a.keepalives.load(), k + 4);  // at 25, 50 and 75 s
}

TEST(Timers, KeysAreZeroedAfterThreeTimesRejectAfterTime) {
  Pair t;
  Establish(t);
  PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
  const KeypairPtr kp = pa->current;
  t.Advance(Seconds(539), Seconds(1));
  EXPECT_NE(pa->current, nullptr);
  t.Advance(Seconds(2));
  EXPECT_EQ(pa->current, nullptr);
  EXPECT_EQ(pa->previous, nullptr);
  EXPECT_EQ(pa->next, nullptr);
  EXPECT_EQ(kp->send_key, KeyBytes{});
  EXPECT_EQ(kp->receive_key, KeyBytes{});
  EXPECT_EQ(Access::Impl(*t.a.dev).LookupIndex(kp->local_index), std::nullopt);
}

TEST(Timers, ShorterRekeyAfterTimeForTests) {
  envknob::SetForTest("NYX_WG_TEST_REKEY_AFTER_TIME", "10s");
  EXPECT_EQ(DefaultTimings().rekey_after_time, Seconds(10));
  envknob::SetForTest("NYX_WG_TEST_REKEY_AFTER_TIME", std::nullopt);
  EXPECT_EQ(DefaultTimings().rekey_after_time, Seconds(120));

  DeviceOptions opts;
  opts.timings.rekey_after_time = Seconds(10);
  Pair t(opts);
  Establish(t);
  t.Advance(Seconds(11));
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  EXPECT_EQ(t.from_a.initiations.load(), 2);
  ASSERT_TRUE(t.Ping(t.b, t.a));
}

}  // namespace
}  // namespace nyx::wireguard
