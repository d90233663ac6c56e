/*
 * Tests NetInfo's port-map summary, text form and near-equality. It also tests Hostinfo's JSON
 * encoding, deep copy and equality, HostinfoView's shared records, and PackedString's behaviour as
 * text. Each test builds records by hand and compares the result with literal expected strings or
 * with a second record, so a change to any output format must update these literals.
 */
#include "corvcfg/hostinfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fmt.h"
#include "base/json.h"

namespace nyx::corvcfg {
namespace {

using opt::Bool;

// The table fixes how HavePortMap and the three opt::Bool flags combine. The first two rows differ
// only in HavePortMap, which turns "?" into "active-___". The last row shows that Bool::Unset() is
// a different state from a default Bool().
TEST(NetInfo, PortMapSummary) {
  struct Case {
    bool have;
    Bool upnp, pmp, pcp;
    std::string want;
  };
  const Case cases[] = {
      {false, Bool(), Bool(), Bool(), "?"},
      {true, Bool(), Bool(), Bool(), "active-___"},
      {true, Bool::True(), Bool::False(), Bool(), "active-U_"},
      {false, Bool::True(), Bool::True(), Bool::True(), "UMC"},
      {false, Bool::False(), Bool::False(), Bool::False(), ""},
      {false, Bool::Unset(), Bool(), Bool::False(), "x_"},
  };
  for (const Case& c : cases) {
    NetInfo ni;
    ni.HavePortMap = c.have;
    ni.UPnP = c.upnp;
    ni.PMP = c.pmp;
    ni.PCP = c.pcp;
    // The three flags' Text() values are streamed after a failed check, so the failing row can be
    // identified.
    EXPECT_EQ(ni.PortMapSummary(), c.want) << c.upnp.Text() << c.pmp.Text() << c.pcp.Text();
  }
}

TEST(NetInfo, String) {
  NetInfo ni;
  ni.MappingVariesByDestIP = Bool::False();
  ni.WorkingIPv6 = Bool::True();
  ni.WorkingUDP = Bool::True();
  ni.PreferredDERP = 3;
  ni.LinkType = "wired";
  ni.HavePortMap = true;
  ni.UPnP = Bool::True();
  ni.PMP = Bool::False();
  // Flags that are never set print as an empty value, as in "ipv6os=" and "icmpv4=". The preferred
  // DERP region is printed after '#', and string fields are quoted even when empty.
  EXPECT_EQ(ni.String(),
            "NetInfo{varies=false ipv6=true ipv6os= udp=true icmpv4= derp=#3 portmap=active-U_ "
            "link=\"wired\" firewallmode=\"\"}");
  // The std::optional overload prints "NetInfo(nil)" when empty and otherwise gives exactly the
  // record's own String().
  EXPECT_EQ(String(std::optional<NetInfo>()), "NetInfo(nil)");
  EXPECT_EQ(String(std::optional<NetInfo>(ni)), ni.String());
}

// DERPLatency differs between a and b here. BasicallyEqual ignores it but == does not, while a
// change to FirewallMode breaks BasicallyEqual too.
TEST(NetInfo, BasicallyEqualIgnoresLatency) {
  NetInfo a;
  a.PreferredDERP = 1;
  a.DERPLatency = {{"1-v4", 0.01}};
  NetInfo b = a.Clone();
  b.DERPLatency = {{"2-v6", 0.5}};
  EXPECT_TRUE(a.BasicallyEqual(b));
  EXPECT_FALSE(a == b);
  b.FirewallMode = "nft";
  EXPECT_FALSE(a.BasicallyEqual(b));
  // Two absent NetInfos count as basically equal, and one absent against one present differs
  // whichever side is absent.
  EXPECT_TRUE(BasicallyEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(BasicallyEqual(a, std::nullopt));
  EXPECT_FALSE(BasicallyEqual(std::nullopt, a));
}

TEST(Hostinfo, OptBoolZeroIsOnlyTheEmptyText) {
  Hostinfo hi;
  // A default Hostinfo encodes as "{}". An explicitly Unset Bool is still written, as null, so
  // only the default Bool is omitted.
  EXPECT_EQ(*JsonEncode(hi), "{}");
  hi.Container = Bool::Unset();
  EXPECT_EQ(*JsonEncode(hi), R"({"Container":null})");
  hi.Container = Bool::True();
  hi.Desktop = Bool::False();
  EXPECT_EQ(*JsonEncode(hi), R"({"Container":true,"Desktop":false})");
}

// Re-encoding must reproduce the input byte for byte. Field order, key spelling such as
// "sshHostKeys", UINT64_MAX and the null StateEncrypted, which decodes to Unset, must all survive.
TEST(Hostinfo, JsonRoundTrip) {
  const std::string json =
      R"({"IPNVersion":"1.2.3","BackendLogID":"abc","OS":"linux","Hostname":"box",)"
      R"("ShieldsUp":true,"RoutableIPs":["10.0.0.0/8","fd00::/64"],"RequestTags":["tag:a"],)"
      R"("Services":[{"Proto":"peerapi4","Port":1234},{"Proto":"tcp","Port":22,"Description":"ssh"}],)"
      R"("NetInfo":{"WorkingUDP":true,"HavePortMap":true,"PreferredDERP":2,)"
      R"("DERPLatency":{"1-v4":0.5,"2-v4":0.025}},"sshHostKeys":["ssh-ed25519 AAAA"],)"
      R"("Userspace":false,"ExitNodeID":"nX","Location":{"Country":"TR","Latitude":41.01},)"
      R"("TPM":{"Manufacturer":"X","FirmwareVersion":18446744073709551615},"StateEncrypted":null})";
  Hostinfo hi;
  Error err = JsonDecode(json, hi);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hi.OS, "linux");
  ASSERT_EQ(hi.RoutableIPs.size(), 2u);
  EXPECT_EQ(hi.RoutableIPs[1], MustParsePrefix("fd00::/64"));
  ASSERT_TRUE(hi.NetInfo.has_value());
  EXPECT_EQ(hi.NetInfo->DERPLatency.at("2-v4"), 0.025);
  EXPECT_EQ(hi.Userspace, Bool::False());
  EXPECT_EQ(hi.StateEncrypted, Bool::Unset());
  ASSERT_TRUE(hi.TPM.has_value());
  EXPECT_EQ(hi.TPM->FirmwareVersion, UINT64_MAX);
  EXPECT_EQ(*JsonEncode(hi), json);

  // Keys match without regard to letter case; unknown keys are skipped.
  Hostinfo lower;
  // Nested values under an unknown key are skipped whole, and "SSHHOSTKEYS" still reaches
  // SSH_HostKeys.
  ASSERT_FALSE(JsonDecode(R"({"os":"windows","SSHHOSTKEYS":["k"],"Unknown":{"a":[1]}})", lower));
  EXPECT_EQ(lower.OS, "windows");
  EXPECT_EQ(lower.SSH_HostKeys, std::vector<std::string>{"k"});
}

TEST(Hostinfo, EqualAndClone) {
  Hostinfo a;
  a.Hostname = "h";
  a.Services = {{"peerapi4", 1, ""}};
  a.NetInfo.emplace().PreferredDERP = 1;
  // Clone must copy the NetInfo record itself, so changing the copy's PreferredDERP leaves the
  // original at 1.
  Hostinfo b = a.Clone();
  EXPECT_TRUE(a.Equal(b));
  b.NetInfo->PreferredDERP = 2;  // the copy is deep
  EXPECT_EQ(a.NetInfo->PreferredDERP, 1);
  EXPECT_FALSE(a.Equal(b));
  b = a.Clone();
  // Equal looks inside list elements, so a changed Description in one Service makes the records
  // unequal.
  b.Services[0].Description = "x";
  EXPECT_FALSE(a.Equal(b));

  // Boxed records copy deeply and compare by content; absent and present differ.
  a.Location.emplace().City = "Ankara";
  b = a.Clone();
  EXPECT_TRUE(a.Equal(b));
  b.Location->City = "Izmir";
  EXPECT_EQ(a.Location->City, "Ankara");
  EXPECT_FALSE(a.Equal(b));
  b.Location.reset();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  Hostinfo boxed;
  // A JSON null for an optional record leaves it absent.
  ASSERT_FALSE(JsonDecode(R"({"Location":{"City":"x"},"TPM":null})", boxed));
  EXPECT_EQ(boxed.Location->City, "x");
  EXPECT_FALSE(boxed.TPM.has_value());
  // Decoding null into an already present Location clears it.
  ASSERT_FALSE(JsonDecode(R"({"Location":null})", boxed));
  EXPECT_FALSE(boxed.Location.has_value());
}

TEST(HostinfoView, EqualAndJson) {
  HostinfoView none, other;
  // Two empty views are equal, but an empty view never equals a valid one, in either order.
  EXPECT_TRUE(none.Equal(other));
  Hostinfo hi;
  hi.OS = "linux";
  HostinfoView a(hi), b(hi);
  EXPECT_FALSE(none.Equal(a));
  EXPECT_FALSE(a.Equal(none));
  EXPECT_TRUE(a.Equal(b));  // deep, not by identity
  EXPECT_EQ(*JsonEncode(a), R"({"OS":"linux"})");
  // An empty view encodes as the JSON literal null.
  EXPECT_EQ(*JsonEncode(none), "null");

  HostinfoView read;
  ASSERT_FALSE(JsonDecode("null", read));
  EXPECT_FALSE(read.Valid());
  ASSERT_FALSE(JsonDecode(R"({"OS":"windows"})", read));
  ASSERT_TRUE(read.Valid());
  EXPECT_EQ(read->OS, "windows");
  // Decoding into a view that already holds a record fails with "already initialized" and keeps
  // the old content.
  EXPECT_EQ(JsonDecode(R"({"OS":"linux"})", read).Text(), "already initialized");
  EXPECT_EQ(read->OS, "windows");

  // A change is made on a copy; the shared record stays as it was.
  HostinfoView shared = read;
  // Copying the view shares the record, as shared() shows, while AsStruct returns a separate
  // Hostinfo, so editing it leaves the shared record unchanged.
  Hostinfo changed = read.AsStruct();
  changed.OS = "plan9";
  EXPECT_EQ(shared->OS, "windows");
  EXPECT_EQ(shared.shared(), read.shared());
}

}  // namespace
}  // namespace nyx::corvcfg

namespace nyx::corvcfg {
namespace {

// PackedString must convert to std::string and compare with char pointers, std::string and
// std::string_view. It must copy deeply, print with %s and %q, and keep its length with embedded
// NULs.
TEST(PackedString, BehavesAsText) {
  PackedString empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_STREQ(empty.data(), "");
  PackedString s = "hello";
  std::string copy = s;
  EXPECT_EQ(copy, "hello");
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(s, std::string("hello"));
  EXPECT_EQ(s, std::string_view("hello"));
  EXPECT_LT(s, "world");
  PackedString t = s;  // deep copy
  s = "x";
  EXPECT_EQ(t, "hello");
  PackedString moved = std::move(t);
  EXPECT_EQ(moved, "hello");
  EXPECT_EQ(Sprintf("%s|%q", moved, moved), "hello|\"hello\"");
  s = "";
  EXPECT_TRUE(s.empty());
  // Embedded NULs are kept.
  const std::string nul("a\0b", 3);
  PackedString withNul = nul;
  EXPECT_EQ(withNul.size(), 3u);
  EXPECT_EQ(withNul, nul);
}

}  // namespace
}  // namespace nyx::corvcfg
