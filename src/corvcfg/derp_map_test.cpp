/*
 * Checks the relay map's JSON form and its helpers: the keys that zero values still write, region
 * numbers in order, and a full decode and re-encode of a sample map. It also covers absent versus
 * empty versus null regions, the dropping of null regions and null nodes, and the rejection of
 * malformed input. Finally it checks deep copies and a node's port and address helpers.
 */
#include "corvcfg/derp_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "corvcfg/test_encode.h"
#include "base/netip.h"

namespace nyx::corvcfg {
namespace {

using testing::Encode;

TEST(DERPMap, ZeroValuesWriteOnlyTheAlwaysWrittenKeys) {
  // Only fields without omitempty are written; absent Regions and Nodes come out as null.
  EXPECT_EQ(Encode(DERPMap{}), R"({"Regions":null})");
  EXPECT_EQ(Encode(DERPRegion{}), R"({"RegionID":0,"RegionCode":"","RegionName":"","Nodes":null})");
  EXPECT_EQ(Encode(DERPNode{}), R"({"Name":"","RegionID":0,"HostName":""})");
  // Present but empty containers are written as such; HomeParams without scores is {}.
  DERPMap m;
  m.Regions.emplace();
  m.HomeParams.emplace();
  EXPECT_EQ(Encode(m), R"({"HomeParams":{},"Regions":{}})");
}

TEST(DERPMap, RegionIDsAscending) {
  DERPMap m;
  EXPECT_TRUE(m.RegionIDs().empty());
  m.Regions.emplace();
  for (int id : {10, 2, 7}) (*m.Regions)[id] = DERPRegion{.RegionID = id};
  (*m.Regions)[900];  // a null value still has a number
  EXPECT_EQ(m.RegionIDs(), (std::vector<int>{2, 7, 10, 900}));
}

// Keys appear in the order the encoder writes them, so re-encoding must reproduce this text byte
// for byte. The map covers a null region 3, an empty Nodes list, a STUNPort of -1 and an IPv4 of
// "none".
constexpr std::string_view kMap =
    R"({"HomeParams":{"RegionScore":{"10":0.5,"2":1.25}},)"
    R"("Regions":{"1":{"RegionID":1,"RegionCode":"fra","RegionName":"Frankfurt","Latitude":50.1,"Longitude":8.68,)"
    R"("Nodes":[{"Name":"1a","RegionID":1,"HostName":"derp1a.example.com","IPv4":"192.0.2.1","IPv6":"2001:db8::1","STUNPort":-1,"DERPPort":8443,"CanPort80":true},)"
    R"({"Name":"1b","RegionID":1,"HostName":"derp1b.example.com","CertName":"sha256-raw:00ff","IPv4":"none","STUNOnly":true,"InsecureForTests":true,"STUNTestIP":"127.0.0.1"}]},)"
    R"("10":{"RegionID":10,"RegionCode":"x","RegionName":"X","Avoid":true,"NoMeasureNoHome":true,"Nodes":[]},)"
    R"("3":null},"omitDefaultRegions":true})";

TEST(DERPMap, JsonRoundTrip) {
  DERPMap m;
  ASSERT_TRUE(JsonDecode(kMap, m).IsNil());

  ASSERT_TRUE(m.HomeParams.has_value());
  EXPECT_EQ(m.HomeParams->RegionScore, (std::map<int, double>{{2, 1.25}, {10, 0.5}}));
  EXPECT_TRUE(m.OmitDefaultRegions);
  // Region 3 is listed although its value is null.
  EXPECT_EQ(m.RegionIDs(), (std::vector<int>{1, 3, 10}));

  // The null region is kept as received, and is not a region.
  ASSERT_EQ(m.Regions->count(3), 1u);
  EXPECT_FALSE(m.Regions->at(3).has_value());
  EXPECT_EQ(m.Region(3), nullptr);
  EXPECT_EQ(m.Region(4), nullptr);

  const DERPRegion* r1 = m.Region(1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->RegionCode, "fra");
  EXPECT_DOUBLE_EQ(r1->Latitude, 50.1);
  ASSERT_TRUE(r1->Nodes.has_value());
  ASSERT_EQ(r1->Nodes->size(), 2u);
  const DERPNode& a = (*r1->Nodes)[0];
  // -1 is kept as read; STUNPortOrDefault gives none for it.
  EXPECT_EQ(a.STUNPort, -1);
  EXPECT_EQ(a.DERPPort, 8443);
  EXPECT_TRUE(a.CanPort80);
  const DERPNode& b = (*r1->Nodes)[1];
  EXPECT_EQ(b.CertName, "sha256-raw:00ff");
  EXPECT_TRUE(b.IPv4Disabled());
  EXPECT_TRUE(b.STUNOnly);
  EXPECT_TRUE(b.InsecureForTests);
  EXPECT_EQ(b.STUNTestIP, "127.0.0.1");

  const DERPRegion* r10 = m.Region(10);
  ASSERT_NE(r10, nullptr);
  EXPECT_TRUE(r10->Avoid);
  EXPECT_TRUE(r10->NoMeasureNoHome);
  ASSERT_TRUE(r10->Nodes.has_value());
  EXPECT_TRUE(r10->Nodes->empty());

  // Integer keys are written as decimal strings in the order of their text ("10" < "2").
  EXPECT_EQ(Encode(m), kMap);

  // Reading the written form gives an equal map.
  DERPMap again;
  ASSERT_TRUE(JsonDecode(Encode(m), again).IsNil());
  EXPECT_EQ(again, m);
}

TEST(DERPMap, AbsentRegionsDifferFromEmpty) {
  DERPMap absent, empty, nulled;
  ASSERT_TRUE(JsonDecode(R"({"OmitDefaultRegions":true})", absent).IsNil());
  ASSERT_TRUE(JsonDecode(R"({"Regions":{}})", empty).IsNil());
  ASSERT_TRUE(JsonDecode(R"({"Regions":null})", nulled).IsNil());
  EXPECT_FALSE(absent.Regions.has_value());
  EXPECT_TRUE(absent.OmitDefaultRegions);  // keys match without regard to case
  EXPECT_TRUE(empty.Regions.has_value());
  EXPECT_FALSE(nulled.Regions.has_value());
  // A missing key and an explicit null both leave Regions absent, while {} gives a present, empty
  // map.
  EXPECT_NE(absent.Regions, empty.Regions);
}

TEST(DERPMap, RemoveNullRegions) {
  DERPMap m;
  ASSERT_TRUE(JsonDecode(R"({"Regions":{"1":null,"2":{"RegionID":2},"3":null}})", m).IsNil());
  EXPECT_EQ(m.RegionIDs(), (std::vector<int>{1, 2, 3}));
  m.RemoveNullRegions();
  EXPECT_EQ(m.RegionIDs(), (std::vector<int>{2}));
  // Only region 2 is left; its zero fields show which region keys are always written.
  EXPECT_EQ(Encode(m),
            R"({"Regions":{"2":{"RegionID":2,"RegionCode":"","RegionName":"","Nodes":null}}})");

  DERPMap none;
  none.RemoveNullRegions();
  EXPECT_FALSE(none.Regions.has_value());
}

TEST(DERPRegion, NullNodesAreDropped) {
  DERPRegion r;
  // The two null elements are dropped; the remaining node's RegionID is 0 because it is not given.
  ASSERT_TRUE(JsonDecode(R"({"RegionID":1,"Nodes":[null,{"Name":"1a","HostName":"h"},null]})", r)
                  .IsNil());
  ASSERT_TRUE(r.Nodes.has_value());
  ASSERT_EQ(r.Nodes->size(), 1u);
  EXPECT_EQ((*r.Nodes)[0].Name, "1a");
  EXPECT_EQ(Encode(r),
            R"({"RegionID":1,"RegionCode":"","RegionName":"","Nodes":[{"Name":"1a","RegionID":0,"HostName":"h"}]})");

  // Built from a plain list, it compares and writes like one.
  r.Nodes = std::vector<DERPNode>{DERPNode{.Name = "1a", .HostName = "h"}};
  EXPECT_EQ(*r.Nodes, (std::vector<DERPNode>{DERPNode{.Name = "1a", .HostName = "h"}}));
  EXPECT_EQ(Encode(r),
            R"({"RegionID":1,"RegionCode":"","RegionName":"","Nodes":[{"Name":"1a","RegionID":0,"HostName":"h"}]})");

  // Only nulls: a present, empty list.
  ASSERT_TRUE(JsonDecode(R"({"Nodes":[null]})", r).IsNil());
  ASSERT_TRUE(r.Nodes.has_value());
  EXPECT_TRUE(r.Nodes->empty());
  ASSERT_TRUE(JsonDecode(R"({"Nodes":null})", r).IsNil());
  EXPECT_FALSE(r.Nodes.has_value());

  // Type errors name the field, and decoding goes on to report them.
  DERPRegion bad;
  Error err = JsonDecode(R"({"Nodes":[{"Name":1}]})", bad);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number into field DERPNode.Nodes.Name of type string")
      << err.Text();
}

TEST(DERPMap, BadInputFailsTheDecode) {
  // Each input has a wrong type or key: non-integer keys, a key beyond the int range, an array for
  // the map, a string score, a string port, a non-integer port, and an object for the node list.
  for (std::string_view json : {
           R"({"Regions":{"x":{}}})",
           R"({"Regions":{"1.5":{}}})",
           R"({"Regions":{"99999999999":{}}})",
           R"({"Regions":[]})",
           R"({"HomeParams":{"RegionScore":{"1":"fast"}}})",
           R"({"Regions":{"1":{"Nodes":[{"STUNPort":"3478"}]}}})",
           R"({"Regions":{"1":{"Nodes":[{"DERPPort":1e3}]}}})",
           R"({"Regions":{"1":{"Nodes":{}}}})",
       }) {
    DERPMap m;
    EXPECT_FALSE(JsonDecode(json, m).IsNil()) << json;
  }
}

TEST(DERPMap, CloneIsDeep) {
  DERPMap m;
  ASSERT_TRUE(JsonDecode(kMap, m).IsNil());
  DERPMap c = m.Clone();
  EXPECT_EQ(c, m);
  (*c.Regions->at(1)->Nodes)[0].HostName = "changed";
  c.HomeParams->RegionScore[2] = 9;
  EXPECT_EQ((*m.Region(1)->Nodes)[0].HostName, "derp1a.example.com");
  EXPECT_EQ(m.HomeParams->RegionScore.at(2), 1.25);
  EXPECT_NE(c, m);
}

TEST(DERPNode, Ports) {
  struct Case {
    int port;
    std::optional<uint16_t> stun;
    std::optional<uint16_t> derp;
  };
  // The same port goes into both fields. 0 gives each field's own default, and values outside
  // 0..65535 give none instead of wrapping, so 65536 does not become 0.
  for (const Case& c : std::vector<Case>{
           {0, 3478, 443},
           {1, 1, 1},
           {3479, 3479, 3479},
           {65535, 65535, 65535},
           {65536, std::nullopt, std::nullopt},
           {-1, std::nullopt, std::nullopt},
           {-65536, std::nullopt, std::nullopt},
       }) {
    DERPNode n;
    n.STUNPort = c.port;
    n.DERPPort = c.port;
    EXPECT_EQ(n.STUNPortOrDefault(), c.stun) << c.port;
    EXPECT_EQ(n.DERPPortOrDefault(), c.derp) << c.port;
  }
}

TEST(DERPNode, AddressFields) {
  struct Case {
    std::string_view text;
    bool disabled;   // "none"
    bool may4;       // as the IPv4 field
    bool may6;       // as the IPv6 field
    std::string_view addr4;  // IPv4Addr, "" for invalid
    std::string_view addr6;
  };
  for (const Case& c : std::vector<Case>{
           {"", false, true, true, "", ""},
           {"none", true, false, false, "", ""},
           {"192.0.2.1", false, true, false, "192.0.2.1", ""},
           {"2001:db8::1", false, false, true, "", "2001:db8::1"},
           {"::ffff:192.0.2.1", false, false, true, "", "::ffff:192.0.2.1"},
           {"NONE", false, false, false, "", ""},
           {"derp.example.com", false, false, false, "", ""},
       }) {
    DERPNode n;
    n.IPv4 = std::string(c.text);
    n.IPv6 = std::string(c.text);
    EXPECT_EQ(n.IPv4Disabled(), c.disabled) << c.text;
    EXPECT_EQ(n.IPv6Disabled(), c.disabled) << c.text;
    EXPECT_EQ(n.MayHaveIPv4(), c.may4) << c.text;
    EXPECT_EQ(n.MayHaveIPv6(), c.may6) << c.text;
    EXPECT_EQ(n.IPv4Addr().MarshalText(), c.addr4) << c.text;
    EXPECT_EQ(n.IPv6Addr().MarshalText(), c.addr6) << c.text;
  }
}

}  // namespace
}  // namespace nyx::corvcfg
