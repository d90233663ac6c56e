/*
 * Tests the device's text configuration interface. IpcSet applies key=value lines, IpcGet prints
 * the configuration back, and IpcHandle takes a get=1 or set=1 request and appends an errno line
 * to the reply. Each test builds a device over an in-memory network, tun and bind with a virtual
 * clock, configures it through text, then checks the printed text or per-peer Stats. Together they
 * cover the printed form of device and peer fields, rejection of bad input with errno 22 and no
 * change, adding, moving and removing peers, and a port clash answered with errno 98.
 */
#include <gtest/gtest.h>

#include <string>

#include "wireguard/device.h"
#include "wireguard/testing/test_pair.h"

namespace nyx::wireguard {
namespace {

// Members initialize in declaration order, so clock, net, tun and bind exist before the
// constructor body builds dev. Because dev is declared after clock, it is destroyed before the
// clock it points to. p1 and p2 are fresh random keys, so their relative order changes from run to
// run.
struct Uapi : ::testing::Test {
  VirtualClock clock;
  std::shared_ptr<MemNetwork> net = std::make_shared<MemNetwork>();
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind = std::make_shared<MemBind>(net);
  std::unique_ptr<Device> dev;
  NoisePrivateKey key = NoisePrivateKey::Generate();
  NoisePublicKey p1 = NoisePrivateKey::Generate().PublicKey();
  NoisePublicKey p2 = NoisePrivateKey::Generate().PublicKey();

  Uapi() {
    DeviceOptions o;
    o.clock = &clock;
    dev = std::make_unique<Device>(tun, bind, o);
  }
  // Dereferences IpcGet's result directly, so it relies on IpcGet succeeding.
  std::string Get() { return *dev->IpcGet(); }
};

TEST_F(Uapi, SetThenGet) {
  const std::string psk(64, 'a');
  ASSERT_FALSE(dev->IpcSet(Sprintf(
      "private_key=%s\nlisten_port=51820\nfwmark=7\n"
      "public_key=%s\npreshared_key=%s\nprotocol_version=1\nendpoint=127.0.0.1:1234\n"
      "persistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
      "allowed_ip=10.1.2.3/24\nallowed_ip=fd00::1/128\n"
      "public_key=%s\nallowed_ip=10.9.0.1/32\n",
      key.Hex(), p1.Hex(), psk, p2.Hex())));
  const std::string want1 = Sprintf(
      "public_key=%s\npreshared_key=%s\nprotocol_version=1\nendpoint=127.0.0.1:1234\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.1.2.0/24\nallowed_ip=fd00::1/128\n",
      p1.Hex(), psk);
  // p2 was given no preshared key or endpoint, so it prints 64 zeros, has no endpoint line, and
  // shows keepalive 0.
  const std::string want2 = Sprintf(
      "public_key=%s\npreshared_key=%s\nprotocol_version=1\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=0\nallowed_ip=10.9.0.1/32\n",
      p2.Hex(), std::string(64, '0'));
  const std::string head = Sprintf("private_key=%s\nlisten_port=51820\nfwmark=7\n", key.Hex());
  // Peers come sorted by key.
  const std::string want = head + (p1 < p2 ? want1 + want2 : want2 + want1);
  const std::string got = Get();
  EXPECT_EQ(got, want);
  // Through IpcHandle, the same text comes back followed by errno=0 and a blank line.
  EXPECT_EQ(dev->IpcHandle("get=1\n\n"), got + "errno=0\n\n");
}

TEST_F(Uapi, MalformedTextAnswersErrnoAndChangesNothing) {
  ASSERT_FALSE(dev->IpcSet(Sprintf("private_key=%s\npublic_key=%s\nallowed_ip=10.0.0.1/32\n",
                                   key.Hex(), p1.Hex())));
  const std::string before = Get();
  const std::string new_peer = "public_key=" + p2.Hex() + "\nallowed_ip=10.0.0.2/32\n";
  struct Case {
    std::string text;
    int err;
  };
  // Every case must fail with 22. Prefixing new_peer puts the following lines inside a peer
  // section. The last case shows that the whole input is checked before any of it is applied.
  const Case cases[] = {
      {"private_key=abc\n", 22},
      {"private_key=" + std::string(64, 'g') + "\n", 22},
      {"listen_port=65536\n", 22},
      {"listen_port=-1\n", 22},
      {"fwmark=x\n", 22},
      {"replace_peers=false\n", 22},
      {"bogus=1\n", 22},
      {"no equals sign\n", 22},
      {"allowed_ip=10.0.0.0/8\n", 22},  // a peer key before any public_key
      {"public_key=" + std::string(63, 'a') + "\n", 22},
      {new_peer + "allowed_ip=10.0.0.0/33\n", 22},
      {new_peer + "endpoint=nowhere\n", 22},
      {new_peer + "persistent_keepalive_interval=70000\n", 22},
      {new_peer + "protocol_version=2\n", 22},
      {new_peer + "remove=yes\n", 22},
      {new_peer + "update_only=1\n", 22},
      {new_peer + "replace_allowed_ips=TRUE\n", 22},
      {new_peer + "preshared_key=00\n", 22},
      {new_peer + "listen_port=1\n", 22},  // a device key inside a peer section
      // A good peer followed by a bad line: neither is applied.
      {new_peer + "public_key=" + p1.Hex() + "\nremove=true\nbogus=1\n", 22},
  };
  // Each case is tried both directly and inside set=1 framing, and the configuration must still
  // equal before after both attempts.
  for (const Case& c : cases) {
    const Error err = dev->IpcSet(c.text);
    EXPECT_EQ(IpcErrno(err), c.err) << c.text;
    EXPECT_EQ(dev->IpcHandle("set=1\n" + c.text + "\n"), Sprintf("errno=%d\n\n", c.err)) << c.text;
    EXPECT_EQ(Get(), before) << c.text;
  }
  EXPECT_EQ(dev->IpcHandle("frobnicate=1\n\n"), "errno=22\n\n");
}

TEST_F(Uapi, PeerOperations) {
  ASSERT_FALSE(dev->IpcSet(Sprintf("private_key=%s\npublic_key=%s\nallowed_ip=10.0.0.0/24\n"
                                   "public_key=%s\nallowed_ip=10.0.1.0/24\n",
                                   key.Hex(), p1.Hex(), p2.Hex())));
  // An allowed IP moves to the peer that names it last.
  ASSERT_FALSE(dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=10.0.1.0/24\n", p1.Hex())));
  std::string g = Get();
  // find equal to rfind means the prefix is printed exactly once, so only one peer holds it.
  EXPECT_EQ(g.find("allowed_ip=10.0.1.0/24"), g.rfind("allowed_ip=10.0.1.0/24"));
  EXPECT_LT(g.find(p1.Hex()), g.find("allowed_ip=10.0.1.0/24"));
  const size_t p2_at = g.find("public_key=" + p2.Hex());
  // p2's section runs to the next public_key. If p2 is printed last, find returns npos, and npos
  // minus p2_at makes substr take the rest of the text.
  const std::string p2_section = g.substr(p2_at, g.find("public_key=", p2_at + 1) - p2_at);
  EXPECT_EQ(p2_section.find("allowed_ip="), std::string::npos) << g;

  // replace_allowed_ips keeps only the new ones.
  ASSERT_FALSE(dev->IpcSet(Sprintf("public_key=%s\nreplace_allowed_ips=true\nallowed_ip=10.5.0.0/16\n",
                                   p1.Hex())));
  g = Get();
  EXPECT_EQ(g.find("10.0.0.0/24"), std::string::npos);
  EXPECT_NE(g.find("10.5.0.0/16"), std::string::npos);

  // update_only does not create.
  const NoisePublicKey p3 = NoisePrivateKey::Generate().PublicKey();
  // An unknown key with update_only is accepted without error but creates no peer.
  ASSERT_FALSE(dev->IpcSet(Sprintf("public_key=%s\nupdate_only=true\nallowed_ip=10.6.0.0/16\n", p3.Hex())));
  EXPECT_FALSE(dev->Stats(p3));
  EXPECT_EQ(Get().find("10.6.0.0/16"), std::string::npos);

  // This device's own key is not a peer.
  ASSERT_FALSE(dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=10.8.0.0/16\n", key.PublicKey().Hex())));
  EXPECT_FALSE(dev->Stats(key.PublicKey()));

  // remove, then replace_peers.
  ASSERT_FALSE(dev->IpcSet(Sprintf("public_key=%s\nremove=true\n", p2.Hex())));
  EXPECT_FALSE(dev->Stats(p2));
  EXPECT_TRUE(dev->Stats(p1));
  // p2 was removed above, so replace_peers drops p1 and recreates p2 with no allowed IPs. That is
  // why no allowed_ip remains.
  ASSERT_FALSE(dev->IpcSet(Sprintf("replace_peers=true\npublic_key=%s\n", p2.Hex())));
  EXPECT_FALSE(dev->Stats(p1));
  EXPECT_TRUE(dev->Stats(p2));
  EXPECT_EQ(Get().find("allowed_ip"), std::string::npos);

  // A zero private key removes it.
  ASSERT_FALSE(dev->IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(Get().find("private_key="), std::string::npos);
}

// The second bind holds 52000 on the shared network. Moving the running device there fails with
// 98, the port stays 51999, and the peer in the same request is not added.
TEST_F(Uapi, PortInUseAnswersEaddrinuseAndKeepsTheOldPort) {
  auto other = std::make_shared<MemBind>(net);
  ASSERT_TRUE(other->Open(52000).ok());
  ASSERT_FALSE(dev->IpcSet(Sprintf("private_key=%s\nlisten_port=51999\n", key.Hex())));
  ASSERT_FALSE(dev->Up());
  const std::string before = Get();
  const Error err = dev->IpcSet(Sprintf("listen_port=52000\npublic_key=%s\n", p1.Hex()));
  EXPECT_EQ(IpcErrno(err), 98) << err.Text();
  EXPECT_EQ(dev->ListenPort(), 51999);
  EXPECT_EQ(Get(), before);
}

}  // namespace
}  // namespace nyx::wireguard
