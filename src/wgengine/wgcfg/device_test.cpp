#include "wgengine/wgcfg/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "wgengine/wgcfg/testing/key_bind.h"
#include "wgengine/wgcfg/testing/keys.h"
#include "wgengine/wgcfg/uapi.h"
#include "wireguard/testing/mem_tun.h"
#include "wireguard/testing/test_pair.h"

namespace nyx::wgcfg {
namespace {

using testing::NodeKey;
using testing::PrivateKey;

Peer MakePeer(uint8_t n, std::vector<std::string_view> ips, uint16_t keepalive = 0) {
  Peer p;
  p.PublicKey = NodeKey(n);
  for (std::string_view ip : ips) p.AllowedIPs.push_back(MustParsePrefix(ip));
  p.PersistentKeepalive = keepalive;
  return p;
}

struct DeviceFixture {
  std::shared_ptr<testing::KeyBind> bind = std::make_shared<testing::KeyBind>();
  std::unique_ptr<wireguard::Device> dev =
      NewDevice(std::make_shared<wireguard::MemTun>(), bind, wireguard::Logger{});
  std::vector<std::string> logs;
  Logf logf{[this](const SourceLocation&, std::string_view m) { logs.emplace_back(m); }};

  // What ReconfigDevice would write now.
  std::string Pending(const Config& want) {
    Result<Config> held = DeviceConfig(*dev);
    EXPECT_TRUE(held.ok()) << held.error().Text();
    std::string text;
    EXPECT_FALSE(ToUAPI(want, Logf(), StringSink(text), held.ok() ? *held : Config{}));
    return text;
  }
};

TEST(Device, NewDeviceDoesNotRoam) {
  DeviceFixture f;
  EXPECT_FALSE(wireguard::DeviceTestAccess::Impl(*f.dev).roaming.load());
}

// The device holds what it was given: read back, peers come sorted with their own keys as
// endpoints, and a second reconfiguration with the same configuration has nothing to write.
TEST(Device, ReconfigThenReadBack) {
  DeviceFixture f;
  ASSERT_FALSE(f.dev->Up());  // a running device: keepalives start handshakes on the bind
  Config want;
  want.PrivateKey = PrivateKey(1);
  want.Peers = {MakePeer(9, {"100.64.0.9/32", "10.0.0.0/24"}, 25), MakePeer(3, {"::/0"})};
  ASSERT_FALSE(ReconfigDevice(*f.dev, want, f.logf));
  EXPECT_THAT(f.logs, ::testing::IsEmpty());

  Result<Config> held = DeviceConfig(*f.dev);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_TRUE(held->PrivateKey.Equal(want.PrivateKey));
  ASSERT_EQ(held->Peers.size(), 2u);
  EXPECT_EQ(held->Peers[0].PublicKey, NodeKey(3));
  EXPECT_EQ(held->Peers[1].PublicKey, NodeKey(9));
  for (const Peer& p : held->Peers) EXPECT_EQ(p.WGEndpoint, p.PublicKey);
  EXPECT_EQ(held->Peers[1].PersistentKeepalive, 25);
  EXPECT_THAT(held->Peers[1].AllowedIPs,
              ::testing::UnorderedElementsAre(MustParsePrefix("100.64.0.9/32"),
                                              MustParsePrefix("10.0.0.0/24")));
  EXPECT_EQ(f.Pending(want), "");

  // Removing a peer and changing another's keepalive reaches the device.
  want.Peers = {MakePeer(9, {"100.64.0.9/32", "10.0.0.0/24"})};
  ASSERT_FALSE(ReconfigDevice(*f.dev, want, f.logf));
  held = DeviceConfig(*f.dev);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->Peers.size(), 1u);
  EXPECT_EQ(held->Peers[0].PersistentKeepalive, 0);
  EXPECT_EQ(f.Pending(want), "");
}

// A device that refuses the text keeps what it held; the error is returned and logged, and the
// next reconfiguration computes the difference from the device's real state again.
TEST(Device, ReconfigFailureIsReportedAndRecovered) {
  DeviceFixture f;
  Config want;
  want.PrivateKey = PrivateKey(1);
  want.Peers = {MakePeer(2, {"100.64.0.2/32"})};
  ASSERT_FALSE(ReconfigDevice(*f.dev, want, f.logf));

  f.bind->Reject(NodeKey(4));
  Config bad = want.Clone();
  bad.Peers.push_back(MakePeer(4, {"100.64.0.4/32"}));
  bad.Peers.push_back(MakePeer(5, {"100.64.0.5/32"}));
  Error err = ReconfigDevice(*f.dev, bad, f.logf);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("rejected"));
  EXPECT_EQ(f.logs, std::vector<std::string>{Sprintf("wgcfg.Reconfig failed: %v", err)});
  Result<Config> held = DeviceConfig(*f.dev);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->Peers.size(), 1u);

  bad.Peers.erase(bad.Peers.begin() + 1);
  EXPECT_EQ(f.Pending(bad), "public_key=" + NodeKey(5).UntypedHexString() +
                                "\nprotocol_version=1\nendpoint=" +
                                NodeKey(5).UntypedHexString() +
                                "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.5/32\n");
  ASSERT_FALSE(ReconfigDevice(*f.dev, bad, f.logf));
  EXPECT_EQ(f.Pending(bad), "");
}

}  // namespace
}  // namespace nyx::wgcfg
