/*
 * Exercises NetworkMap's self-node queries, attribute decoding, peer lookups and diagnostic text
 * on small maps built by hand. Helper functions make Node records whose stable ID, name, key and
 * addresses all follow from one numeric ID. Each map is filled in by setting its fields directly
 * and is then only queried, which keeps the header's rule that no field changes after a lookup.
 * The concurrency test shares one const map across threads, so the lazily built peer tables are
 * first built while several threads want them. The diff tests render expected peer lines from
 * one-peer maps instead of spelling out the line format again.
 */
#include "types/netmap/netmap.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace nyx::netmap {
namespace {

using corvcfg::Node;
using corvcfg::NodeID;
using corvcfg::NodeView;
using corvcfg::UserID;

// Every one of the 32 bytes equals `fill`, so each test node gets a distinct key taken from its
// ID; peer() truncates the ID to a byte, so IDs 256 apart would share a key.
key::NodePublic nodeKey(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  raw.fill(fill);
  return key::NodePublicFromRaw32(raw);
}

// Stable ID is "n<id>" and name is "peer<id>.example.corvnet."; Addresses is always present, even
// when empty, and AllowedIPs starts as a copy of it, so tests that add routes append to AllowedIPs
// alone.
Node peer(int64_t id, std::vector<std::string> addrs) {
  Node n;
  n.ID = NodeID{id};
  n.StableID = "n" + std::to_string(id);
  n.Name = "peer" + std::to_string(id) + ".example.corvnet.";
  n.Key = nodeKey(static_cast<uint8_t>(id));
  n.Addresses.emplace();
  for (const auto& a : addrs) n.Addresses->push_back(MustParsePrefix(a));
  n.AllowedIPs = n.Addresses;
  return n;
}

// Wraps the record as the read-only view that the map stores in SelfNode.
NodeView selfNode(Node n) { return NodeView(std::move(n)); }

// Dots are trimmed from both ends before splitting: ".a.b." becomes "a.b" and gives "b". A name
// without a dot is kept whole, and a name that is empty or only dots gives "".
TEST(VizarAROSuffix, OfNodeName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"host.example.corvnet.", "example.corvnet"},
      {"host.example.corvnet", "example.corvnet"},
      {"host", "host"},
      {"..host..", "host"},
      {".a.b.", "b"},
      {"", ""},
      {"...", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VizarAROSuffixOfNodeName(c.name), c.want) << c.name;
  }
}

// Only Domain is set: every query derived from the self node returns its empty value, DomainName
// still reads Domain, and lookups on the empty peer list return invalid views.
TEST(NetworkMap, WithoutSelfNodeEverySelfQueryIsEmpty) {
  NetworkMap nm;
  nm.Domain = "example.corvnet";
  EXPECT_EQ(nm.VizarAROSuffix(), "");
  EXPECT_EQ(nm.CorvnetDisplayName(), "");
  EXPECT_FALSE(nm.GetVIPServiceIPMap().has_value());
  EXPECT_FALSE(nm.GetIPVIPServiceMap().has_value());
  EXPECT_EQ(nm.GetMachineStatus(), corvcfg::MachineUnknown);
  EXPECT_EQ(nm.User(), UserID{});
  EXPECT_EQ(nm.SelfName(), "");
  EXPECT_TRUE(nm.SelfKeyExpiry().IsZero());
  EXPECT_TRUE(nm.GetAddresses().empty());
  EXPECT_FALSE(nm.SelfNodeOrZero().Valid());
  EXPECT_EQ(nm.DomainName(), "example.corvnet");
  EXPECT_FALSE(nm.PeerWithStableID("").Valid());
  EXPECT_FALSE(nm.PeerByCorvaneIP(MustParseAddr("100.64.0.1")).Valid());
  EXPECT_FALSE(nm.AnyPeersAdvertiseRoutes());
}

// peer() leaves MachineAuthorized at its default, so the first status check reads unauthorized.
TEST(NetworkMap, SelfNodeFields) {
  Node self = peer(1, {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  self.Name = "me.example.corvnet.";
  self.User = UserID{9};
  self.KeyExpiry = Time::Unix(1800000000, 0);
  NetworkMap nm;
  nm.SelfNode = selfNode(self);

  EXPECT_EQ(nm.VizarAROSuffix(), "example.corvnet");
  EXPECT_EQ(nm.SelfName(), "me.example.corvnet.");
  EXPECT_EQ(nm.User(), UserID{9});
  EXPECT_EQ(nm.SelfKeyExpiry(), Time::Unix(1800000000, 0));
  EXPECT_EQ(std::vector<Prefix>(nm.GetAddresses().begin(), nm.GetAddresses().end()),
            *self.Addresses);
  // Equal shared pointers show that SelfNodeOrZero returns the map's own view and not a fresh one.
  EXPECT_EQ(nm.SelfNodeOrZero().shared(), nm.SelfNode.shared());
  EXPECT_EQ(nm.GetMachineStatus(), corvcfg::MachineUnauthorized);

  // The status changes by assigning a new view, not by editing the view the map already holds.
  self.MachineAuthorized = true;
  nm.SelfNode = selfNode(self);
  EXPECT_EQ(nm.GetMachineStatus(), corvcfg::MachineAuthorized);
}

// HasCap consults AllCaps alone, so a key that is only in the self node's CapMap reads as absent;
// filling AllCaps is the builder's job.
TEST(NetworkMap, HasCapReadsAllCaps) {
  Node self = peer(1, {"100.64.0.1/32"});
  self.CapMap["only-in-capmap"] = {};
  NetworkMap nm;
  nm.SelfNode = selfNode(self);
  nm.AllCaps = {"legacy-cap", "mapped-cap"};
  EXPECT_TRUE(nm.HasCap("legacy-cap"));
  EXPECT_TRUE(nm.HasCap("mapped-cap"));
  EXPECT_FALSE(nm.HasCap("only-in-capmap"));
  EXPECT_FALSE(nm.HasCap(""));
}

// Each string is stored as one raw JSON argument under `attr` in the self node's CapMap, in the
// order given.
NetworkMap withSelfAttr(std::string_view attr, std::vector<std::string> args) {
  Node self = peer(1, {"100.64.0.1/32"});
  auto& list = self.CapMap[std::string(attr)];
  for (auto& a : args) list.emplace_back(std::move(a));
  NetworkMap nm;
  nm.SelfNode = selfNode(self);
  return nm;
}

// Only the first argument is read, and it must decode as a JSON string; escapes decode to UTF-8
// bytes. Numbers, null, malformed JSON and an empty argument list all give "".
TEST(NetworkMap, CorvnetDisplayName) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{R"("Acme Corp")"}, "Acme Corp"},
      {{R"("first")", R"("second")"}, "first"},
      {{R"("\u00e7ay")"}, "\xc3\xa7" "ay"},
      {{}, ""},
      {{"42"}, ""},
      {{"null"}, ""},
      {{"{"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withSelfAttr(NodeAttrCorvnetDisplayName, c.args).CorvnetDisplayName(), c.want)
        << (c.args.empty() ? "no arguments" : c.args[0]);
  }
  // A string argument under any other attribute name is ignored.
  NetworkMap other = withSelfAttr("something-else", {R"("x")"});
  EXPECT_EQ(other.CorvnetDisplayName(), "");
}

// The single argument is a JSON object from service name to a list of addresses; the inverted map
// sends each of those addresses back to its service.
TEST(NetworkMap, VIPServiceMaps) {
  const std::string arg =
      R"({"svc:web":["100.65.0.1","fd7a:115c:a1e0::aa"],"svc:db":["100.65.0.2"]})";
  NetworkMap nm = withSelfAttr(NodeAttrServiceHost, {arg});
  const auto services = nm.GetVIPServiceIPMap();
  ASSERT_TRUE(services.has_value());
  const ServiceIPMappings want = {
      {"svc:db", {MustParseAddr("100.65.0.2")}},
      {"svc:web", {MustParseAddr("100.65.0.1"), MustParseAddr("fd7a:115c:a1e0::aa")}},
  };
  EXPECT_EQ(*services, want);
  const auto byIP = nm.GetIPVIPServiceMap();
  ASSERT_TRUE(byIP.has_value());
  const IPServiceMappings wantByIP = {
      {MustParseAddr("100.65.0.1"), "svc:web"},
      {MustParseAddr("fd7a:115c:a1e0::aa"), "svc:web"},
      {MustParseAddr("100.65.0.2"), "svc:db"},
  };
  EXPECT_EQ(*byIP, wantByIP);

  // Anything but exactly one argument that decodes gives no map at all.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {arg, arg},
      {"null"},
      {R"({"svc:web":["not an address"]})"},
      {R"({"svc:web":"100.65.0.1"})"},
      {"[1,2]"},
  };
  // Both accessors fail together because the inverted map is built from GetVIPServiceIPMap. The
  // bad inputs are a missing or doubled argument, null, an unparsable address, a string where a
  // list belongs, and an array where an object belongs.
  for (const auto& args : bad) {
    NetworkMap b = withSelfAttr(NodeAttrServiceHost, args);
    EXPECT_FALSE(b.GetVIPServiceIPMap().has_value()) << (args.empty() ? "none" : args[0]);
    EXPECT_FALSE(b.GetIPVIPServiceMap().has_value());
  }
  // An empty object is a present, empty map.
  NetworkMap empty = withSelfAttr(NodeAttrServiceHost, {"{}"});
  ASSERT_TRUE(empty.GetIPVIPServiceMap().has_value());
  EXPECT_TRUE(empty.GetIPVIPServiceMap()->empty());
}

// Peers keep the order given; callers pass them in ascending NodeID, the order the header requires
// of Peers.
NetworkMap mapWithPeers(std::vector<Node> peers) {
  NetworkMap nm;
  for (auto& p : peers) nm.Peers.emplace_back(std::move(p));
  return nm;
}

TEST(NetworkMap, PeerLookups) {
  Node a = peer(2, {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  Node b = peer(3, {"100.64.0.3/32"});
  b.StableID = "n2";  // a later peer with the same stable ID: the first one wins
  Node c = peer(4, {"100.64.0.2/32"});  // the same address again: the first one wins
  Node d = peer(5, {"10.1.0.0/16"});
  // A peer with no Addresses at all can still be found by stable ID ("n6") and is simply skipped
  // by the address lookup.
  Node noAddrs = peer(6, {});
  noAddrs.Addresses.reset();
  const NetworkMap nm = mapWithPeers({a, b, c, d, noAddrs});

  // An invalid view becomes a zero NodeID, so a failed lookup compares unequal to every real ID.
  auto idOf = [](const NodeView& v) { return v.Valid() ? v->ID : NodeID{}; };
  EXPECT_EQ(idOf(nm.PeerWithStableID("n2")), NodeID{2});
  EXPECT_EQ(idOf(nm.PeerWithStableID("n4")), NodeID{4});
  EXPECT_EQ(idOf(nm.PeerWithStableID("n6")), NodeID{6});
  // "n3" finds nothing because b's stable ID was overwritten with "n2".
  EXPECT_FALSE(nm.PeerWithStableID("n3").Valid());
  EXPECT_FALSE(nm.PeerWithStableID("").Valid());

  EXPECT_EQ(idOf(nm.PeerByCorvaneIP(MustParseAddr("100.64.0.2"))), NodeID{2});
  EXPECT_EQ(idOf(nm.PeerByCorvaneIP(MustParseAddr("fd7a:115c:a1e0::2"))), NodeID{2});
  EXPECT_EQ(idOf(nm.PeerByCorvaneIP(MustParseAddr("100.64.0.3"))), NodeID{3});
  // A node's address is the address of each of its Addresses, whatever the prefix length.
  EXPECT_EQ(idOf(nm.PeerByCorvaneIP(MustParseAddr("10.1.0.0"))), NodeID{5});
  EXPECT_FALSE(nm.PeerByCorvaneIP(MustParseAddr("10.1.0.1")).Valid());
  EXPECT_FALSE(nm.PeerByCorvaneIP(MustParseAddr("100.64.0.9")).Valid());
  EXPECT_FALSE(nm.PeerByCorvaneIP(Addr()).Valid());
  // The view handed back is the map's own.
  EXPECT_EQ(nm.PeerWithStableID("n4").shared(), nm.Peers[2].shared());
}

TEST(NetworkMap, CopyIndexesItsOwnPeers) {
  NetworkMap nm = mapWithPeers({peer(2, {"100.64.0.2/32"}), peer(3, {"100.64.0.3/32"})});
  ASSERT_TRUE(nm.PeerWithStableID("n3").Valid());  // builds the original's tables

  NetworkMap copy = nm;
  copy.Peers.erase(copy.Peers.begin() + 1);
  copy.Peers.emplace_back(peer(7, {"100.64.0.7/32"}));
  EXPECT_FALSE(copy.PeerWithStableID("n3").Valid());
  EXPECT_TRUE(copy.PeerByCorvaneIP(MustParseAddr("100.64.0.7")).Valid());
  // The original still answers from its own peers.
  EXPECT_TRUE(nm.PeerByCorvaneIP(MustParseAddr("100.64.0.3")).Valid());
  EXPECT_FALSE(nm.PeerWithStableID("n7").Valid());

  // The empty map builds tables before the assignment; the assignment must drop them, or it would
  // keep answering from an empty peer list of another size.
  NetworkMap assigned;
  ASSERT_FALSE(assigned.PeerWithStableID("n2").Valid());
  assigned = nm;
  EXPECT_TRUE(assigned.PeerWithStableID("n2").Valid());
}

// Many threads meet an unqueried shared map at once: the tables are built once, and every
// thread gets the right answers (a data race here shows under ThreadSanitizer).
TEST(NetworkMap, ConcurrentFirstLookups) {
  std::vector<Node> peers;
  for (int i = 1; i <= 500; ++i) {
    peers.push_back(peer(i, {"100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                             "/32"}));
  }
  auto nm = std::make_shared<const NetworkMap>(mapWithPeers(std::move(peers)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Thread t checks IDs t+1, t+5, t+9, and so on; together the four threads cover every peer once,
  // and all of them start against tables not yet built.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([nm, t, &wrong] {
      for (int i = 1 + t; i <= 500; i += 4) {
        const std::string ip = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        const NodeView byIP = nm->PeerByCorvaneIP(MustParseAddr(ip));
        const NodeView byID = nm->PeerWithStableID("n" + std::to_string(i));
        // A miss, a wrong ID, or two lookups that return different views of the same peer each
        // count as one wrong answer.
        if (!byIP.Valid() || byIP->ID != NodeID{i} || byID.shared() != byIP.shared()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Only PrimaryRoutes counts: a subnet that appears just in AllowedIPs does not make the peer a
// router.
TEST(NetworkMap, AnyPeersAdvertiseRoutes) {
  Node a = peer(2, {"100.64.0.2/32"});
  Node b = peer(3, {"100.64.0.3/32"});
  b.AllowedIPs->push_back(MustParsePrefix("10.0.0.0/8"));  // routed, but not primary
  EXPECT_FALSE(mapWithPeers({a, b}).AnyPeersAdvertiseRoutes());
  b.PrimaryRoutes = {MustParsePrefix("10.0.0.0/8")};
  EXPECT_TRUE(mapWithPeers({a, b}).AnyPeersAdvertiseRoutes());
}

// ---- diagnostic text

NetworkMap headerMap(bool authorized, int64_t user, std::string login, bool hasProfile) {
  // Self node with two addresses and the node key filled with 0x11; when asked, a profile holding
  // `login` is added for the self user.
  Node self = peer(1, {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  self.MachineAuthorized = authorized;
  self.User = UserID{user};
  NetworkMap nm;
  nm.SelfNode = selfNode(self);
  nm.NodeKey = nodeKey(0x11);
  if (hasProfile) {
    corvcfg::UserProfile up;
    up.ID = UserID{user};
    up.LoginName = std::move(login);
    nm.UserProfiles[UserID{user}] = corvcfg::UserProfileView(up);
  }
  return nm;
}

// With a profile the login is shown. With no profile, or with a profile whose login is empty, the
// user shows as "userid:<n>"; user 0 shows "?". An empty map prints an empty key field,
// machine-unknown and "[]".
TEST(NetworkMap, HeaderLine) {
  // The self addresses, in brackets, end the header line together with its newline.
  const std::string addrs = " [100.64.0.1/32 fd7a:115c:a1e0::1/128]\n";
  struct Case {
    NetworkMap nm;
    std::string want;
  } cases[] = {
      {headerMap(true, 5, "alice@example.com", true),
       "netmap: self: [ERERE] auth=machine-authorized u=alice@example.com" + addrs},
      {headerMap(false, 5, "", false), "netmap: self: [ERERE] auth=machine-unauthorized u=userid:5" + addrs},
      {headerMap(false, 5, "", true), "netmap: self: [ERERE] auth=machine-unauthorized u=userid:5" + addrs},
      {headerMap(false, 0, "", false), "netmap: self: [ERERE] auth=machine-unauthorized u=?" + addrs},
      {NetworkMap{}, "netmap: self:  auth=machine-unknown u=? []\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.nm.VeryConcise(), c.want);
    EXPECT_EQ(c.nm.Concise(), c.want);  // no peers
  }
}

// Sets every field the peer line prints: disco key, home DERP region, an extra allowed route and
// two endpoints.
Node fullPeer(int64_t id) {
  Node n = peer(id, {"100.64.0." + std::to_string(id) + "/32"});
  n.AllowedIPs->push_back(MustParsePrefix("10.0.0.0/8"));
  std::array<uint8_t, 32> raw;
  raw.fill(0xab);
  n.DiscoKey = key::DiscoPublicFromRaw32(raw);
  n.HomeDERP = 2;
  n.Endpoints = {MustParseAddrPort("192.0.2.1:41641"), MustParseAddrPort("[2001:db8::1]:41641")};
  return n;
}

// The bare peer lacks addresses, allowed IPs, a disco key and endpoints; each missing part prints
// as "-", and its unset home region prints as D0.
TEST(NetworkMap, ConciseHasOneLinePerPeer) {
  NetworkMap nm = headerMap(true, 5, "alice@example.com", true);
  Node bare = peer(3, {});
  bare.AllowedIPs.reset();
  nm.Peers = {NodeView(fullPeer(2)), NodeView(bare)};
  EXPECT_EQ(nm.Concise(),
            nm.VeryConcise() +
                " [AgICA] d:abababababababab D2 100.64.0.2/32 10.0.0.0/8 : 192.0.2.1:41641 "
                "[2001:db8::1]:41641\n"
                " [AwMDA] - D0 - : -\n");
  EXPECT_EQ(nm.String(), nm.Concise());
}

TEST(NetworkMap, ConciseDiffFrom) {
  NetworkMap before = headerMap(true, 5, "alice@example.com", true);
  NetworkMap after = before;
  // A copy with nothing changed diffs to the empty string.
  EXPECT_EQ(after.ConciseDiffFrom(before), "");

  NodeView p2(fullPeer(2)), p3(fullPeer(3)), p5(fullPeer(5)), p9(fullPeer(9));
  // p3moved starts from p3's record and changes only its endpoints, so its printed line differs
  // from p3's.
  Node p3moved = *p3;
  p3moved.Endpoints = {MustParseAddrPort("198.51.100.7:1234")};
  Node p5online = *p5;  // Online and LastSeen are not on the line: no diff
  p5online.Online = true;
  p5online.LastSeen = Time::Unix(1800000000, 0);
  Node p7 = fullPeer(7);

  // The before map holds peers 2, 3, 5 and 9; the after map holds 3 (moved), 5 (only online and
  // last-seen changed) and 7.
  before.Peers = {p2, p3, p5, p9};
  after.Peers = {NodeView(p3moved), NodeView(p5online), NodeView(p7)};

  // The expected line comes from rendering a one-peer map, dropping everything up to the end of
  // its header line, and putting the sign in front.
  auto line = [](char mark, const NodeView& v) {
    NetworkMap one;
    one.Peers = {v};
    std::string s = one.Concise();
    return std::string(1, mark) + s.substr(s.find('\n') + 1);
  };
  // Peers merge in NodeID order: 2 removed, 3 old then new, 5 omitted because its line is
  // unchanged, 7 added, 9 removed. A changed peer shows "-" before "+".
  EXPECT_EQ(after.ConciseDiffFrom(before), line('-', p2) + line('-', p3) +
                                               line('+', NodeView(p3moved)) +
                                               line('+', NodeView(p7)) + line('-', p9));
  // The other way round, the signs swap.
  EXPECT_EQ(before.ConciseDiffFrom(after), line('+', p2) + line('-', NodeView(p3moved)) +
                                               line('+', p3) + line('-', NodeView(p7)) +
                                               line('+', p9));

  // A changed header is shown as the old and the new header.
  NetworkMap deauthorized = headerMap(false, 5, "alice@example.com", true);
  // The peers are the same as in after, so only the header line differs.
  deauthorized.Peers = after.Peers;
  EXPECT_EQ(deauthorized.ConciseDiffFrom(after),
            "-" + after.VeryConcise() + "+" + deauthorized.VeryConcise());
}

}  // namespace
}  // namespace nyx::netmap
