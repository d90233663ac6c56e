/*
 * Tests WGCfg on hand-built network maps, and on JSON fixtures pushed through a real in-memory
 * WireGuard device. MakeNode and MakeMap build reachable peers with predictable keys, stable IDs,
 * names and addresses. Build runs WGCfg and collects its log lines, and the table tests check the
 * copied settings, reachability, route acceptance, the skipped-node summaries and network logging.
 * The golden test decodes each fixture, checks its logs against a .log file and the pending device
 * text against a .uapi file, then applies it and checks the read-back and that nothing is left to
 * write.
 */
#include "wgengine/wgcfg/nmcfg/nmcfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "wgengine/wgcfg/device.h"
#include "wgengine/wgcfg/testing/key_bind.h"
#include "wgengine/wgcfg/testing/keys.h"
#include "wgengine/wgcfg/uapi.h"
#include "wireguard/testing/mem_tun.h"

namespace nyx::nmcfg {
namespace {

using corvcfg::Node;
using corvcfg::NodeView;
using wgcfg::testing::DiscoKey;
using wgcfg::testing::NodeKey;
using wgcfg::testing::PrivateKey;

// With no flags, subnet routes are refused.
constexpr auto kNoFlags = netmap::WGConfigFlags{};

std::vector<Prefix> Prefixes(const std::vector<std::string_view>& texts) {
  std::vector<Prefix> out;
  for (std::string_view t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

// A reachable peer n (disco key, home region 1) with addresses 100.64.0.n and fd7a::n and
// those addresses plus `extra` as its allowed prefixes.
Node MakeNode(uint8_t n, std::vector<std::string_view> extra = {}) {
  Node node;
  node.ID = corvcfg::NodeID{n};
  node.StableID = Sprintf("n%d", n);
  node.Name = Sprintf("host%d.example.corvnet.", n);
  node.Key = NodeKey(n);
  node.DiscoKey = DiscoKey(n);
  node.HomeDERP = 1;
  node.Addresses = Prefixes({Sprintf("100.64.0.%d/32", n), Sprintf("fd7a:115c:a1e0::%x/128", n)});
  // The allowed prefixes start as the node's own addresses, so `extra` comes after them. Expected
  // lists below depend on this order.
  node.AllowedIPs = node.Addresses;
  for (std::string_view e : extra) node.AllowedIPs->push_back(MustParsePrefix(e));
  return node;
}

netmap::NetworkMap MakeMap(std::vector<Node> peers) {
  netmap::NetworkMap nm;
  // The self node is node 1. Its addresses become Config.Addresses, so peers use numbers 2 and up.
  Node self = MakeNode(1);
  nm.SelfNode = NodeView(std::move(self));
  for (Node& p : peers) nm.Peers.emplace_back(std::move(p));
  return nm;
}

struct Built {
  wgcfg::Config cfg;
  std::vector<std::string> logs;
};

Built Build(const netmap::NetworkMap& nm, netmap::WGConfigFlags flags = kNoFlags,
            std::string_view exit_node = "") {
  Built b;
  // Only the message is kept, not the source location, so tests compare exact text.
  const Logf logf([&b](const SourceLocation&, std::string_view m) { b.logs.emplace_back(m); });
  Result<wgcfg::Config> cfg = WGCfg(nm, logf, flags, exit_node, PrivateKey(1));
  EXPECT_TRUE(cfg.ok());
  // On failure the config stays default, so the later checks fail visibly instead of reading an
  // absent value.
  if (cfg.ok()) b.cfg = *cfg;
  return b;
}

const wgcfg::Peer* FindPeer(const wgcfg::Config& cfg, uint8_t n) {
  for (const wgcfg::Peer& p : cfg.Peers) {
    // Peers are found by the deterministic NodeKey(n). A skipped peer gives nullptr.
    if (p.PublicKey == NodeKey(n)) return &p;
  }
  return nullptr;
}

TEST(WGCfg, CopiesTheSelfNodeAndPeerSettings) {
  Node peer = MakeNode(2);
  peer.SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1");
  peer.SelfNodeV6MasqAddrForThisPeer = MustParseAddr("fd00::1");
  peer.IsJailed = true;
  // Peers keep the map's order, so peer 2 is Peers[0].
  Built b = Build(MakeMap({peer, MakeNode(3)}));
  EXPECT_TRUE(b.cfg.PrivateKey.Equal(PrivateKey(1)));
  EXPECT_EQ(b.cfg.Addresses, Prefixes({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
  ASSERT_EQ(b.cfg.Peers.size(), 2u);
  const wgcfg::Peer& p = b.cfg.Peers[0];
  EXPECT_EQ(p.PublicKey, NodeKey(2));
  EXPECT_EQ(p.DiscoKey, DiscoKey(2));
  EXPECT_EQ(p.AllowedIPs, *peer.AllowedIPs);
  EXPECT_EQ(p.V4MasqAddr, MustParseAddr("100.99.0.1"));
  EXPECT_EQ(p.V6MasqAddr, MustParseAddr("fd00::1"));
  EXPECT_TRUE(p.IsJailed);
  // WGCfg never sets a keepalive or an endpoint.
  EXPECT_EQ(p.PersistentKeepalive, 0);
  EXPECT_TRUE(p.WGEndpoint.IsZero());
  EXPECT_FALSE(b.cfg.Peers[1].IsJailed);
  EXPECT_FALSE(b.cfg.Peers[1].V4MasqAddr);
  EXPECT_THAT(b.logs, ::testing::IsEmpty());

  // Without a self node there are no addresses, and the peers are still configured.
  netmap::NetworkMap no_self = MakeMap({MakeNode(2)});
  // Without a self node, nm.GetAddresses gives nothing.
  no_self.SelfNode = NodeView();
  Built b2 = Build(no_self);
  EXPECT_THAT(b2.cfg.Addresses, ::testing::IsEmpty());
  EXPECT_EQ(b2.cfg.Peers.size(), 1u);
}

TEST(WGCfg, SkipsPeersThatCannotBeReached) {
  struct Case {
    std::string name;
    std::function<void(Node&)> change;
    bool included;
  };
  // A peer is skipped only when it has no disco key, no home region and is not WireGuard-only.
  // Each case removes some of these.
  const std::vector<Case> cases = {
      {"no disco key, no home region",
       [](Node& n) {
         n.DiscoKey = {};
         n.HomeDERP = 0;
       },
       false},
      {"the same, WireGuard-only",
       [](Node& n) {
         n.DiscoKey = {};
         n.HomeDERP = 0;
         n.IsWireGuardOnly = true;
       },
       true},
      {"home region only", [](Node& n) { n.DiscoKey = {}; }, true},
      {"disco key only", [](Node& n) { n.HomeDERP = 0; }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node n = MakeNode(2);
    tc.change(n);
    Built b = Build(MakeMap({n, MakeNode(3)}));
    EXPECT_EQ(FindPeer(b.cfg, 2) != nullptr, tc.included);
    // Peer 3 is always kept, showing that a skip affects only the unreachable peer.
    EXPECT_NE(FindPeer(b.cfg, 3), nullptr);
    if (tc.included) {
      EXPECT_THAT(b.logs, ::testing::IsEmpty());
    } else {
      // The skip is logged right away, naming the key's short string, and not in the end-of-build
      // summaries.
      EXPECT_EQ(b.logs, std::vector<std::string>{"[v1] wgcfg: skipped peer " +
                                                 NodeKey(2).ShortString() +
                                                 ", doesn't offer DERP or disco"});
    }
  }
}

TEST(WGCfg, RoutesOnlyWhatThisNodeAccepts) {
  const std::vector<std::string_view> own2 = {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"};
  struct Case {
    std::string name;
    Node peer;
    netmap::WGConfigFlags flags;
    std::string exit_node;
    std::vector<std::string_view> want;
    std::vector<std::string> logs;
  };
  // Case fields: the peer, the flags, the selected exit node's stable ID, the expected allowed
  // prefixes, and the expected log lines.
  const std::vector<Case> cases = {
      {"subnet routes refused", MakeNode(2, {"10.0.0.0/24", "100.64.0.99/32"}), kNoFlags, "", own2,
       // Once per refused prefix.
       {"[v1] wgcfg: did not accept subnet routes from 2 nodes: host2 (n2), host2 (n2)"}},
      {"subnet routes accepted", MakeNode(2, {"10.0.0.0/24", "100.64.0.99/32"}),
       netmap::AllowSubnetRoutes, "",
       {"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.0.0.0/24", "100.64.0.99/32"}, {}},
      {"unselected exit node", MakeNode(2, {"0.0.0.0/0", "::/0"}), netmap::AllowSubnetRoutes,
       "n7", own2,
       // Once per node, however many default routes it has.
       {"[v1] wgcfg: skipped unselected exit nodes from 1 nodes: host2 (n2)"}},
      {"no exit node selected", MakeNode(2, {"::/0"}), kNoFlags, "", own2,
       {"[v1] wgcfg: skipped unselected exit nodes from 1 nodes: host2 (n2)"}},
      {"selected exit node", MakeNode(2, {"0.0.0.0/0", "::/0"}), kNoFlags, "n2",
       {"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "0.0.0.0/0", "::/0"}, {}},
      {"selected exit node that also routes a subnet",
       MakeNode(2, {"0.0.0.0/0", "192.168.0.0/16"}), kNoFlags, "n2",
       {"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "0.0.0.0/0"},
       {"[v1] wgcfg: did not accept subnet routes from 1 nodes: host2 (n2)"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Built b = Build(MakeMap({tc.peer}), tc.flags, tc.exit_node);
    ASSERT_EQ(b.cfg.Peers.size(), 1u);
    EXPECT_EQ(b.cfg.Peers[0].AllowedIPs, Prefixes(tc.want));
    EXPECT_EQ(b.logs, tc.logs);
  }

  // An invalid prefix from the server counts as a subnet route, and is never routed even when
  // subnet routes are accepted: the device would refuse the configuration over it.
  Node invalid = MakeNode(2, {"10.0.0.0/24"});
  invalid.AllowedIPs->insert(invalid.AllowedIPs->begin() + 1, Prefix());
  Built refused = Build(MakeMap({invalid}));
  ASSERT_EQ(refused.cfg.Peers.size(), 1u);
  EXPECT_EQ(refused.cfg.Peers[0].AllowedIPs, Prefixes(own2));
  EXPECT_EQ(refused.logs, std::vector<std::string>{"[v1] wgcfg: did not accept subnet routes "
                                                   "from 2 nodes: host2 (n2), host2 (n2)"});
  Built accepted = Build(MakeMap({invalid}), netmap::AllowSubnetRoutes);
  ASSERT_EQ(accepted.cfg.Peers.size(), 1u);
  EXPECT_EQ(accepted.cfg.Peers[0].AllowedIPs,
            Prefixes({"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.0.0.0/24"}));

  // No exit node selected: a node without a stable ID is not the selected one either.
  Node no_id = MakeNode(2, {"0.0.0.0/0"});
  // An empty stable ID would equal the empty exit node string, but selection needs a non-empty
  // exit node, so the default route is still dropped.
  no_id.StableID = "";
  Built unselected = Build(MakeMap({no_id}));
  ASSERT_EQ(unselected.cfg.Peers.size(), 1u);
  EXPECT_EQ(unselected.cfg.Peers[0].AllowedIPs, Prefixes(own2));

  // A node without an allowed-prefix list is allowed its addresses.
  Node bare = MakeNode(2);
  // With AllowedIPs absent, WGCfg falls back to Addresses.
  bare.AllowedIPs.reset();
  Built b = Build(MakeMap({bare}));
  ASSERT_EQ(b.cfg.Peers.size(), 1u);
  EXPECT_EQ(b.cfg.Peers[0].AllowedIPs, Prefixes(own2));
}

// Long lists of left-out nodes name five and count the rest; a node is named by the first
// label of its name, or of its host name when it has no name.
TEST(WGCfg, SummarisesSkippedNodes) {
  std::vector<Node> peers;
  // Seven expired peers, n2 to n8, so the summary names five and counts two more.
  for (uint8_t n = 2; n <= 8; ++n) {
    Node node = MakeNode(n);
    node.Expired = true;
    peers.push_back(node);
  }
  // With no name, the short name comes from the host name's first label, "laptop".
  peers[0].Name = "";
  corvcfg::Hostinfo hi;
  hi.Hostname = "laptop.local";
  peers[0].Hostinfo = corvcfg::HostinfoView(hi);
  Built b = Build(MakeMap(peers));
  EXPECT_THAT(b.cfg.Peers, ::testing::IsEmpty());
  EXPECT_EQ(b.logs, std::vector<std::string>{
                        "[v1] wgcfg: skipped expired peers from 7 nodes: laptop (n2), "
                        "host3 (n3), host4 (n4), host5 (n5), host6 (n6)... +2"});

  // Exactly five: no count of the rest. The lists come in a fixed order.
  peers.resize(5);
  Node exit = MakeNode(9, {"0.0.0.0/0"});
  Node router = MakeNode(10, {"10.0.0.0/8"});
  // The router is added before the exit node, yet the exit-node line is logged first. Summary
  // order is fixed and does not follow map order.
  peers.push_back(router);
  peers.push_back(exit);
  b = Build(MakeMap(peers));
  EXPECT_EQ(b.logs, (std::vector<std::string>{
                        "[v1] wgcfg: skipped unselected exit nodes from 1 nodes: host9 (n9)",
                        "[v1] wgcfg: did not accept subnet routes from 1 nodes: host10 (n10)",
                        "[v1] wgcfg: skipped expired peers from 5 nodes: laptop (n2), "
                        "host3 (n3), host4 (n4), host5 (n5), host6 (n6)"}));
}

TEST(WGCfg, NetworkLogging) {
  // 64 hex digits decode to 32 bytes: 'a' repeated gives bytes 0xaa, and upper-case 'B' gives
  // 0xbb.
  const std::string node_id(64, 'a');
  const std::string domain_id(64, 'B');
  struct Case {
    std::string name;
    std::vector<std::string> caps;
    std::string node_id, domain_id;
    bool on;
    bool exit_flows;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"on", {"data-plane-audit-logs"}, node_id, domain_id, true, false, {}},
      {"on with exit flows", {"data-plane-audit-logs", "log-exit-flows"}, node_id, domain_id,
       true, true, {}},
      {"not asked for", {"log-exit-flows"}, node_id, domain_id, false, false, {}},
      {"no node ID", {"data-plane-audit-logs"}, "", domain_id, false, false, {}},
      {"no domain ID", {"data-plane-audit-logs"}, node_id, "", false, false, {}},
      {"bad node ID", {"data-plane-audit-logs"}, "zz" + node_id.substr(2), domain_id, false, false,
       {"[v1] wgcfg: unable to parse node audit log ID: encoding/hex: invalid byte: U+007A 'z'"}},
      {"short domain ID", {"data-plane-audit-logs"}, node_id, "abcd", false, false,
       {"[v1] wgcfg: unable to parse domain audit log ID: want 64 hexadecimal digits, got 4 "
        "bytes"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    netmap::NetworkMap nm = MakeMap({MakeNode(2)});
    Node self = nm.SelfNode.AsStruct();
    // Each attribute becomes a self-node CapMap key with no values.
    for (const std::string& c : tc.caps) self.CapMap[c] = {};
    self.DataPlaneAuditLogID = tc.node_id;
    nm.SelfNode = NodeView(self);
    nm.DomainAuditLogID = tc.domain_id;
    Built b = Build(nm);
    wgcfg::NetworkLoggingConfig want;
    if (tc.on) {
      want.NodeID.fill(0xaa);
      want.DomainID.fill(0xbb);
      want.LogExitFlowEnabled = tc.exit_flows;
    }
    EXPECT_EQ(b.cfg.NetworkLogging, want);
    EXPECT_EQ(b.logs, tc.logs);
  }
}

// ---- golden maps through a real device ----

// A network map as a fixture: the map's own fields plus the builder's other inputs.
struct MapFixture {
  // The private key is parsed with ParseNodePrivateUntyped.
  std::string PrivateKey;  // 64 hex digits
  // This is cast to netmap::WGConfigFlags when building.
  int Flags = 0;
  std::string ExitNode;
  std::string DomainAuditLogID;
  std::optional<Node> SelfNode;
  std::vector<Node> Peers;
};
NYX_JSON_FIELDS(MapFixture, (PrivateKey), (Flags), (ExitNode), (DomainAuditLogID), (SelfNode),
                (Peers));

std::string ReadTestdata(const std::string& name) {
  // Binary mode keeps the file's bytes as they are, so golden text compares exactly. A missing
  // file fails the test and reads as empty.
  std::ifstream in(std::string(NYX_NMCFG_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(ReadTestdata(name));
  // getline splits on '\n' and gives no empty entry after a final newline, so an empty .log file
  // means no log lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The configuration of fixture `name`.json; its log lines must be those of `name`.log.
wgcfg::Config BuildFixture(const std::string& name) {
  MapFixture f;
  const Error err = JsonDecode(ReadTestdata(name + ".json"), f);
  EXPECT_FALSE(err) << err.Text();
  netmap::NetworkMap nm;
  if (f.SelfNode) nm.SelfNode = NodeView(*f.SelfNode);
  for (Node& p : f.Peers) nm.Peers.emplace_back(std::move(p));
  nm.DomainAuditLogID = f.DomainAuditLogID;
  Result<key::NodePrivate> priv = key::ParseNodePrivateUntyped(f.PrivateKey);
  EXPECT_TRUE(priv.ok());
  std::vector<std::string> logs;
  const Logf logf([&](const SourceLocation&, std::string_view m) { logs.emplace_back(m); });
  Result<wgcfg::Config> cfg = WGCfg(nm, logf, static_cast<netmap::WGConfigFlags>(f.Flags),
                                    f.ExitNode, priv.ok() ? *priv : key::NodePrivate());
  EXPECT_TRUE(cfg.ok());
  // The log lines must match in content and order.
  EXPECT_EQ(logs, ReadLines(name + ".log"));
  return cfg.ok() ? *cfg : wgcfg::Config{};
}

// This is the text ReconfigDevice would write now: the difference between `want` and what the
// device reports. Empty means the device already holds `want`.
std::string Pending(wireguard::Device& dev, const wgcfg::Config& want) {
  Result<wgcfg::Config> held = wgcfg::DeviceConfig(dev);
  EXPECT_TRUE(held.ok()) << held.error().Text();
  std::string text;
  EXPECT_FALSE(wgcfg::ToUAPI(want, Logf(), wgcfg::StringSink(text), *held));
  return text;
}

// The device holds the configuration: the same private key and peers, each with its own key
// as endpoint and the same allowed prefixes (the device keeps them in its own order).
void ExpectDeviceHolds(wireguard::Device& dev, const wgcfg::Config& want) {
  Result<wgcfg::Config> held = wgcfg::DeviceConfig(dev);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_TRUE(held->PrivateKey.Equal(want.PrivateKey));
  ASSERT_EQ(held->Peers.size(), want.Peers.size());
  for (const wgcfg::Peer& w : want.Peers) {
    SCOPED_TRACE(w.PublicKey.String());
    // The peer is looked up by key rather than position, because DeviceConfig sorts peers by
    // public key.
    auto it = std::find_if(held->Peers.begin(), held->Peers.end(),
                           [&](const wgcfg::Peer& h) { return h.PublicKey == w.PublicKey; });
    ASSERT_NE(it, held->Peers.end());
    // The device reports each peer's own key as its endpoint.
    EXPECT_EQ(it->WGEndpoint, w.PublicKey);
    EXPECT_EQ(it->PersistentKeepalive, w.PersistentKeepalive);
    EXPECT_THAT(it->AllowedIPs, ::testing::UnorderedElementsAreArray(w.AllowedIPs));
  }
  // An empty difference confirms the device needs nothing more.
  EXPECT_EQ(Pending(dev, want), "");
}

// A map becomes the expected device text; applied to a device it reads back as the same
// configuration; the next map, which changes one peer, writes only that peer.
TEST(GoldenMaps, FromMapToDevice) {
  auto bind = std::make_shared<wgcfg::testing::KeyBind>();
  std::unique_ptr<wireguard::Device> dev =
      wgcfg::NewDevice(std::make_shared<wireguard::MemTun>(), bind, wireguard::Logger{});
  std::vector<std::string> logs;
  const Logf logf([&](const SourceLocation&, std::string_view m) { logs.emplace_back(m); });

  const wgcfg::Config first = BuildFixture("map_first");
  // The fresh device holds nothing, so the pending text is the whole first configuration.
  EXPECT_EQ(Pending(*dev, first), ReadTestdata("map_first.uapi"));
  ASSERT_FALSE(wgcfg::ReconfigDevice(*dev, first, logf));
  ExpectDeviceHolds(*dev, first);

  const wgcfg::Config second = BuildFixture("map_second");
  // The pending text is now the difference from the first map's configuration, which holds only
  // the changed peer.
  EXPECT_EQ(Pending(*dev, second), ReadTestdata("map_second.uapi"));
  ASSERT_FALSE(wgcfg::ReconfigDevice(*dev, second, logf));
  ExpectDeviceHolds(*dev, second);
  // ReconfigDevice logs only on failure, so no lines means both writes succeeded.
  EXPECT_THAT(logs, ::testing::IsEmpty());
}

}  // namespace
}  // namespace nyx::nmcfg
