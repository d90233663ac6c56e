/*
 * Tests Node's JSON form, its display names and host-name cleaning, HasCap, Equal and Clone, and
 * decoding into a NodeView. The full-node tests decode kFullNode and expect JsonEncode to give the
 * same text back, which fixes field order and the omit rules.
 */
#include "corvcfg/node.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace nyx::corvcfg {
namespace {

// Three different key texts, so the node, machine and disco keys in kFullNode can be told apart.
const std::string kHex1(64, '1');
const std::string kHex2(64, '2');
const std::string kHex3(64, '3');

// A default Node writes only ID, StableID, Name, User, Key and Addresses, the last as null since
// it is absent.
TEST(Node, MinimalWritesOnlyTheAlwaysKeys) {
  Node n;
  EXPECT_EQ(*JsonEncode(n),
            R"({"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:)" + std::string(64, '0') +
                R"(","Addresses":null})");
  n.Addresses.emplace();
  // AllowedIPs is left out when zero, but an engaged empty optional is not zero and is written as
  // [].
  n.AllowedIPs.emplace();  // present and empty is not zero
  EXPECT_NE(JsonEncode(n)->find(R"("Addresses":[],"AllowedIPs":[])"), std::string::npos);
}

// Every field set, in the form the server writes.
const std::string kFullNode =
    R"({"ID":12,"StableID":"nStable","Name":"a.example.corvnet.","User":3,"Sharer":4,)"
    R"("Key":"nodekey:)" + kHex1 + R"(","KeyExpiry":"2027-01-02T03:04:05.5Z","KeySignature":"AQID",)"
    R"("Machine":"mkey:)" + kHex2 + R"(","DiscoKey":"discokey:)" + kHex3 + R"(",)"
    R"("Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"AllowedIPs":["100.64.0.1/32","10.0.0.0/8"],)"
    R"("Endpoints":["1.2.3.4:41641","[2001:db8::1]:41641"],"DERP":"127.3.3.40:2","HomeDERP":2,)"
    R"("Hostinfo":{"OS":"linux","Hostname":"a"},"Created":"2026-01-01T00:00:00Z","Cap":131,)"
    R"("Tags":["tag:x"],"PrimaryRoutes":["10.0.0.0/8"],"LastSeen":"2026-12-16T10:00:00Z",)"
    R"("Online":false,"MachineAuthorized":true,"Capabilities":["https://x/cap/a"],)"
    R"("CapMap":{"example-cap":[],"https://x/cap/b":[{"k":[1,2]},"s"]},"UnsignedPeerAPIOnly":true,)"
    R"("ComputedName":"a","ComputedNameWithHost":"a","DataPlaneAuditLogID":"log","Expired":true,)"
    R"("SelfNodeV4MasqAddrForThisPeer":"100.100.1.1","SelfNodeV6MasqAddrForThisPeer":"fd00::1",)"
    R"("IsWireGuardOnly":true,"IsJailed":true,)"
    R"("ExitNodeDNSResolvers":[{"Addr":"https://dns.example/q","BootstrapResolution":["1.1.1.1"]}]})";

TEST(Node, FullRoundTrip) {
  Node n;
  Error err = JsonDecode(kFullNode, n);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n.ID, NodeID{12});
  EXPECT_EQ(n.Sharer, UserID{4});
  EXPECT_EQ(n.Key.String(), "nodekey:" + kHex1);
  // The ".5" second fraction becomes 500000000 nanoseconds.
  EXPECT_EQ(n.KeyExpiry.Nanosecond(), 500000000);
  EXPECT_EQ(n.KeySignature, (MarshaledSignature{1, 2, 3}));
  ASSERT_TRUE(n.Addresses.has_value());
  EXPECT_EQ((*n.Addresses)[1], MustParsePrefix("fd7a:115c:a1e0::1/128"));
  EXPECT_EQ(n.Endpoints[1], MustParseAddrPort("[2001:db8::1]:41641"));
  // The JSON key "DERP" is read into LegacyDERPString.
  EXPECT_EQ(n.LegacyDERPString, "127.3.3.40:2");
  ASSERT_TRUE(n.Hostinfo.Valid());
  EXPECT_EQ(n.Hostinfo->Hostname, "a");
  ASSERT_TRUE(n.Online.has_value());
  EXPECT_FALSE(*n.Online);
  // CapMap values are kept as raw JSON, so str() gives back their text.
  EXPECT_EQ(n.CapMap.at("https://x/cap/b")[0].str(), R"({"k":[1,2]})");
  EXPECT_EQ(*n.SelfNodeV4MasqAddrForThisPeer, MustParseAddr("100.100.1.1"));
  EXPECT_EQ(*JsonEncode(n), kFullNode);
}

// Each input breaks one rule, from a wrong JSON type or key prefix to unpadded base64 or cut-off
// text, and each must fail.
TEST(Node, DecodeErrors) {
  const char* bad[] = {
      R"({"ID":"12"})",                         // wrong JSON type
      R"({"Key":"mkey:)" "00"  R"("})",          // wrong key prefix
      R"({"Addresses":["100.64.0.1"]})",         // not a prefix
      R"({"Endpoints":["1.2.3.4"]})",            // no port
      R"({"KeyExpiry":"yesterday"})",            // not RFC 3339
      R"({"KeySignature":"AQI"})",               // unpadded base64
      R"({"Online":1})",
      R"({"Hostinfo":[]})",
      R"({"CapMap":{"a":{}}})",
      R"({"ID":1,)",
  };
  for (const char* json : bad) {
    Node n;
    EXPECT_TRUE(JsonDecode(json, n)) << json;
  }
}

TEST(Node, InitDisplayNames) {
  struct Case {
    std::string name, suffix;
    std::optional<std::string> hostname;  // absent: no Hostinfo
    std::string want, wantWithHost, wantHost;
  };
  // In order: a host name equal but for case is dropped; a different one is added in parentheses;
  // a suffix without its trailing dot still matches and the host name is cleaned; a name outside
  // the suffix only loses its trailing dot; an empty name takes the host name; a name equal to the
  // suffix, or ending in it off a label boundary, is kept whole.
  const Case cases[] = {
      {"host.example.corvnet.", "example.corvnet.", "HOST", "host", "host", ""},
      {"host.example.corvnet.", "example.corvnet.", "laptop", "host", "host (laptop)", "laptop"},
      {"host.example.corvnet.", "example.corvnet", "My_Laptop.local", "host",
       "host (my-laptop)", "my-laptop"},
      {"host.other.net.", "example.corvnet.", std::nullopt, "host.other.net",
       "host.other.net", ""},
      {"", "example.corvnet.", "laptop", "laptop", "laptop", ""},
      {"example.corvnet.", "example.corvnet.", std::nullopt, "example.corvnet",
       "example.corvnet", ""},
      {"xhost.example.corvnet.", "host.example.corvnet.", std::nullopt,
       "xhost.example.corvnet", "xhost.example.corvnet", ""},
  };
  for (const Case& c : cases) {
    Node n;
    n.Name = c.name;
    if (c.hostname) {
      Hostinfo hi;
      hi.Hostname = *c.hostname;
      n.Hostinfo = HostinfoView(hi);
    }
    n.InitDisplayNames(c.suffix);
    EXPECT_EQ(n.ComputedName, c.want) << c.name;
    EXPECT_EQ(n.ComputedNameWithHost, c.wantWithHost) << c.name;
    EXPECT_EQ(n.computedHostIfDifferent, c.wantHost) << c.name;
    // DisplayName(true) is the form with the host.
    EXPECT_EQ(n.DisplayName(true), c.wantWithHost);
  }
  // With neither a name nor a host name, the node key's text.
  Node n;
  n.InitDisplayNames("example.corvnet.");
  EXPECT_EQ(n.ComputedName, "nodekey:" + std::string(64, '0'));
}

TEST(Node, SanitizeHostname) {
  // Upper case lowered, separators turned to '-' after the ends are trimmed, a .localdomain suffix
  // removed, non-ASCII bytes dropped, length cut to 63, and dots alone giving an empty result.
  const std::pair<std::string, std::string> cases[] = {
      {"HOST", "host"},           {"--a b_c.d--", "a-b-c-d"},     {"box.localdomain", "box"},
      {"caf\xc3\xa9", "caf"},     {std::string(70, 'a'), std::string(63, 'a')},
      {"...", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeHostname(in), want) << in;
}

TEST(Node, HasCapUsesOnlyCapMap) {
  Node n;
  n.Capabilities = {"legacy"};
  // operator[] inserts an empty entry, which is enough for HasCap.
  n.CapMap["example-cap"];
  EXPECT_TRUE(n.HasCap("example-cap"));
  EXPECT_FALSE(n.HasCap("legacy"));
  NodeView v(n);
  EXPECT_TRUE(v.HasCap("example-cap"));
}

TEST(Node, EqualAndClone) {
  Node a;
  ASSERT_FALSE(JsonDecode(kFullNode, a));
  Node b = a.Clone();
  EXPECT_TRUE(a.Equal(b));
  // The unserialised host-name field is not compared.
  b.computedHostIfDifferent = "other";
  EXPECT_TRUE(a.Equal(b));

  // Each serialised field takes part; the clone shares nothing that can change.
  b = a.Clone();
  // The clone owns its list, so a's keeps two entries when b's grows.
  b.Addresses->push_back(MustParsePrefix("100.64.0.9/32"));
  EXPECT_EQ(a.Addresses->size(), 2u);
  EXPECT_FALSE(a.Equal(b));
  b = a.Clone();
  b.CapMap["new"];
  EXPECT_FALSE(a.Equal(b));
  b = a.Clone();
  b.Online.reset();
  EXPECT_FALSE(a.Equal(b));
  b = a.Clone();
  // Hostinfo is changed by copying the record out with AsStruct and wrapping it in a new view; a's
  // record keeps its old OS.
  Hostinfo hi = b.Hostinfo.AsStruct();
  hi.OS = "windows";
  b.Hostinfo = HostinfoView(hi);
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.Hostinfo->OS, "linux");
  b = a.Clone();
  b.ExitNodeDNSResolvers[0].UseWithExitNode = true;
  EXPECT_FALSE(a.Equal(b));

  // Empty views equal each other and not a filled one, and views of two equal records compare
  // equal.
  NodeView none;
  EXPECT_TRUE(none.Equal(NodeView()));
  EXPECT_FALSE(none.Equal(NodeView(a)));
  EXPECT_TRUE(NodeView(a).Equal(NodeView(a.Clone())));
}

TEST(NodeView, ReadsIntoAFreshRecord) {
  NodeView v;
  // Decoding fills an empty view; decoding again into the filled view fails.
  ASSERT_FALSE(JsonDecode(kFullNode, v));
  EXPECT_EQ(v->StableID, "nStable");
  EXPECT_EQ(*JsonEncode(v), kFullNode);
  EXPECT_EQ(JsonDecode(kFullNode, v).Text(), "already initialized");
}

}  // namespace
}  // namespace nyx::corvcfg
