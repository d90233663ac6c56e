/*
 * Tests port-range text and membership, ProtoPortRange parsing with its written-back form and
 * exact error texts, host and port splitting, VIPService JSON where ports travel as text, and
 * FilterRule JSON: decode, byte-exact re-encode, failing input, deep copy and comparison by value.
 */
#include "corvcfg/filter_types.h"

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

TEST(PortRange, String) {
  struct Case {
    PortRange pr;
    std::string_view want;
  };
  // Only {0,65535} prints "*"; {0,0} and {0,65534} are written as numbers.
  for (const Case& c : std::vector<Case>{
           {{22, 22}, "22"},
           {PortRangeAny, "*"},
           {{80, 90}, "80-90"},
           {{0, 0}, "0"},
           {{1, 65535}, "1-65535"},
           {{0, 65534}, "0-65534"},
       }) {
    EXPECT_EQ(c.pr.String(), c.want);
  }
  // Both ends are inclusive: 80 and 90 are in, while 79 and 91 are out.
  EXPECT_TRUE(PortRange({80, 90}).Contains(80));
  EXPECT_TRUE(PortRange({80, 90}).Contains(90));
  EXPECT_FALSE(PortRange({80, 90}).Contains(91));
  EXPECT_FALSE(PortRange({80, 90}).Contains(79));
}

TEST(ProtoPortRange, ParseAndWriteBack) {
  struct Case {
    std::string_view in;
    ProtoPortRange want;
    std::string_view text;  // written back
  };
  // Names are read in any case and written in lower case; numbers with a known name are written by
  // name ("6:22" gives "tcp:22"); other spellings are written by the protocol type's own name
  // ("ICMPv6" gives "ipv6-icmp"); 99 is read by name but written as a number; leading zeros are
  // dropped; protocol 0 is written without a prefix.
  for (const Case& c : std::vector<Case>{
           {"tcp:80-90", {6, {80, 90}}, "tcp:80-90"},
           {"443", {0, {443, 443}}, "443"},
           {"*", {0, PortRangeAny}, "*"},
           {"*:*", {0, PortRangeAny}, "*"},
           {"TCP:80", {6, {80, 80}}, "tcp:80"},
           {"udp:*", {17, PortRangeAny}, "udp:*"},
           {"6:22", {6, {22, 22}}, "tcp:22"},
           {"ICMPv6:1", {58, {1, 1}}, "ipv6-icmp:1"},
           {"ip-in-ip:7", {4, {7, 7}}, "ipv4:7"},
           {"cvmp:5", {99, {5, 5}}, "99:5"},
           {"0:80", {0, {80, 80}}, "80"},
           {"255:1-2", {255, {1, 2}}, "255:1-2"},
           {"tcp:080", {6, {80, 80}}, "tcp:80"},
           {"tcp:1-65535", {6, {1, 65535}}, "tcp:1-65535"},
           {"*:53", {0, {53, 53}}, "53"},
       }) {
    Result<ProtoPortRange> got = ProtoPortRange::ParseText(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->String(), c.text) << c.in;
    // The written form reads back to the same value.
    Result<ProtoPortRange> again = ParseProtoPortRange(got->String());
    ASSERT_TRUE(again.ok()) << got->String();
    EXPECT_EQ(*again, *got) << c.in;
  }
  // Both fields zero write "", which ParseText rejects, so this value is kept out of the
  // round-trip cases.
  EXPECT_EQ(ProtoPortRange().String(), "");
  EXPECT_EQ((ProtoPortRange{0, {0, 0}}).String(), "");
  // 300 is outside the byte range, so it is written as plain decimal.
  EXPECT_EQ((ProtoPortRange{300, {1, 1}}).String(), "300:1");
}

TEST(ProtoPortRange, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // "x" has no colon, so it becomes "*:x" and fails as ports; %#v escapes the quote in "a\"b";
  // "256" is rejected by the protocol parser; the dash count is checked before any number is read.
  for (const Case& c : std::vector<Case>{
           {"", "empty string"},
           {"tcp:0", "port range \"0\": first port must be >0, or use '*' for wildcard"},
           {"tcp:90-80", "port range \"90-80\": first port must be >= last port"},
           {"tcp:1-2-3", "port range \"1-2-3\": too many dashes(-)"},
           {"tcp:", "invalid port list: \"\""},
           {":80", "empty protocol"},
           {"foo:80", "proto name \"foo\" not known; use protocol number 0-255"},
           {"256:80", "proto name \"256\" not known; use protocol number 0-255"},
           {"tcp,udp:80", "host cannot contain a comma (\",\")"},
           {"tcp:65536", "port range \"65536\": invalid first integer"},
           {"tcp:1-65536", "port range \"1-65536\": invalid last integer"},
           {"tcp:-5", "port range \"-5\": invalid first integer"},
           {"tcp:5-", "port range \"5-\": invalid last integer"},
           {"tcp:+5", "port range \"+5\": invalid first integer"},
           {"tcp:0-10", "port range \"0-10\": first port must be >0, or use '*' for wildcard"},
           {"x", "port range \"x\": invalid first integer"},
           {"tcp:a\"b", "port range \"a\\\"b\": invalid first integer"},
       }) {
    Result<ProtoPortRange> got = ProtoPortRange::ParseText(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

TEST(ParseHostPortRange, HostAndPorts) {
  struct Case {
    std::string_view in;
    std::string_view host;
    PortRange ports;
  };
  // Hosts are lowered and split at the last colon; brackets are kept, and an empty host is
  // accepted here, because only ProtoPortRange rejects it.
  for (const Case& c : std::vector<Case>{
           {"Example.COM:80", "example.com", {80, 80}},
           {"fe80::1:22-23", "fe80::1", {22, 23}},
           {"[::1]:*", "[::1]", PortRangeAny},
           {":5", "", {5, 5}},
           {"a:b:65535", "a:b", {65535, 65535}},
       }) {
    Result<HostPortRange> got = ParseHostPortRange(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Host, c.host) << c.in;
    EXPECT_EQ(got->Ports, c.ports) << c.in;
  }
  Result<HostPortRange> none = ParseHostPortRange("example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "hostport must contain a colon (\":\")");
}

TEST(VIPService, PortsAsTextInJson) {
  VIPService svc;
  // Each port text goes through ProtoPortRange::ParseText on decode and is written back lowered,
  // through MarshalText.
  ASSERT_TRUE(JsonDecode(R"({"Name":"svc:web","Ports":["TCP:443","udp:53","*"],"Active":true})",
                         svc)
                  .IsNil());
  EXPECT_EQ(svc.Name, "svc:web");
  ASSERT_TRUE(svc.Ports.has_value());
  EXPECT_EQ(*svc.Ports, (std::vector<ProtoPortRange>{{6, {443, 443}}, {17, {53, 53}},
                                                      {0, PortRangeAny}}));
  EXPECT_TRUE(svc.Active);
  EXPECT_EQ(Encode(svc),
            R"({"Name":"svc:web","Ports":["tcp:443","udp:53","*"],"Active":true})");

  // Every field is always written; absent ports are null, an empty list stays [].
  EXPECT_EQ(Encode(VIPService{}), R"({"Name":"","Ports":null,"Active":false})");
  // An engaged optional holding an empty list writes [], unlike the absent one above, which writes
  // null.
  VIPService empty_ports{"a", std::vector<ProtoPortRange>{}, false};
  EXPECT_EQ(Encode(empty_ports), R"({"Name":"a","Ports":[],"Active":false})");

  // A port text that does not parse fails the decode with the parser's error.
  VIPService bad;
  // The decode reports the parser's text unchanged, with no JSON path added.
  Error err = JsonDecode(R"({"Ports":["tcp:90-80"]})", bad);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Text(), "port range \"90-80\": first port must be >= last port");
  // The zero range writes "", which reads back as an error, as the text form says.
  VIPService zero{"z", std::vector<ProtoPortRange>{ProtoPortRange{}}, false};
  EXPECT_EQ(Encode(zero), R"({"Name":"z","Ports":[""],"Active":false})");
  // The written "" reads back as ParseText's error for empty text.
  EXPECT_EQ(JsonDecode(Encode(zero), bad).Text(), "empty string");
}

// There are four rules: a packet rule with and without Bits, a capability rule whose argument
// {"k": 1} keeps a space to show that raw bytes are preserved, an empty SrcIPs list and a null
// one.
constexpr std::string_view kRules =
    R"([{"SrcIPs":["100.64.0.1","fd7a:115c:a1e0::/48","*"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}},{"IP":"10.0.0.0","Bits":8,"Ports":{"First":0,"Last":65535}}],"IPProto":[6,17]},)"
    R"({"SrcIPs":["cap:x"],"CapGrant":[{"Dsts":["100.64.0.2/32","fd7a:115c:a1e0::2/128"],"Caps":["cap/a"],"CapMap":{"cap/b":[{"k": 1},"v"],"cap/c":[]}}]},)"
    R"({"SrcIPs":[]},{"SrcIPs":null}])";

TEST(FilterRule, JsonRoundTrip) {
  std::vector<FilterRule> rules;
  ASSERT_TRUE(JsonDecode(kRules, rules).IsNil());
  ASSERT_EQ(rules.size(), 4u);

  const FilterRule& r0 = rules[0];
  ASSERT_TRUE(r0.SrcIPs.has_value());
  EXPECT_EQ(*r0.SrcIPs, (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::/48", "*"}));
  ASSERT_EQ(r0.DstPorts.size(), 2u);
  EXPECT_EQ(r0.DstPorts[0].IP, "*");
  // The first destination has no Bits key, so it stays absent; the second has 8.
  EXPECT_FALSE(r0.DstPorts[0].Bits.has_value());
  EXPECT_EQ(r0.DstPorts[0].Ports, (PortRange{22, 22}));
  EXPECT_EQ(r0.DstPorts[1].Bits, 8);
  EXPECT_EQ(r0.DstPorts[1].Ports, PortRangeAny);
  EXPECT_EQ(r0.IPProto, (std::vector<int>{6, 17}));

  const CapGrant& g = rules[1].CapGrant.at(0);
  ASSERT_TRUE(g.Dsts.has_value());
  EXPECT_EQ(*g.Dsts, (std::vector<Prefix>{MustParsePrefix("100.64.0.2/32"),
                                          MustParsePrefix("fd7a:115c:a1e0::2/128")}));
  EXPECT_EQ(g.Caps, (std::vector<PeerCapability>{"cap/a"}));
  EXPECT_TRUE(g.CapMap.HasCapability("cap/b"));
  EXPECT_TRUE(g.CapMap.HasCapability("cap/c"));
  EXPECT_FALSE(g.CapMap.HasCapability("cap/a"));  // the legacy list is not the map
  // Arguments are kept byte for byte.
  EXPECT_EQ(g.CapMap.at("cap/b").at(0).str(), R"({"k": 1})");

  // Absent and empty source lists stay apart.
  ASSERT_TRUE(rules[2].SrcIPs.has_value());
  EXPECT_TRUE(rules[2].SrcIPs->empty());
  EXPECT_FALSE(rules[3].SrcIPs.has_value());

  // Written back: the same content, empty optional fields left out, the raw argument verbatim.
  EXPECT_EQ(
      Encode(rules),
      R"([{"SrcIPs":["100.64.0.1","fd7a:115c:a1e0::/48","*"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}},{"IP":"10.0.0.0","Bits":8,"Ports":{"First":0,"Last":65535}}],"IPProto":[6,17]},)"
      R"({"SrcIPs":["cap:x"],"CapGrant":[{"Dsts":["100.64.0.2/32","fd7a:115c:a1e0::2/128"],"Caps":["cap/a"],"CapMap":{"cap/b":[{"k": 1},"v"],"cap/c":[]}}]},)"
      R"({"SrcIPs":[]},{"SrcIPs":null}])");

  // A present zero Bits is written; a grant without destinations writes null.
  FilterRule r;
  r.DstPorts.push_back(NetPortRange{"1.2.3.4", 0, {1, 2}});
  r.CapGrant.emplace_back();
  // SrcIPs has no omit flag, so its absent value writes null, while the empty SrcBits and IPProto
  // are left out.
  EXPECT_EQ(
      Encode(r),
      R"({"SrcIPs":null,"DstPorts":[{"IP":"1.2.3.4","Bits":0,"Ports":{"First":1,"Last":2}}],"CapGrant":[{"Dsts":null}]})");
}

TEST(FilterRule, BadInputFailsTheDecode) {
  struct Case {
    std::string_view json;
    std::string_view err_part;
  };
  // Only a substring of each error is checked: ports beyond uint16 in either direction, a prefix
  // with no length, a capability argument that is not an array, a non-array SrcIPs, a fractional
  // protocol and truncated input.
  for (const Case& c : std::vector<Case>{
           {R"({"DstPorts":[{"Ports":{"First":70000}}]})", "uint16"},
           {R"({"DstPorts":[{"Ports":{"First":-1}}]})", "uint16"},
           {R"({"CapGrant":[{"Dsts":["100.64.0.1"]}]})", "no '/'"},
           {R"({"CapGrant":[{"CapMap":{"a":"b"}}]})", "cannot unmarshal string"},
           {R"({"SrcIPs":"*"})", "cannot unmarshal string"},
           {R"({"IPProto":[6.5]})", "cannot unmarshal number 6.5"},
           {R"({"SrcIPs":["a"])", "unexpected end of JSON input"},
       }) {
    FilterRule r;
    Error err = JsonDecode(c.json, r);
    ASSERT_FALSE(err.IsNil()) << c.json;
    EXPECT_NE(err.Text().find(c.err_part), std::string::npos) << c.json << ": " << err.Text();
  }
}

TEST(FilterRule, CopyIsDeepAndEqualityIsByValue) {
  std::vector<FilterRule> rules;
  ASSERT_TRUE(JsonDecode(kRules, rules).IsNil());
  std::vector<FilterRule> copy = rules;
  EXPECT_EQ(copy, rules);

  // operator[] finds the existing key and adds a third argument to the copy only, so the original
  // keeps its two.
  copy[1].CapGrant[0].CapMap["cap/b"].push_back(RawJSON("true"));
  EXPECT_EQ(rules[1].CapGrant[0].CapMap.at("cap/b").size(), 2u);
  EXPECT_NE(copy, rules);

  copy = rules;
  copy[2].SrcIPs.reset();  // absent is not the empty list
  EXPECT_NE(copy, rules);

  copy = rules;
  // Bits of 8 and absent Bits differ, so the rules must compare unequal.
  copy[0].DstPorts[1].Bits.reset();
  EXPECT_NE(copy, rules);
}

}  // namespace
}  // namespace nyx::corvcfg
