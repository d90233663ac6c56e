// Re-entrancy: the engine reconfigures the device from inside the device's own packet threads
// (Tun writes, endpoint callbacks) while traffic flows and timers fire. Nothing may deadlock,
// and under ThreadSanitizer nothing may race.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wireguard/testing/test_pair.h"

namespace nyx::wireguard {
namespace {

TEST(Stress, ReconfigureFromInsideThePacketThreads) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.b, t.a));

  std::atomic<int> reconfigs{0};
  std::atomic<bool> stop{false};
  const NoisePublicKey dummy = NoisePrivateKey::Generate().PublicKey();
  const std::string a_peer = Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=10.0.0.1/32\n",
                                     t.a.pub.Hex(), t.a.port);

  // Reconfigures `self` in one of several ways, chosen by a counter.
  auto reconfigure = [&](Device& self, const NoisePublicKey& real_peer, const std::string& re_add) {
    if (stop.load()) return;
    const int n = reconfigs.fetch_add(1);
    switch (n % 8) {
      case 0:
        (void)self.IpcSet(Sprintf("public_key=%s\nallowed_ip=10.50.%d.0/24\n", dummy.Hex(), n % 200));
        break;
      case 1:
        (void)self.IpcSet(Sprintf("public_key=%s\nremove=true\n", dummy.Hex()));
        break;
      case 2:
        (void)self.IpcGet();
        (void)self.Stats(real_peer);
        break;
      case 3:
        self.SetRoaming(n % 16 < 8);
        break;
      case 4:
        (void)self.IpcSet(Sprintf("public_key=%s\npersistent_keepalive_interval=%d\n",
                                  real_peer.Hex(), n % 3));
        break;
      case 5:
        if (!re_add.empty() && n % 40 == 5) {
          // The peer goes away and comes back, from inside its own packet path.
          (void)self.IpcSet(Sprintf("public_key=%s\nremove=true\n", real_peer.Hex()));
          (void)self.IpcSet(re_add);
        }
        break;
      case 6:
        (void)self.IpcSet("replace_peers=false\n");  // refused, changes nothing
        break;
      case 7:
        (void)self.IpcSet(Sprintf("public_key=%s\nupdate_only=true\nreplace_allowed_ips=true\n"
                                  "allowed_ip=10.0.0.%d/32\n",
                                  real_peer.Hex(), &self == t.a.dev.get() ? 2 : 1));
        break;
    }
  };

  t.b.tun->SetOnWrite([&](std::span<const uint8_t>) { reconfigure(*t.b.dev, t.a.pub, a_peer); });
  t.a.tun->SetOnWrite([&](std::span<const uint8_t>) { reconfigure(*t.a.dev, t.b.pub, ""); });
  auto ep = t.b.bind->EndpointFor(t.a.port);
  ep->SetOnFromPeer([&](const NoisePublicKey&) { reconfigure(*t.b.dev, t.a.pub, a_peer); });
  ep->SetOnInitiation([&](const NoisePublicKey&) {
    (void)t.b.dev->IpcSet(a_peer);
    ++reconfigs;
  });

  std::thread traffic([&] {
    int i = 0;
    while (!stop.load()) {
      t.a.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "a" + std::to_string(i)));
      t.b.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", "b" + std::to_string(i)));
      ++i;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread timers([&] {
    while (!stop.load()) {
      t.clock.Advance(50 * kMillisecond);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  const bool enough = WaitUntil([&] { return reconfigs.load() >= 2000; }, 60 * kSecond);
  stop = true;
  traffic.join();
  timers.join();
  EXPECT_TRUE(enough) << reconfigs.load() << " reconfigurations";

  // The devices still work once the storm is over.
  t.a.tun->SetOnWrite(nullptr);
  t.b.tun->SetOnWrite(nullptr);
  ep->SetOnFromPeer(nullptr);
  ep->SetOnInitiation(nullptr);
  t.Settle();
  while (t.a.tun->TakeWritten(Duration())) {
  }
  while (t.b.tun->TakeWritten(Duration())) {
  }
  ASSERT_FALSE(t.b.dev->IpcSet(a_peer));
  t.Advance(Seconds(30), Seconds(1));
  while (t.b.tun->TakeWritten(Duration())) {
  }
  // The storm may end with b having just dropped and re-added a, while a still holds a session
  // that b no longer knows. a's keepalives do not start a new handshake; its next data does,
  // 15 s later, as the protocol has it. So the first packets may be lost: send one a second
  // (virtual time) until one arrives, as a real ping would. Packets of the storm that were
  // queued for want of a session may arrive first, once the new one is up; they are skipped.
  auto ping_until_through = [&](Node& from, Node& to, std::string_view payload) {
    const auto p = Ipv4Packet(from.addr, to.addr, payload);
    for (int i = 0; i < 40; ++i) {
      from.tun->Inject(p);
      while (auto got = to.tun->TakeWritten(200 * kMillisecond)) {
        if (*got == p) return true;
        // Anything else must be a whole packet of the storm, sent the same way.
        const std::string tag(got->begin() + std::min<size_t>(got->size(), 20), got->end());
        EXPECT_EQ(*got, Ipv4Packet(from.addr, to.addr, tag));
        EXPECT_TRUE(tag.size() > 1 && tag[0] == (&from == &t.a ? 'a' : 'b')) << tag;
      }
      t.Advance(Seconds(1), Seconds(1));
    }
    return false;
  };
  EXPECT_TRUE(ping_until_through(t.a, t.b, "after"));
  EXPECT_TRUE(ping_until_through(t.b, t.a, "after"));
}

}  // namespace
}  // namespace nyx::wireguard
