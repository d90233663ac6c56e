/*
 * Tests the JSON form of the map, register and related message records: each test decodes text
 * with JsonDecode, whose Error is false on success, checks what was filled, and often encodes back
 * with JsonEncode to compare text exactly. The exact comparisons fix the key order, which keys are
 * left out at their zero value, and how absent, null and empty values stay apart. The view tests
 * cover read-only handles, which can only be decoded into while still empty.
 */
#include "corvcfg/map.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace nyx::corvcfg {
namespace {

// Sixty-four hex digits, the length of a key's text after its prefix; kHex1 gives a nonzero key,
// and kZeroHex matches what default-constructed keys write in the expectations below.
const std::string kHex1(64, '1');
const std::string kZeroHex(64, '0');

// With only KeepAlive given, every optional part stays absent and CollectServices stays unset; a
// default MapResponse writes "{}", so no field of it is written at its default.
TEST(MapResponse, KeepAliveOnly) {
  MapResponse r;
  ASSERT_FALSE(JsonDecode(R"({"KeepAlive":true})", r));
  MapResponse want;
  want.KeepAlive = true;
  EXPECT_EQ(r, want);
  EXPECT_FALSE(r.Node.has_value());
  EXPECT_FALSE(r.Health.has_value());
  EXPECT_FALSE(r.PacketFilter.has_value());
  EXPECT_TRUE(r.CollectServices.IsZero());
  EXPECT_EQ(*JsonEncode(r), R"({"KeepAlive":true})");
  EXPECT_EQ(*JsonEncode(MapResponse{}), "{}");
}

// A full message in the server's form (keys in field order, each value as the server writes it).
const std::string kFull =
    R"({"MapSessionHandle":"h1","Seq":7,"PingRequest":{"URL":"https://c/p","Types":"disco,ICMP","IP":"100.64.0.2"},)"
    R"("PopBrowserURL":"https://login","Node":{"ID":1,"StableID":"nSelf","Name":"self.ex.net.","User":3,)"
    R"("Key":"nodekey:)" + kHex1 + R"(","Addresses":["100.64.0.1/32"]},)"
    R"("DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"r1","RegionName":"One","Nodes":null},"2":null}},)"
    R"("Peers":[{"ID":2,"StableID":"nPeer","Name":"peer.ex.net.","User":3,"Key":"nodekey:)" + kZeroHex +
    R"(","Addresses":null,"Online":true}],)"
    R"("PeersRemoved":[5,6],)"
    R"("PeersChangedPatch":[{"NodeID":2,"DERPRegion":4,"Endpoints":["1.2.3.4:5"],"Online":false,"LastSeen":"2026-12-16T10:00:00Z"}],)"
    R"("PeerSeenChange":{"10":true,"2":false},"OnlineChange":{"2":true},)"
    R"("DNSConfig":{"Domains":["ex.net"],"Proxied":true},"Domain":"ex.net","CollectServices":false,)"
    R"("PacketFilter":[],"PacketFilters":{"*":null,"base":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}],"old":null},)"
    R"("UserProfiles":[{"ID":3,"LoginName":"a@b","DisplayName":"A"}],)"
    R"("DisplayMessages":{"*":null,"m1":{"Title":"t","Text":"x","Severity":"high","PrimaryAction":{"URL":"u","Label":"l"}}},)"
    R"("SSHPolicy":{"rules":[{"action":{"accept":true}}]},"ControlTime":"2026-12-16T10:00:00.123Z",)"
    R"("TKAInfo":{"Head":"abc"},"DomainDataPlaneAuditLogID":"dlog","Debug":{"SleepSeconds":600,"Exit":3},)"
    R"("ControlDialPlan":{"Candidates":[{"IP":"1.2.3.4","DialTimeoutSec":2.5,"Priority":1}]},)"
    R"("ClientVersion":{"LatestVersion":"1.2","Notify":true},"DefaultAutoUpdate":true})";

// Decodes a message with many fields set, checks a sample of them, then expects re-encoding to
// give the original text back minus one key.
TEST(MapResponse, FullRoundTrip) {
  MapResponse r;
  Error err = JsonDecode(kFull, r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(r.Node.has_value());
  EXPECT_EQ(r.Node->StableID, "nSelf");
  ASSERT_TRUE(r.Peers.has_value());
  ASSERT_EQ(r.Peers->size(), 1u);
  EXPECT_EQ((*r.Peers)[0].ID, NodeID{2});
  // A null Addresses in a peer decodes to an absent optional, not to an empty list.
  EXPECT_FALSE((*r.Peers)[0].Addresses.has_value());
  EXPECT_EQ(r.PeersRemoved, (std::vector<NodeID>{NodeID{5}, NodeID{6}}));
  ASSERT_EQ(r.PeersChangedPatch.size(), 1u);
  const PeerChange& pc = r.PeersChangedPatch[0];
  EXPECT_EQ(pc.DERPRegion, 4);
  ASSERT_TRUE(pc.Endpoints.has_value());
  // Keys missing from the patch, such as Key and CapMap, stay absent; that is how a patch leaves
  // those fields unchanged.
  EXPECT_FALSE(pc.Key.has_value());
  EXPECT_FALSE(pc.CapMap.has_value());
  ASSERT_TRUE(pc.Online.has_value());
  EXPECT_FALSE(*pc.Online);
  // PeerSeenChange keys are decimal text in JSON and become NodeID keys.
  EXPECT_EQ(r.PeerSeenChange.at(NodeID{10}), true);
  ASSERT_TRUE(r.DERPMap.has_value());
  ASSERT_TRUE(r.DERPMap->Regions.has_value());
  EXPECT_FALSE(r.DERPMap->Regions->at(2).has_value());  // null values are kept as they came
  // An explicit false sets False, unlike the unset value KeepAliveOnly shows for a missing key.
  EXPECT_EQ(r.CollectServices, opt::Bool::False());
  // Present and empty differs from absent.
  ASSERT_TRUE(r.PacketFilter.has_value());
  EXPECT_TRUE(r.PacketFilter->empty());
  // Null entries of the chunk and message maps are kept: they are deletions.
  ASSERT_EQ(r.PacketFilters.size(), 3u);
  EXPECT_FALSE(r.PacketFilters.at("*").has_value());
  EXPECT_FALSE(r.PacketFilters.at("old").has_value());
  ASSERT_TRUE(r.PacketFilters.at("base").has_value());
  EXPECT_EQ(r.PacketFilters.at("base")->size(), 1u);
  EXPECT_FALSE(r.DisplayMessages.at("*").has_value());
  EXPECT_EQ(r.DisplayMessages.at("m1")->PrimaryAction->Label, "l");
  ASSERT_TRUE(r.SSHPolicy && r.SSHPolicy->Rules);
  EXPECT_EQ((*r.SSHPolicy->Rules)[0].str(), R"({"action":{"accept":true}})");
  // The fraction ".123" becomes 123000000 nanoseconds.
  EXPECT_EQ(r.ControlTime->Nanosecond(), 123000000);
  EXPECT_EQ(r.Debug->Exit, 3);
  EXPECT_EQ(r.ControlDialPlan->Candidates->at(0).DialTimeoutSec, 2.5);
  // The JSON key DefaultAutoUpdate is read into DeprecatedDefaultAutoUpdate.
  EXPECT_EQ(r.DeprecatedDefaultAutoUpdate, opt::Bool::True());

  // The empty PacketFilter is left out when written (as any empty list); the rest as read.
  std::string want = kFull;
  // Only the empty PacketFilter is cut from the expected text; everything else, map key order
  // included, must come out exactly as kFull has it.
  const std::string empty_filter = R"("PacketFilter":[],)";
  want.erase(want.find(empty_filter), empty_filter.size());
  EXPECT_EQ(*JsonEncode(r), want);

  // The copy is deep: changing its peer leaves r's peer as it was, and == sees a change in a
  // nested field.
  MapResponse copy = r;
  EXPECT_EQ(copy, r);
  (*copy.Peers)[0].Online = false;
  EXPECT_NE(copy, r);
  EXPECT_EQ((*r.Peers)[0].Online, true);
}

// Null decodes to absent, [] to present and empty, and a list to its strings.
TEST(MapResponse, HealthAbsentDiffersFromEmpty) {
  MapResponse absent, empty, full;
  ASSERT_FALSE(JsonDecode(R"({"Health":null})", absent));
  ASSERT_FALSE(JsonDecode(R"({"Health":[]})", empty));
  ASSERT_FALSE(JsonDecode(R"({"Health":["bad"]})", full));
  EXPECT_FALSE(absent.Health.has_value());
  ASSERT_TRUE(empty.Health.has_value());
  EXPECT_TRUE(empty.Health->empty());
  EXPECT_EQ(full.Health, (std::vector<std::string>{"bad"}));
}

// Each input has one value of the wrong JSON type, a map key that is not a number, broken or
// trailing text, or a top-level array; each must make JsonDecode return an error.
TEST(MapResponse, AWrongTypeFailsTheWholeDecode) {
  const char* bad[] = {
      R"({"Seq":"7"})",
      R"({"Peers":{}})",
      R"({"PeersRemoved":["5"]})",
      R"({"PeerSeenChange":{"abc":true}})",
      R"({"CollectServices":"true"})",
      R"({"Node":{"Hostinfo":{"Container":1}}})",
      R"({"ControlTime":12})",
      R"({"Peers":[{"ID":1}])",
      R"({"KeepAlive":true} x)",
      R"([])",
  };
  for (const char* json : bad) {
    // A fresh message for each input, so nothing left by one decode affects the next.
    MapResponse r;
    EXPECT_TRUE(JsonDecode(json, r)) << json;
  }
}

TEST(PeerChange, AbsentFieldsMeanNoChange) {
  PeerChange pc;
  pc.NodeID = NodeID{9};
  // With only NodeID set, every optional field of the patch is left out.
  EXPECT_EQ(*JsonEncode(pc), R"({"NodeID":9})");
  PeerChange back;
  ASSERT_FALSE(JsonDecode(R"({"NodeID":9,"Endpoints":[],"CapMap":{},"KeySignature":"",)"
                          R"("Key":"nodekey:)" + kZeroHex + R"("})",
                          back));
  // Present but empty is a change (to nothing), not the absence of one.
  EXPECT_TRUE(back.Endpoints.has_value());
  EXPECT_TRUE(back.CapMap.has_value());
  EXPECT_TRUE(back.KeySignature.has_value());
  ASSERT_TRUE(back.Key.has_value());
  // A zero key that was written is still present, though IsZero holds.
  EXPECT_TRUE(back.Key->IsZero());
}

// A default RegisterRequest still writes Version, the three keys, Expiry, Followup, and Hostinfo
// and NodeKeySignature as null; the fields set below appear only once given values.
TEST(RegisterRequest, AlwaysWrittenFields) {
  RegisterRequest req;
  const std::string zeroNode = "nodekey:" + kZeroHex;
  EXPECT_EQ(*JsonEncode(req),
            R"({"Version":131,"NodeKey":")" + zeroNode + R"(","OldNodeKey":")" + zeroNode +
                R"(","NLKey":"nlpub:)" + kZeroHex +
                R"(","Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":null,)"
                R"("NodeKeySignature":null})");
  req.Expiry = Time::Unix(123, 0);
  req.Auth.emplace().AuthKey = "k";
  req.SignatureType = SignatureV2;
  req.Timestamp = Time::Unix(1700000000, 0);
  req.DeviceCert = {0xff};
  req.Ephemeral = true;
  req.Hostinfo.emplace().OS = "windows";
  std::string out = *JsonEncode(req);
  // Auth comes just before Expiry, and times are written as RFC 3339 text in UTC.
  EXPECT_NE(out.find(R"("Auth":{"AuthKey":"k"},"Expiry":"1970-01-01T00:02:03Z")"),
            std::string::npos)
      << out;
  // After Hostinfo come Ephemeral, SignatureType as its text name, Timestamp, and DeviceCert as
  // padded base64, in field order.
  EXPECT_NE(out.find(R"("Hostinfo":{"OS":"windows"},"Ephemeral":true,"NodeKeySignature":null,)"
                     R"("SignatureType":"signature-v2","Timestamp":"2023-11-14T22:13:20Z",)"
                     R"("DeviceCert":"/w=="})"),
            std::string::npos)
      << out;
}

// Every key is read and written back unchanged; "AA==" is base64 for the single byte zero.
TEST(RegisterResponse, Json) {
  const std::string json =
      R"({"User":{"ID":5,"DisplayName":"A"},"Login":{"ID":6,"Provider":"p","LoginName":"a@b",)"
      R"("DisplayName":"A"},"NodeKeyExpired":false,"MachineAuthorized":true,"AuthURL":"",)"
      R"("NodeKeySignature":"AA==","Error":""})";
  RegisterResponse r;
  ASSERT_FALSE(JsonDecode(json, r));
  EXPECT_EQ(r.User.ID, UserID{5});
  EXPECT_EQ(r.Login.ID, LoginID{6});
  EXPECT_EQ(r.NodeKeySignature, MarshaledSignature{0});
  EXPECT_EQ(*JsonEncode(r), json);
}

// Along with the keys a default MapRequest always writes, the set fields appear; EndpointTypes are
// written as numbers, EndpointSTUN as 2.
TEST(MapRequest, Json) {
  MapRequest req;
  req.Compress = "zstd";
  req.Stream = true;
  req.Endpoints = {MustParseAddrPort("1.2.3.4:41641")};
  req.EndpointTypes = {EndpointSTUN};
  req.HardwareAttestationKeySignatureTimestamp = Time::Unix(1, 0);
  EXPECT_EQ(*JsonEncode(req),
            R"({"Version":131,"Compress":"zstd","NodeKey":"nodekey:)" + kZeroHex +
                R"(","DiscoKey":"discokey:)" + kZeroHex +
                R"(","HardwareAttestationKeySignatureTimestamp":"1970-01-01T00:00:01Z",)"
                R"("Stream":true,"Hostinfo":null,"Endpoints":["1.2.3.4:41641"],"EndpointTypes":[2]})");
  MapRequest back;
  // Decoding the encoded text gives an equal request, so the round trip loses nothing.
  ASSERT_FALSE(JsonDecode(*JsonEncode(req), back));
  EXPECT_EQ(back, req);
}

// Smaller records: lower-case JSON keys for EarlyNoise and the TLS key response, fields written
// even when empty (Candidates and rules as null, DisplayMessage's three strings, SetDNSRequest's
// fields), and bytes as padded base64.
TEST(SmallRecords, Json) {
  EarlyNoise en;
  ASSERT_FALSE(JsonDecode(R"({"nodeKeyChallenge":"chalpub:)" + kHex1 + R"("})", en));
  EXPECT_EQ(en.NodeKeyChallenge.String(), "chalpub:" + kHex1);

  OverTLSPublicKeyResponse kr;
  ASSERT_FALSE(JsonDecode(R"({"legacyPublicKey":"mkey:)" + kZeroHex + R"(","publicKey":"mkey:)" +
                              kHex1 + R"("})",
                          kr));
  EXPECT_EQ(kr.PublicKey.String(), "mkey:" + kHex1);

  PingResponse pr;
  pr.Type = std::string(PingDisco);
  pr.LatencySeconds = 0.25;
  pr.PeerAPIPort = 443;
  EXPECT_EQ(*JsonEncode(pr), R"({"Type":"disco","LatencySeconds":0.25,"PeerAPIPort":443})");

  Endpoint ep{MustParseAddrPort("[::1]:5"), EndpointLocal};
  // An IPv6 address is written in brackets with its port, and the type as a number, EndpointLocal
  // as 1.
  EXPECT_EQ(*JsonEncode(ep), R"({"Addr":"[::1]:5","Type":1})");

  EXPECT_EQ(*JsonEncode(ControlDialPlan{}), R"({"Candidates":null})");
  EXPECT_EQ(*JsonEncode(SSHPolicy{}), R"({"rules":null})");
  EXPECT_EQ(*JsonEncode(DisplayMessage{}), R"({"Title":"","Text":"","Severity":""})");
  EXPECT_EQ(*JsonEncode(SetDNSRequest{}),
            R"({"Version":131,"NodeKey":"nodekey:)" + kZeroHex +
                R"(","Name":"","Type":"","Value":""})");
  PingRequest ping;
  ping.Payload = {1};
  EXPECT_EQ(*JsonEncode(ping), R"({"URL":"","Payload":"AQ=="})");
}

// A filled view encodes as its record and an empty one as null; decoding fills an empty view, and
// a second decode into a filled one fails with "already initialized".
TEST(Views, ReadOnlyHandles) {
  UserProfile up{UserID{1}, "a@b", "A", ""};
  UserProfileView v(up);
  EXPECT_EQ(v->LoginName, "a@b");
  EXPECT_EQ(*JsonEncode(v), R"({"ID":1,"LoginName":"a@b","DisplayName":"A"})");

  DERPMapView dv;
  EXPECT_EQ(*JsonEncode(dv), "null");
  ASSERT_FALSE(JsonDecode(R"({"Regions":{"10":null,"2":null,"7":null}})", dv));
  // RegionIDs are in numeric order, 2, 7, 10, though the JSON listed "10" first.
  EXPECT_EQ(dv->RegionIDs(), (std::vector<int>{2, 7, 10}));
  EXPECT_EQ(JsonDecode("{}", dv).Text(), "already initialized");

  SSHPolicyView sv;
  ASSERT_FALSE(JsonDecode(R"({"rules":[]})", sv));
  EXPECT_TRUE(sv->Rules.has_value());
}

}  // namespace
}  // namespace nyx::corvcfg
