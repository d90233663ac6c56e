#pragma once
// Test fixture: two devices over an in-memory network, on a virtual clock.
//
//   Pair t;                      // a (10.0.0.1, port 51001) and b (10.0.0.2, port 51002)
//   t.a.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", "hi"));
//   auto got = t.b.tun->TakeWritten(kWait);

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/netip.h"
#include "wireguard/device.h"
#include "wireguard/device_impl.h"
#include "wireguard/testing/mem_bind.h"
#include "wireguard/testing/mem_tun.h"

namespace nyx::wireguard {

struct DeviceTestAccess {
  static Device::Impl& Impl(Device& d) { return *d.impl_; }
  static PeerPtr Peer(Device& d, const NoisePublicKey& k) { return d.impl_->LookupPeer(k); }
};

inline constexpr Duration kWait = 5 * kSecond;  // real time, for packets in flight

inline Duration Seconds(double s) { return Duration(static_cast<int64_t>(s * static_cast<double>(kSecond.Nanoseconds()))); }

inline std::vector<uint8_t> Ipv4Packet(std::string_view src, std::string_view dst,
                                       std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const auto s = MustParseAddr(src).As4();
  const auto d = MustParseAddr(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::vector<uint8_t> Ipv6Packet(std::string_view src, std::string_view dst,
                                       std::string_view payload) {
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  const auto s = MustParseAddr(src).As16();
  const auto d = MustParseAddr(dst).As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

// Polls pred (real time) until it holds or the wait is over.
inline bool WaitUntil(const std::function<bool()>& pred, Duration wait = kWait) {
  const auto end = std::chrono::steady_clock::now() + wait.chrono();
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct Node {
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  NoisePrivateKey key = NoisePrivateKey::Generate();
  NoisePublicKey pub = key.PublicKey();
  uint16_t port = 0;
  std::string addr;
};

// Counts of messages seen on the network, by sender port and type.
struct Traffic {
  std::atomic<int> initiations{0}, responses{0}, cookies{0}, transports{0}, keepalives{0};
};

struct Pair {
  VirtualClock clock;
  std::shared_ptr<MemNetwork> net = std::make_shared<MemNetwork>();
  Node a, b;
  Traffic from_a, from_b;
  // Datagrams from this port are dropped (0: none).
  std::atomic<uint16_t> drop_from{0};
  const size_t bind_batch_ = 8;

  explicit Pair(DeviceOptions opts = {}, bool configure = true) : Pair(opts, opts, configure) {}
  // bind_batch: datagrams per receive call of both binds.
  Pair(DeviceOptions a_opts, DeviceOptions b_opts, bool configure = true, size_t bind_batch = 8)
      : bind_batch_(bind_batch) {
    net->SetFilter([this](uint16_t from, uint16_t, std::span<const uint8_t> d) {
      Traffic& t = from == a.port ? from_a : from_b;
      switch (MessageType(d)) {
        case kMessageInitiationType: ++t.initiations; break;
        case kMessageResponseType: ++t.responses; break;
        case kMessageCookieReplyType: ++t.cookies; break;
        case kMessageTransportType:
          ++t.transports;
          if (d.size() == kMessageKeepaliveSize) ++t.keepalives;
          break;
      }
      return drop_from.load() == 0 || drop_from.load() != from;
    });
    a_opts.clock = &clock;
    b_opts.clock = &clock;
    Make(a, 51001, "10.0.0.1", a_opts);
    Make(b, 51002, "10.0.0.2", b_opts);
    if (configure) {
      Configure(a, b);
      Configure(b, a);
      EXPECT_FALSE(a.dev->Up());
      EXPECT_FALSE(b.dev->Up());
    }
  }
  ~Pair() {
    a.dev->Close();
    b.dev->Close();
  }

  void Make(Node& n, uint16_t port, std::string addr, const DeviceOptions& opts) {
    n.port = port;
    n.addr = std::move(addr);
    n.tun = std::make_shared<MemTun>();
    n.bind = std::make_shared<MemBind>(net, bind_batch_);
    n.dev = std::make_unique<Device>(n.tun, n.bind, opts);
    EXPECT_FALSE(n.dev->IpcSet(Sprintf("private_key=%s\nlisten_port=%d\n", n.key.Hex(), port)));
  }
  static void Configure(Node& self, const Node& peer) {
    EXPECT_FALSE(self.dev->IpcSet(Sprintf(
        "public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=%s/32\n", peer.pub.Hex(), peer.port,
        peer.addr)));
  }

  // Waits (real time) until no packet is queued or being processed anywhere.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      // Generous: a loaded machine (sanitizers, parallel builds) may be slow to drain.
      EXPECT_TRUE(WaitUntil([&] { return net->Idle() && a.tun->Idle() && b.tun->Idle(); },
                            30 * kSecond));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Advances the virtual clock by d in steps, letting the packets of each step be processed
  // before the next one, so timers see the effects of earlier packets as on a real network.
  void Advance(Duration d, Duration step = 500 * kMillisecond) {
    Settle();
    while (d > Duration()) {
      const Duration s = d < step ? d : step;
      clock.Advance(s);
      d -= s;
      Settle();
    }
  }

  // Sends one packet from `from` to `to` and checks that it arrives unchanged.
  bool Ping(Node& from, Node& to, std::string_view payload = "ping") {
    const auto p = Ipv4Packet(from.addr, to.addr, payload);
    from.tun->Inject(p);
    auto got = to.tun->TakeWritten(kWait);
    if (!got) return false;
    EXPECT_EQ(*got, p);
    return *got == p;
  }
};

}  // namespace nyx::wireguard
