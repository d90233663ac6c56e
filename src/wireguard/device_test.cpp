#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wireguard/testing/test_pair.h"

namespace nyx::wireguard {
namespace {

using Access = DeviceTestAccess;

TEST(Device, TwoDevicesExchangePacketsBothWays) {
  Pair t;
  EXPECT_FALSE(t.a.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=fd00::2/128\n", t.b.pub.Hex())));
  EXPECT_FALSE(t.b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=fd00::1/128\n", t.a.pub.Hex())));
  ASSERT_TRUE(t.Ping(t.a, t.b, "first"));
  ASSERT_TRUE(t.Ping(t.b, t.a, "answer"));
  const auto v6 = Ipv6Packet("fd00::1", "fd00::2", "six");
  t.a.tun->Inject(v6);
  EXPECT_EQ(t.b.tun->TakeWritten(kWait), v6);
  EXPECT_EQ(t.from_a.initiations.load(), 1);
  EXPECT_EQ(t.from_b.responses.load(), 1);

  // The buffer layout: reads leave room for header and bind headroom, decrypted packets sit
  // behind the transport header, and the bind gets exactly its headroom.
  EXPECT_EQ(t.a.tun->last_read_offset(), kTunReadOffset);
  EXPECT_EQ(t.b.tun->last_write_offset(), kTunWriteOffset);
  EXPECT_EQ(t.a.bind->last_send_offset(), kBindHeadroom);
  EXPECT_EQ(t.b.bind->last_send_offset(), kBindHeadroom);

  const auto sa = t.a.dev->Stats(t.b.pub);
  const auto sb = t.b.dev->Stats(t.a.pub);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->last_handshake_unix_nano, t.clock.WallNow().UnixNano());
  EXPECT_NE(sb->last_handshake_unix_nano, 0);
  // Both sides count the same datagrams (from A: initiation and two data packets; the
  // keepalive A sends after the response is counted too).
  t.Settle();
  EXPECT_EQ(t.a.dev->Stats(t.b.pub)->tx_bytes, t.b.dev->Stats(t.a.pub)->rx_bytes);
  EXPECT_EQ(t.b.dev->Stats(t.a.pub)->tx_bytes, t.a.dev->Stats(t.b.pub)->rx_bytes);
  EXPECT_GT(sa->tx_bytes, kMessageInitiationSize);
  EXPECT_FALSE(t.a.dev->Stats(NoisePrivateKey::Generate().PublicKey()));
}

// Binds that return one datagram per call: decrypted packets go to the Tun through the writer
// thread, which must keep their order, lose none, and stop and start again with Down and Up.
TEST(Device, OneDatagramBindsDeliverInOrderThroughTheWriterThread) {
  Pair t({}, {}, true, 1);
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.b, t.a));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr int kPackets = 400;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kPackets; ++i) {
      sent.push_back(Ipv4Packet("10.0.0.1", "10.0.0.2", Sprintf("p%d-%d", round, i)));
      t.a.tun->Inject(sent.back());
    }
    for (int i = 0; i < kPackets; ++i) {
      auto got = t.b.tun->TakeWritten(kWait);
      ASSERT_TRUE(got) << "packet " << i << " lost";
      ASSERT_EQ(*got, sent[static_cast<size_t>(i)]) << "packet " << i;
    }
    // The receive functions and their writers end and start again.
    ASSERT_FALSE(t.b.dev->Down());
    t.clock.Advance(Seconds(1));  // a newer handshake timestamp
    ASSERT_FALSE(t.b.dev->Up());
    ASSERT_TRUE(t.Ping(t.b, t.a, "after up"));
    ASSERT_TRUE(t.Ping(t.a, t.b, "after up"));
  }
  // Closing with packets on their way.
  for (int i = 0; i < 100; ++i) t.a.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "late"));
  t.b.dev->Close();
}

TEST(Device, PacketsWaitingForAHandshakeAreSentInOrder) {
  Pair t;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Ipv4Packet("10.0.0.1", "10.0.0.2", "packet " + std::to_string(i)));
    t.a.tun->Inject(sent.back());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.b.tun->TakeWritten(kWait), sent[i]) << i;
  EXPECT_EQ(t.from_a.initiations.load(), 1);
}

TEST(Device, AllowedIPsRouteAndCheckTheSource) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  // No peer for the destination: nothing is sent.
  const int before = t.from_a.transports.load();
  t.a.tun->Inject(Ipv4Packet("10.0.0.1", "192.0.2.1", "nowhere"));
  t.Settle();
  EXPECT_EQ(t.from_a.transports.load(), before);
  // B accepts from A only sources in A's allowed IPs; a forged source is dropped, a later
  // good packet still arrives.
  ASSERT_FALSE(t.a.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=0.0.0.0/0\n", t.b.pub.Hex())));
  t.a.tun->Inject(Ipv4Packet("10.9.9.9", "10.0.0.2", "forged"));
  const auto good = Ipv4Packet("10.0.0.1", "10.0.0.2", "good");
  t.a.tun->Inject(good);
  EXPECT_EQ(t.b.tun->TakeWritten(kWait), good);
  t.Settle();
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
  // Not IP, or shorter than its header claims: dropped by the receiver too.
  auto truncated = Ipv4Packet("10.0.0.1", "10.0.0.2", "x");
  truncated[3] = 200;
  t.a.tun->Inject(truncated);
  t.Settle();
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
  // Tables changed while traffic flows hold from the next packet on: B stops taking 10.0.0.1
  // from A, then A stops routing 10.0.0.2 to B.
  ASSERT_FALSE(t.b.dev->IpcSet(Sprintf(
      "public_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.0.0.100/32\n", t.a.pub.Hex())));
  const int sent = t.from_a.transports.load();
  t.a.tun->Inject(good);
  t.Settle();
  EXPECT_EQ(t.from_a.transports.load(), sent + 1);
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
  ASSERT_FALSE(t.a.dev->IpcSet(Sprintf(
      "public_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.0.0.200/32\n", t.b.pub.Hex())));
  t.a.tun->Inject(good);
  t.Settle();
  EXPECT_EQ(t.from_a.transports.load(), sent + 1);
}

TEST(Device, RoamingFollowsThePeerUnlessSwitchedOff) {
  for (bool roaming : {true, false}) {
    DeviceOptions opts;
    opts.roaming = roaming;
    Pair t(opts);
    ASSERT_TRUE(t.Ping(t.a, t.b));
    ASSERT_TRUE(t.Ping(t.a, t.b));  // sent at once this time, on the established session
    // B moves to another port and starts a new session from there.
    ASSERT_FALSE(t.b.dev->IpcSet("listen_port=51003\n"));
    t.b.port = 51003;
    t.b.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", "moved"));
    t.Settle();
    const std::string conf = *t.a.dev->IpcGet();
    EXPECT_NE(conf.find(roaming ? "endpoint=127.0.0.1:51003" : "endpoint=127.0.0.1:51002"),
              std::string::npos)
        << "roaming " << roaming << "\n"
        << conf;
    // A's next packets go to where B is now: the endpoint it learned, or else the one it is
    // told. (A's sending thread had been sending to the old one.) Told, A answers B's next
    // handshake attempt there, 5 s on.
    if (!roaming) {
      ASSERT_FALSE(t.a.dev->IpcSet(
          Sprintf("public_key=%s\nendpoint=127.0.0.1:51003\n", t.b.pub.Hex())));
      t.Advance(Seconds(6));
    }
    EXPECT_TRUE(t.Ping(t.a, t.b, "to where b is now")) << "roaming " << roaming;
  }
}

TEST(Device, LazyEndpointCallbacksComeWithoutLocksAndMayReconfigure) {
  Pair t;
  auto ep = t.b.bind->EndpointFor(t.a.port);
  std::atomic<int> initiations{0}, from_peer{0};
  const NoisePublicKey extra = NoisePrivateKey::Generate().PublicKey();
  ep->SetOnInitiation([&](const NoisePublicKey& k) {
    EXPECT_EQ(k, t.a.pub);
    ++initiations;
    // Reconfiguring from inside the device's receive path must not deadlock.
    EXPECT_FALSE(t.b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=10.7.0.0/16\n", extra.Hex())));
    EXPECT_TRUE(t.b.dev->IpcGet().ok());
  });
  ep->SetOnFromPeer([&](const NoisePublicKey& k) {
    EXPECT_EQ(k, t.a.pub);
    ++from_peer;
    (void)t.b.dev->Stats(k);
  });
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.Settle();
  EXPECT_EQ(initiations.load(), 1);
  EXPECT_GE(from_peer.load(), 2);  // the initiation and the data
  EXPECT_TRUE(t.b.dev->Stats(extra));
}

TEST(Device, CookieRepliesUnderLoadStillLetAPeerIn) {
  DeviceOptions loaded;
  loaded.handshake_load_threshold = 0;  // every handshake message counts as load
  Pair t(DeviceOptions{}, loaded);
  const auto p = Ipv4Packet("10.0.0.1", "10.0.0.2", "through");
  t.a.tun->Inject(p);
  t.Settle();
  // B answered the initiation with a cookie only.
  EXPECT_EQ(t.from_b.cookies.load(), 1);
  EXPECT_EQ(t.from_b.responses.load(), 0);
  EXPECT_TRUE(Access::Peer(*t.a.dev, t.b.pub)->cookie_gen.HaveCookie());
  // The retry carries mac2 and gets through.
  t.Advance(Seconds(5.5));
  EXPECT_EQ(t.from_a.initiations.load(), 2);
  EXPECT_EQ(t.from_b.responses.load(), 1);
  EXPECT_EQ(t.b.tun->TakeWritten(kWait), p);
}

TEST(Device, MTUChangeIsPickedUpAndBoundsPadding) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  t.a.tun->SetMTU(1000);
  ASSERT_TRUE(WaitUntil([&] { return Access::Impl(*t.a.dev).mtu.load() == 1000; }));
  std::atomic<size_t> last_size{0};
  t.net->SetFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from == t.a.port && MessageType(d) == kMessageTransportType) last_size = d.size();
    return true;
  });
  // 999 bytes pad to 1000 (the MTU), not 1008; 990 pad to 992.
  ASSERT_TRUE(t.Ping(t.a, t.b, std::string(999 - 20, 'x')));
  EXPECT_EQ(last_size.load(), kMessageTransportHeaderSize + 1000 + 16);
  ASSERT_TRUE(t.Ping(t.a, t.b, std::string(990 - 20, 'x')));
  EXPECT_EQ(last_size.load(), kMessageTransportHeaderSize + 992 + 16);
}

TEST(Device, TunGoingAwayEndsTheDevice) {
  Pair t;
  EXPECT_FALSE(t.a.dev->Done().Done());
  EXPECT_FALSE(t.a.tun->Close());
  EXPECT_TRUE(t.a.dev->Done().WaitFor(kWait));
  t.a.dev->Close();
  t.a.dev->Close();  // idempotent
  EXPECT_TRUE(t.a.dev->IpcSet("listen_port=1\n"));
}

// Reads from the Tun that fail: a passing failure is logged and reading goes on; one that
// persists ends the device after a few tries, logged once, instead of spinning on the error
// and filling the log.
TEST(Device, TunReadFailuresAreLoggedOnceAndPersistentOnesEndTheDevice) {
  std::mutex mu;
  std::vector<std::string> lines;
  const Logf error([&](const SourceLocation&, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto count = [&](std::string_view part) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  Pair t(DeviceOptions{.log = {.error = error}}, DeviceOptions{});

  t.a.tun->FailReads(Error::New("a passing fault"), 3);
  ASSERT_TRUE(t.Ping(t.a, t.b));
  EXPECT_EQ(t.a.tun->failed_reads(), 3);
  EXPECT_EQ(count("Failed to read packet from TUN device: a passing fault"), 1);
  EXPECT_FALSE(t.a.dev->Done().Done());

  t.a.tun->FailReads(Error::New("a lasting fault"), SIZE_MAX);
  ASSERT_TRUE(t.a.dev->Done().WaitFor(kWait));
  EXPECT_TRUE(t.a.tun->closed());
  // A handful of tries, not a loop that runs until someone closes the device.
  EXPECT_LE(t.a.tun->failed_reads(), 3 + 16);
  EXPECT_EQ(count("Failed to read packet from TUN device: a lasting fault"), 1);
  EXPECT_EQ(count("keep failing"), 1);
  t.a.dev->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), 3u);
}

TEST(Device, DownDropsSessionsAndUpStartsAgain) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  EXPECT_NE(t.a.dev->ListenPort(), 0);
  ASSERT_FALSE(t.a.dev->Down());
  EXPECT_EQ(t.a.dev->ListenPort(), 0);
  EXPECT_EQ(Access::Peer(*t.a.dev, t.b.pub)->current, nullptr);
  // B takes only initiations with a newer timestamp than the last one (time moves on).
  t.clock.Advance(Seconds(1));
  ASSERT_FALSE(t.a.dev->Up());
  EXPECT_EQ(t.a.dev->ListenPort(), t.a.port);
  ASSERT_TRUE(t.Ping(t.a, t.b, "again"));
  EXPECT_EQ(t.from_a.initiations.load(), 2);
}

TEST(Device, TunEventsBringTheDeviceUpAndDown) {
  Pair t;
  t.a.tun->SendEvent(TunEvent::kDown);
  ASSERT_TRUE(WaitUntil([&] { return t.a.dev->ListenPort() == 0; }));
  t.a.tun->SendEvent(TunEvent::kUp);
  ASSERT_TRUE(WaitUntil([&] { return t.a.dev->ListenPort() == t.a.port; }));
  EXPECT_TRUE(t.Ping(t.a, t.b));
}

}  // namespace
}  // namespace nyx::wireguard

namespace nyx::wireguard {
namespace {

TEST(Device, HostileDatagramsAreDroppedAndTheDeviceKeepsWorking) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  auto attacker = std::make_shared<MemBind>(t.net);
  ASSERT_TRUE(attacker->Open(50000).ok());
  const auto to_b = attacker->EndpointFor(t.b.port);
  // A receiver index B really uses, so forged transport messages reach the decryption.
  const uint32_t live_index = DeviceTestAccess::Peer(*t.b.dev, t.a.pub)->current
                                  ? DeviceTestAccess::Peer(*t.b.dev, t.a.pub)->current->local_index
                                  : DeviceTestAccess::Peer(*t.b.dev, t.a.pub)->next->local_index;
  std::vector<uint8_t> buf(kBindHeadroom + 2000);
  uint64_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  const size_t sizes[] = {0, 1, 3, 4, 15, 16, 31, 32, 33, 63, 64, 65, 91, 92, 93, 147, 148, 149, 1000, 1999};
  for (int round = 0; round < 400; ++round) {
    const size_t n = sizes[round % std::size(sizes)];
    for (size_t i = 0; i < n; ++i) buf[kBindHeadroom + i] = static_cast<uint8_t>(rnd());
    if (n >= 4) StoreLE32(buf.data() + kBindHeadroom, 1 + round % 4);
    if (n >= 8 && round % 3 == 0) StoreLE32(buf.data() + kBindHeadroom + 4, live_index);
    const std::span<uint8_t> one[] = {std::span<uint8_t>(buf.data(), kBindHeadroom + n)};
    ASSERT_FALSE(attacker->Send(one, *to_b, kBindHeadroom));
  }
  t.Settle();
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
  // Replaying a real message is refused too.
  std::vector<std::vector<uint8_t>> captured;
  std::mutex mu;
  t.net->SetFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    std::lock_guard lock(mu);
    if (from == t.a.port) captured.emplace_back(d.begin(), d.end());
    return true;
  });
  ASSERT_TRUE(t.Ping(t.a, t.b, "once"));
  t.Settle();
  std::vector<std::vector<uint8_t>> replay;
  {
    std::lock_guard lock(mu);
    replay = captured;
  }
  ASSERT_FALSE(replay.empty());
  for (const auto& m : replay) {
    std::vector<uint8_t> b(kBindHeadroom + m.size());
    std::copy(m.begin(), m.end(), b.begin() + kBindHeadroom);
    const std::span<uint8_t> one[] = {std::span<uint8_t>(b)};
    ASSERT_FALSE(attacker->Send(one, *to_b, kBindHeadroom));
  }
  t.Settle();
  EXPECT_EQ(t.b.tun->WrittenCount(), 0u);
  EXPECT_TRUE(t.Ping(t.a, t.b, "still fine"));
}

}  // namespace
}  // namespace nyx::wireguard
