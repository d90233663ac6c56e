/*
 * Checks node mutations from their parts up: each kind's Apply, Equal and String on one peer
 * record, then NodeMutationsFromPatch on single PeerChange values, then MutationsFromMapResponse
 * on decoded wire JSON and on built responses. Small builders make each mutation kind from plain
 * numbers and strings, for inputs and expected values alike. sameMutations compares two optional
 * lists kind by kind and value by value, and prints both through show when they differ. Expected
 * lists are written in the exact order the functions must return, so ordering rules are checked by
 * the same comparison as values.
 */
#include "types/netmap/node_mutation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace nyx::netmap {
namespace {

using corvcfg::MapResponse;
using corvcfg::Node;
using corvcfg::NodeID;
using corvcfg::PeerChange;

// Two distinct fixed times; fromJSON passes kT2 as `now` by default, so kT2 is also the time
// PeerSeenChange entries become unless a test passes another.
const Time kT1 = Time::Unix(1800000000, 500);
const Time kT2 = Time::Unix(1800000100, 0);

NodeMutationPtr derp(int64_t id, int32_t region) {
  return std::make_shared<NodeMutationDERPHome>(NodeID{id}, region);
}
// Parses each text into an AddrPort; an empty list gives a mutation that clears Endpoints rather
// than leaving them alone.
NodeMutationPtr eps(int64_t id, std::vector<std::string> list) {
  std::vector<AddrPort> v;
  for (const auto& s : list) v.push_back(MustParseAddrPort(s));
  return std::make_shared<NodeMutationEndpoints>(NodeID{id}, std::move(v));
}
NodeMutationPtr online(int64_t id, bool on) {
  return std::make_shared<NodeMutationOnline>(NodeID{id}, on);
}
NodeMutationPtr seen(int64_t id, Time t) {
  return std::make_shared<NodeMutationLastSeen>(NodeID{id}, t);
}

// Renders an optional list for failure messages: nullopt prints as "not expressible", and the
// separator is added only once something follows the opening bracket, so two mutations print as
// "[a, b]".
std::string show(const std::optional<NodeMutations>& ms) {
  if (!ms) return "not expressible";
  std::string s = "[";
  for (const auto& m : *ms) s += (s.size() > 1 ? ", " : "") + m->String();
  return s + "]";
}

// Same kinds and values in the same order.
::testing::AssertionResult sameMutations(const std::optional<NodeMutations>& got,
                                         const std::optional<NodeMutations>& want) {
  // Presence must match first; only when both hold lists are the sizes compared, then each pair
  // with Equal, stopping at the first mismatch.
  bool same = got.has_value() == want.has_value();
  if (same && got) {
    same = got->size() == want->size();
    for (size_t i = 0; same && i < got->size(); ++i) same = (*got)[i]->Equal(*(*want)[i]);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << show(got) << "\nwant " << show(want);
}

// Every field a mutation can touch starts at a non-default value, so an Apply that also changed a
// neighbouring field would make the whole-node comparison fail.
Node baseNode() {
  Node n;
  n.ID = NodeID{4};
  n.StableID = "n4";
  n.Name = "p4.example.corvnet.";
  n.HomeDERP = 1;
  n.LegacyDERPString = "127.3.3.40:1";
  n.Endpoints = {MustParseAddrPort("192.0.2.1:1")};
  n.Online = false;
  n.LastSeen = kT1;
  return n;
}

TEST(NodeMutation, ApplyChangesOnlyItsField) {
  struct Case {
    NodeMutationPtr m;
    std::function<void(Node&)> want;
  } cases[] = {
      {derp(4, 7), [](Node& n) { n.HomeDERP = 7; }},
      {eps(4, {"198.51.100.1:2", "[2001:db8::1]:3"}),
       [](Node& n) {
         n.Endpoints = {MustParseAddrPort("198.51.100.1:2"), MustParseAddrPort("[2001:db8::1]:3")};
       }},
      {eps(4, {}), [](Node& n) { n.Endpoints.clear(); }},
      {online(4, true), [](Node& n) { n.Online = true; }},
      {seen(4, kT2), [](Node& n) { n.LastSeen = kT2; }},
  };
  // Each case applies the mutation to one fresh copy of baseNode and the expected edit to another,
  // then compares whole nodes.
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->NodeIDBeingMutated(), NodeID{4});
    Node got = baseNode();
    c.m->Apply(got);
    Node want = baseNode();
    c.want(want);
    EXPECT_EQ(got, want) << c.m->String();
  }
  // Online and LastSeen become present on a node where they were absent.
  Node bare;
  // A default Node has Online and LastSeen absent; applying makes them present, and false still
  // counts as a present value.
  online(4, false)->Apply(bare);
  seen(4, kT2)->Apply(bare);
  EXPECT_EQ(bare.Online, std::optional<bool>(false));
  EXPECT_EQ(bare.LastSeen, std::optional<Time>(kT2));
}

TEST(NodeMutation, EqualComparesKindAndValues) {
  EXPECT_TRUE(online(3, true)->Equal(*online(3, true)));
  EXPECT_FALSE(online(3, true)->Equal(*online(3, false)));
  // Same kind and value but a different NodeID is not equal.
  EXPECT_FALSE(online(3, true)->Equal(*online(4, true)));
  // Different kinds are never equal, even for the same node.
  EXPECT_FALSE(derp(3, 1)->Equal(*online(3, true)));
  EXPECT_FALSE(eps(3, {})->Equal(*eps(3, {"192.0.2.1:1"})));
  EXPECT_EQ(online(3, true)->String(), "nodeid:3 online=true");
  EXPECT_EQ(derp(3, 9)->String(), "nodeid:3 derp=9");
}

// A PeerChange carrying only its NodeID, which alone yields an empty but present list.
PeerChange change(int64_t id) {
  PeerChange pc;
  pc.NodeID = NodeID{id};
  return pc;
}

TEST(NodeMutationsFromPatch, Fields) {
  struct Case {
    const char* name;
    std::function<void(PeerChange&)> set;
    std::optional<NodeMutations> want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](PeerChange&) {}, NodeMutations{}},
      {"every expressible field, in field order",
       [](PeerChange& pc) {
         // Set in reverse field order, so the expected list shows that output follows field order,
         // not assignment order.
         pc.LastSeen = kT2;
         pc.Online = true;
         pc.Endpoints = {MustParseAddrPort("192.0.2.9:9")};
         pc.DERPRegion = 3;
       },
       NodeMutations{derp(5, 3), eps(5, {"192.0.2.9:9"}), online(5, true), seen(5, kT2)}},
      {"present empty endpoints", [](PeerChange& pc) { pc.Endpoints.emplace(); },
       NodeMutations{eps(5, {})}},
      {"online false is a value", [](PeerChange& pc) { pc.Online = false; },
       NodeMutations{online(5, false)}},
      {"node ID 0", [](PeerChange& pc) { pc.NodeID = NodeID{}; }, std::nullopt},
      {"capability version", [](PeerChange& pc) { pc.Cap = 131; }, std::nullopt},
      {"attributes, even empty", [](PeerChange& pc) { pc.CapMap.emplace(); }, std::nullopt},
      {"node key", [](PeerChange& pc) { pc.Key.emplace(); }, std::nullopt},
      {"key signature, even empty", [](PeerChange& pc) { pc.KeySignature.emplace(); },
       std::nullopt},
      {"disco key", [](PeerChange& pc) { pc.DiscoKey.emplace(); }, std::nullopt},
      {"key expiry", [](PeerChange& pc) { pc.KeyExpiry = kT2; }, std::nullopt},
      {"key with expressible fields",
       [](PeerChange& pc) {
         // One inexpressible field makes the whole change nullopt, even though DERPRegion alone
         // would be expressible.
         pc.DERPRegion = 3;
         pc.Key.emplace();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    PeerChange pc = change(5);
    c.set(pc);
    EXPECT_TRUE(sameMutations(NodeMutationsFromPatch(pc), c.want)) << c.name;
  }
}

// A decode error is recorded as a test failure, but the partly decoded response is still converted
// so the case reports both.
std::optional<NodeMutations> fromJSON(std::string_view json, Time now = kT2) {
  MapResponse r;
  Error err = JsonDecode(json, r);
  if (err) ADD_FAILURE() << err.Text();
  return MutationsFromMapResponse(r, now);
}

TEST(MutationsFromMapResponse, FromTheWire) {
  struct Case {
    std::string json;
    std::optional<NodeMutations> want;
  } cases[] = {
      {R"({})", NodeMutations{}},
      {R"({"OnlineChange":{"7":true,"3":false}})", NodeMutations{online(3, false), online(7, true)}},
      {R"({"PeerSeenChange":{"4":true,"2":false,"1":true}})", NodeMutations{seen(1, kT2), seen(4, kT2)}},
      {R"({"PeersChangedPatch":[{"NodeID":2,"Endpoints":[]}]})", NodeMutations{eps(2, {})}},
      {R"({"PeersChangedPatch":[{"NodeID":2,"DERPRegion":4},{"NodeID":3,"Key":"nodekey:)" +
           std::string(64, '1') + R"("}]})",
       std::nullopt},
      {R"({"PeersChangedPatch":[{"NodeID":0,"Online":true}]})", std::nullopt},
      // Messages that change nothing else in the map stay expressible.
      {R"({"KeepAlive":true,"Seq":4,"MapSessionHandle":"h","PopBrowserURL":"https://x",)"
       R"("ControlTime":"2026-12-16T10:00:00Z","PingRequest":{"URL":"https://p"},"OnlineChange":{"2":true}})",
       NodeMutations{online(2, true)}},
      {R"({"Health":[],"OnlineChange":{"2":true}})", std::nullopt},
      {R"({"PacketFilter":[]})", std::nullopt},
      {R"({"CollectServices":null})", std::nullopt},
      {R"({"DefaultAutoUpdate":false})", std::nullopt},
  };
  // In these cases OnlineChange comes back sorted by NodeID whatever the key order; a false
  // PeerSeenChange entry gives nothing, so {4:true,2:false,1:true} yields kT2 for nodes 1 and 4
  // only; one patch with a Key makes the whole response nullopt; Health [] and CollectServices
  // null count as present fields.
  for (const auto& c : cases) {
    EXPECT_TRUE(sameMutations(fromJSON(c.json), c.want)) << c.json;
  }
}

TEST(MutationsFromMapResponse, AnyOtherFieldIsNotExpressible) {
  using Set = std::function<void(MapResponse&)>;
  const std::vector<std::pair<const char*, Set>> cases = {
      {"Node", [](MapResponse& r) { r.Node.emplace(); }},
      {"DERPMap", [](MapResponse& r) { r.DERPMap.emplace(); }},
      {"DNSConfig", [](MapResponse& r) { r.DNSConfig.emplace(); }},
      {"Domain", [](MapResponse& r) { r.Domain = "example.corvnet"; }},
      {"CollectServices", [](MapResponse& r) { r.CollectServices = opt::Bool::False(); }},
      {"PacketFilter", [](MapResponse& r) { r.PacketFilter.emplace(); }},
      {"PacketFilters", [](MapResponse& r) { r.PacketFilters["base"] = std::nullopt; }},
      {"UserProfiles", [](MapResponse& r) { r.UserProfiles.emplace().emplace_back(); }},
      {"Health", [](MapResponse& r) { r.Health.emplace(); }},
      {"DisplayMessages", [](MapResponse& r) { r.DisplayMessages["*"] = std::nullopt; }},
      {"SSHPolicy", [](MapResponse& r) { r.SSHPolicy.emplace(); }},
      {"TKAInfo", [](MapResponse& r) { r.TKAInfo.emplace(); }},
      {"DomainDataPlaneAuditLogID", [](MapResponse& r) { r.DomainDataPlaneAuditLogID = "x"; }},
      {"Debug", [](MapResponse& r) { r.Debug.emplace(); }},
      {"ControlDialPlan", [](MapResponse& r) { r.ControlDialPlan.emplace(); }},
      {"ClientVersion", [](MapResponse& r) { r.ClientVersion.emplace(); }},
      {"Peers", [](MapResponse& r) { r.Peers.emplace().emplace_back(); }},
      {"PeersChanged", [](MapResponse& r) { r.PeersChanged.emplace().emplace_back(); }},
      {"PeersRemoved", [](MapResponse& r) { r.PeersRemoved.emplace().push_back(NodeID{3}); }},
      {"DefaultAutoUpdate",
       [](MapResponse& r) { r.DeprecatedDefaultAutoUpdate = opt::Bool::True(); }},
  };
  for (const auto& [name, set] : cases) {
    MapResponse r;
    // Every case starts from an otherwise expressible response, so the field the case sets is the
    // only reason for nullopt.
    r.OnlineChange[NodeID{2}] = true;
    set(r);
    EXPECT_FALSE(MutationsFromMapResponse(r, kT2).has_value()) << name;
  }
}

TEST(MutationsFromMapResponse, PresentEmptyListsAreNotExpressible) {
  // A present but empty list still blocks mutations for these fields.
  for (const char* json : {R"({"PeersChanged":[]})", R"({"Peers":[]})", R"({"PeersRemoved":[]})",
                           R"({"UserProfiles":[]})", R"({"Health":[]})"}) {
    EXPECT_FALSE(fromJSON(json).has_value()) << json;
  }
  // An empty PeersChangedPatch, by contrast, is accepted as a present but empty list.
  EXPECT_TRUE(fromJSON(R"({"PeersChangedPatch":[]})").has_value());
}

// All mutations sorted by node, each node's own in the order they were made: its patches in
// field order, then its online change, then its last-seen change.
TEST(MutationsFromMapResponse, StableSortByNode) {
  // Expected for node 5: derp then online(false) from its first patch, then eps from its second
  // patch since patches keep arrival order, then the OnlineChange and PeerSeenChange entries; node
  // 9 appears only through PeerSeenChange.
  MapResponse r;
  PeerChange p5 = change(5);
  p5.DERPRegion = 2;
  p5.Online = false;
  PeerChange p2 = change(2);
  p2.LastSeen = kT1;
  PeerChange p5again = change(5);
  p5again.Endpoints.emplace();
  r.PeersChangedPatch = {p5, p2, p5again};
  r.OnlineChange = {{NodeID{5}, true}, {NodeID{1}, true}};
  r.PeerSeenChange = {{NodeID{5}, true}, {NodeID{9}, true}};
  EXPECT_TRUE(sameMutations(
      MutationsFromMapResponse(r, kT2),
      NodeMutations{online(1, true), seen(2, kT1), derp(5, 2), online(5, false), eps(5, {}),
                    online(5, true), seen(5, kT2), seen(9, kT2)}));

  // Enough mutations that an unstable sort would reorder a node's own.
  MapResponse many;
  // (i*7)%5+1 cycles through nodes 1, 3, 5, 2, 4, so each node gets 12 patches and its regions
  // rise, e.g. node 1 gets 1, 6, 11 and so on.
  for (int i = 0; i < 60; ++i) {
    PeerChange pc = change((i * 7) % 5 + 1);
    pc.DERPRegion = i + 1;  // the order the patch came in
    many.PeersChangedPatch.push_back(pc);
  }
  const auto got = MutationsFromMapResponse(many, kT2);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 60u);
  // Neighbours must have a rising NodeID, or the same node with a rising region, which a stable
  // sort keeps.
  for (size_t i = 1; i < got->size(); ++i) {
    // The reference cast holds because every patch set only DERPRegion, so each mutation is a
    // home-region one.
    const auto& a = dynamic_cast<const NodeMutationDERPHome&>(*(*got)[i - 1]);
    const auto& b = dynamic_cast<const NodeMutationDERPHome&>(*(*got)[i]);
    ASSERT_TRUE(a.NodeID < b.NodeID || (a.NodeID == b.NodeID && a.DERPRegion < b.DERPRegion))
        << a.String() << " before " << b.String();
  }
}

TEST(MutationsFromMapResponse, ZeroTimeMeansNow) {
  MapResponse r;
  r.PeerSeenChange[NodeID{3}] = true;
  // Bracketing the call with the wall clock shows a zero `now` is replaced by the current time
  // rather than kept as zero.
  const Time before = RealClock().WallNow();
  const auto got = MutationsFromMapResponse(r, Time{});
  const Time after = RealClock().WallNow();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto* m = dynamic_cast<const NodeMutationLastSeen*>((*got)[0].get());
  ASSERT_NE(m, nullptr);
  // The accepted range is before..after, both ends included.
  EXPECT_FALSE(m->LastSeen.Before(before));
  EXPECT_FALSE(m->LastSeen.After(after));
}

}  // namespace
}  // namespace nyx::netmap
