/*
 * Tests the DNS records through their JSON form: which zero values are left out, a full decode and
 * byte-exact re-encode of one sample configuration, null route lists, address text and its errors,
 * and that Clone gives an independent copy that == compares by value.
 */
#include "corvcfg/dns_config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "corvcfg/test_encode.h"
#include "base/netip.h"

namespace nyx::corvcfg {
namespace {

using testing::Encode;

// Every DNSConfig and Resolver field carries omitempty or omitzero, so their zero values write {},
// while DNSRecord's Name and Value have no omit flag and are written even when empty.
TEST(DNSConfig, ZeroValuesWriteNothingButRecordKeys) {
  EXPECT_EQ(Encode(DNSConfig{}), "{}");
  EXPECT_EQ(Encode(Resolver{}), "{}");
  EXPECT_EQ(Encode(DNSRecord{}), R"({"Name":"","Value":""})");
  // Empty lists and maps are left out like absent ones.
  DNSConfig c;
  // operator[] inserts the key with an empty list, so the map has one entry and is written, and
  // the empty list is written as [] rather than dropped.
  c.Routes["x."];  // a suffix with no resolvers is not empty
  EXPECT_EQ(Encode(c), R"({"Routes":{"x.":[]}})");
}

constexpr std::string_view kConfig =
    R"({"Resolvers":[{"Addr":"https://dns.example/dns-query","BootstrapResolution":["192.0.2.53","2001:db8::53"]},{"Addr":"8.8.8.8:53","UseWithExitNode":true}],)"
    R"("Routes":{"corp.example.":[{"Addr":"10.0.0.53"}],"mesh.example.":[]},)"
    R"("FallbackResolvers":[{"Addr":"1.1.1.1"}],"Domains":["mesh.example"],"Proxied":true,)"
    R"("Nameservers":["100.100.100.100","fd7a:115c:a1e0::53"],"CertDomains":["host.mesh.example"],)"
    R"("ExtraRecords":[{"Name":"db.mesh.example.","Type":"AAAA","Value":"fd7a:115c:a1e0::9"},{"Name":"a.mesh.example.","Value":"100.64.0.9"}],)"
    R"("ExitNodeFilteredSet":[".corp.example","exact.example"],"TempCorpIssue13969":"marker"})";

TEST(DNSConfig, JsonRoundTrip) {
  DNSConfig c;
  ASSERT_TRUE(JsonDecode(kConfig, c).IsNil());

  ASSERT_EQ(c.Resolvers.size(), 2u);
  EXPECT_EQ(c.Resolvers[0].Addr, "https://dns.example/dns-query");
  EXPECT_EQ(c.Resolvers[0].BootstrapResolution,
            (std::vector<Addr>{MustParseAddr("192.0.2.53"), MustParseAddr("2001:db8::53")}));
  EXPECT_TRUE(c.Resolvers[1].UseWithExitNode);
  ASSERT_EQ(c.Routes.size(), 2u);
  EXPECT_EQ(c.Routes.at("corp.example.").at(0).Addr, "10.0.0.53");
  EXPECT_TRUE(c.Routes.at("mesh.example.").empty());
  EXPECT_TRUE(c.Proxied);
  EXPECT_EQ(c.Nameservers, (std::vector<Addr>{MustParseAddr("100.100.100.100"),
                                               MustParseAddr("fd7a:115c:a1e0::53")}));
  ASSERT_EQ(c.ExtraRecords.size(), 2u);
  EXPECT_EQ(c.ExtraRecords[0].Type, "AAAA");
  // The second record has no Type key, so it decodes to "", and omitzero leaves it out again on
  // encode, which keeps the round trip exact.
  EXPECT_EQ(c.ExtraRecords[1].Type, "");
  EXPECT_EQ(c.ExitNodeFilteredSet, (std::vector<std::string>{".corp.example", "exact.example"}));
  EXPECT_EQ(c.TempCorpIssue13969, "marker");

  EXPECT_EQ(Encode(c), kConfig);
}

// A null route list decodes to an empty list, but the key is kept, so the suffix still counts as
// answered locally; on encode it is written as [] and sorted after "b.".
TEST(DNSConfig, NullRouteListIsALocalSuffix) {
  DNSConfig c;
  ASSERT_TRUE(
      JsonDecode(R"({"Routes":{"mesh.example.":null,"b.":[{"Addr":"1.1.1.1"}]}})", c).IsNil());
  ASSERT_EQ(c.Routes.count("mesh.example."), 1u);
  EXPECT_TRUE(c.Routes.at("mesh.example.").empty());
  EXPECT_EQ(Encode(c), R"({"Routes":{"b.":[{"Addr":"1.1.1.1"}],"mesh.example.":[]}})");
}

TEST(DNSConfig, Addresses) {
  // An empty address text is the zero address, both ways.
  DNSConfig c;
  // An empty string decodes to the zero Addr, and the zero Addr encodes back to "".
  ASSERT_TRUE(JsonDecode(R"({"Nameservers":["","::1"]})", c).IsNil());
  EXPECT_EQ(c.Nameservers, (std::vector<Addr>{Addr(), MustParseAddr("::1")}));
  EXPECT_EQ(Encode(c), R"({"Nameservers":["","::1"]})");

  // Each input fails to decode: a three-part IPv4, an address with a port, a number where text is
  // expected, a host name where an address is expected, an object where a route list is expected,
  // and a string where a bool is expected.
  for (std::string_view json : {
           R"({"Nameservers":["1.2.3"]})",
           R"({"Nameservers":["100.100.100.100:53"]})",
           R"({"Nameservers":[53]})",
           R"({"Resolvers":[{"BootstrapResolution":["dns.example"]}]})",
           R"({"Routes":{"a.":{}}})",
           R"({"Proxied":"true"})",
       }) {
    DNSConfig bad;
    EXPECT_FALSE(JsonDecode(json, bad).IsNil()) << json;
  }
  DNSConfig bad;
  EXPECT_EQ(JsonDecode(R"({"Nameservers":["1.2.3"]})", bad).Text(),
            R"(ParseAddr("1.2.3"): IPv4 address too short)");
}

// The corp.example. resolver in kConfig has no bootstrap addresses, so a push to the copy must
// leave the original's list empty.
TEST(DNSConfig, CloneIsDeep) {
  DNSConfig c;
  ASSERT_TRUE(JsonDecode(kConfig, c).IsNil());
  DNSConfig d = c.Clone();
  EXPECT_EQ(d, c);
  d.Routes.at("corp.example.").at(0).BootstrapResolution.push_back(MustParseAddr("10.0.0.1"));
  EXPECT_TRUE(c.Routes.at("corp.example.").at(0).BootstrapResolution.empty());
  EXPECT_NE(d, c);
  d = c.Clone();
  // Resolvers[1] was decoded with true, so flipping only this bool must already make the two
  // configs unequal.
  d.Resolvers[1].UseWithExitNode = false;
  EXPECT_NE(d, c);
}

}  // namespace
}  // namespace nyx::corvcfg
