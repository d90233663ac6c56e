// Golden fixtures for the control protocol records.
//
// testing/golden/make_fixtures.py writes JSON as a coordination server sends it and the bytes the
// node must write back; it is written from the record definitions alone, independently of this
// codec. Every case of its manifest is decoded here into its record, re-encoded and compared byte
// for byte (or must fail with the expected text). The typed tests below check what the decoder
// made of the fixtures: keys, addresses, times, enums, absent versus empty lists, raw values.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/netip.h"
#include "base/time.h"
#include "corvcfg/derp_map.h"
#include "corvcfg/dns_config.h"
#include "corvcfg/filter_types.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/register.h"
#include "types/opt/bool.h"

namespace nyx::corvcfg {
namespace {

// NYX_GOLDEN_DIR from the build takes priority. Otherwise the path is built from this source
// file's own path as __FILE__ gives it, so the fixtures are found from any working directory when
// that path is absolute.
std::filesystem::path GoldenDir() {
#ifdef NYX_GOLDEN_DIR
  return NYX_GOLDEN_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path() / "../../testing/golden/fixtures";
#endif
}

// Reads a whole fixture in binary mode, so there is no line-ending translation and encoded bytes
// can be compared exactly. A missing file records a non-fatal failure and yields "", so the
// calling test still runs and reports its own mismatches as well.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(GoldenDir() / name, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read fixture " << (GoldenDir() / name);
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One manifest row. Its columns in order are the case name, the record type (a key of Codecs), the
// input fixture file, the expected output file and the expected error text.
struct GoldenCase {
  std::string name;
  std::string record;
  std::string in;
  std::string out;  // "ERROR" for inputs that must fail
  std::string error;  // text the failure must contain ("" = any failure)
};

// Lets gtest show a case by its name alone in failure messages, instead of dumping every field.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Parses manifest.tsv into one case per line, skipping blank lines and lines that start with '#'.
// A manifest that cannot be opened yields an empty list, and GoldenManifest reports that.
std::vector<GoldenCase> LoadManifest() {
  std::vector<GoldenCase> cases;
  std::ifstream in(GoldenDir() / "manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // When no tab is left, substr with length npos takes the rest of the line. So "a\tb" gives
      // "a" then "b", and a trailing tab gives a final empty column.
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Short rows are padded with empty columns and extra columns are dropped. A four-column row
    // such as "bad\tNode\tx.in.json\tERROR" gets an error of "" and so accepts any failure.
    cols.resize(5);
    cases.push_back({cols[0], cols[1], cols[2], cols[3], cols[4]});
  }
  return cases;
}

// Decode into a fresh record and re-encode; the error's text on failure.
using RoundTripFn = std::function<Result<std::string>(std::string_view)>;

// T is default-constructed, so fields missing from the input keep their defaults. A decode error
// is returned as the Result's error, and nothing is encoded in that case.
template <class T>
Result<std::string> RoundTrip(std::string_view in) {
  T v{};
  if (Error err = JsonDecode(in, v)) return err;
  return JsonEncode(v);
}

const std::map<std::string, RoundTripFn>& Codecs() {
  // Built once, on the first call, as a function-local static. Each key must match a manifest
  // record column. GoldenManifest checks that every key has a case and that every case's record
  // has a key.
  static const std::map<std::string, RoundTripFn> codecs = {
      {"User", RoundTrip<User>},
      {"Login", RoundTrip<Login>},
      {"UserProfile", RoundTrip<UserProfile>},
      {"Node", RoundTrip<Node>},
      {"Hostinfo", RoundTrip<Hostinfo>},
      {"NetInfo", RoundTrip<NetInfo>},
      {"RegisterRequest", RoundTrip<RegisterRequest>},
      {"RegisterResponse", RoundTrip<RegisterResponse>},
      {"MapRequest", RoundTrip<MapRequest>},
      {"MapResponse", RoundTrip<MapResponse>},
      {"PeerChange", RoundTrip<PeerChange>},
      {"PingRequest", RoundTrip<PingRequest>},
      {"PingResponse", RoundTrip<PingResponse>},
      {"Debug", RoundTrip<Debug>},
      {"ControlDialPlan", RoundTrip<ControlDialPlan>},
      {"ClientVersion", RoundTrip<ClientVersion>},
      {"DisplayMessage", RoundTrip<DisplayMessage>},
      {"TKAInfo", RoundTrip<TKAInfo>},
      {"EarlyNoise", RoundTrip<EarlyNoise>},
      {"OverTLSPublicKeyResponse", RoundTrip<OverTLSPublicKeyResponse>},
      {"SetDNSRequest", RoundTrip<SetDNSRequest>},
      {"DERPMap", RoundTrip<DERPMap>},
      {"FilterRule", RoundTrip<FilterRule>},
      {"VIPService", RoundTrip<VIPService>},
      {"DNSConfig", RoundTrip<DNSConfig>},
      {"MachineStatus", RoundTrip<MachineStatus>},
      {"OptBool", RoundTrip<opt::Bool>},
  };
  return codecs;
}

// Cases where the codec and the fixture disagree and the fixture follows the record definitions;
// each names the disagreement until the codec is fixed.
const std::map<std::string, std::string>& KnownDisagreements() {
  // Keyed by case name; the value is the message shown when that case is skipped. There are no
  // entries, so the test's skip branch is not taken.
  static const std::map<std::string, std::string> known = {
  };
  return known;
}

class GoldenRoundTrip : public testing::TestWithParam<GoldenCase> {};

// Runs once per manifest case. It decodes the input with the codec for its record, then either
// expects a failure or compares the re-encoded bytes with the expected output file.
TEST_P(GoldenRoundTrip, Case) {
  const GoldenCase& c = GetParam();
  auto codec = Codecs().find(c.record);
  // ASSERT ends the test here, so codec->second is never called through end().
  ASSERT_NE(codec, Codecs().end()) << "no codec registered for record " << c.record;
  const std::string in = ReadFixture(c.in);
  Result<std::string> got = codec->second(in);
  if (auto it = KnownDisagreements().find(c.name); it != KnownDisagreements().end()) {
    // Skipped only while the disagreement stands.
    ASSERT_NE(c.out, "ERROR");
    // A listed case that now matches fails instead of skipping, so an entry cannot outlive the
    // disagreement it names.
    if (got.ok() && got.value() == ReadFixture(c.out)) {
      FAIL() << "the codec now writes the expected bytes; remove " << c.name
             << " from KnownDisagreements";
    }
    GTEST_SKIP() << it->second;
  }
  if (c.out == "ERROR") {
    // The message, including got.value(), is evaluated only when the assertion fails, and that
    // happens only when decoding succeeded.
    ASSERT_FALSE(got.ok()) << "decoding must fail but wrote " << got.value();
    // find("") returns 0, so an empty error column accepts any failure text.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << "error " << got.error().Text() << "\nshould contain " << c.error;
    return;
  }
  // error() is read only in the failure message, which is evaluated only when got holds an error.
  ASSERT_TRUE(got.ok()) << "decode/encode failed: " << got.error().Text() << "\ninput: " << in;
  const std::string want = ReadFixture(c.out);
  EXPECT_EQ(got.value(), want) << "input: " << in;
  // The canonical form reads back to the same bytes.
  Result<std::string> again = codec->second(want);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again.value(), want);
}

// The manifest is read when the suite is registered. Each test is named after its case, so case
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenRoundTrip, testing::ValuesIn(LoadManifest()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.name;
                         });

// Checks coverage in both directions. operator[] on seen yields false for any codec whose record
// has no case, which fails the second loop.
TEST(GoldenManifest, EveryRecordHasCasesAndACodec) {
  std::vector<GoldenCase> cases = LoadManifest();
  // Also catches a missing or unreadable manifest, which otherwise leaves the parameterised suite
  // with no cases.
  ASSERT_FALSE(cases.empty()) << "no manifest under " << GoldenDir();
  std::map<std::string, bool> seen;
  for (const GoldenCase& c : cases) {
    EXPECT_TRUE(Codecs().contains(c.record)) << c.name << ": " << c.record;
    seen[c.record] = true;
  }
  for (const auto& [record, fn] : Codecs()) EXPECT_TRUE(seen[record]) << record;
}

// --- typed checks of what the decoder made of the fixtures ---

template <class T>
T DecodeFixture(const std::string& name) {
  // Decodes only the input half of a fixture, name + ".in.json". A decode error is non-fatal, so
  // the caller still gets whatever was filled in and its own checks report what differs.
  T v{};
  Error err = JsonDecode(ReadFixture(name + ".in.json"), v);
  EXPECT_FALSE(err) << name << ": " << err.Text();
  return v;
}

// Expected keys as lowercase hex. Typed joins each one to a key type's text prefix to form the
// String() that key must print.
constexpr std::string_view kNK1 = "35971be6e9bb024a895582fe0e42e04848a86da550aaef0fccbfba86f99f617d";
constexpr std::string_view kNK2 = "1779f59f4df251f6b81aeb08fb52a5d84ad4eef833c7fdf0bc576cd1aab11d24";
constexpr std::string_view kMK1 = "f7a7266df8b420793d51b92561955db28792ce00570593d47d44d954189b3685";
constexpr std::string_view kDK1 = "a3e79dea48cbc610a6b97ba0e382d927656721f1551949b6f5a47e50d2e97b69";
constexpr std::string_view kNL1 = "6f9339f203459e84f1468b94470520005aa3a8439000d0f69118d92df0d85a88";

// For example, Typed("mkey:", kMK1) is "mkey:" followed by the 64 hex characters of kMK1.
std::string Typed(std::string_view prefix, std::string_view hex) {
  return std::string(prefix) + std::string(hex);
}

// Each int is narrowed to uint8_t, so values should lie in 0..255. Character literals such as 'h'
// work through their code.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(GoldenNode, FullDecodesEveryKind) {
  Node n = DecodeFixture<Node>("node_full");
  // The int64 maximum must come through exactly, so the decoder cannot read integer fields through
  // a double.
  EXPECT_EQ(n.ID, NodeID{std::numeric_limits<int64_t>::max()});  // key "id"
  EXPECT_EQ(n.User, UserID{42});                                   // key "USER"
  // Negative IDs are accepted as given.
  EXPECT_EQ(n.Sharer, UserID{-7});
  EXPECT_EQ(n.Key.String(), Typed("nodekey:", kNK1));  // given in upper case
  EXPECT_EQ(n.Machine.String(), Typed("mkey:", kMK1));
  EXPECT_EQ(n.DiscoKey.String(), Typed("discokey:", kDK1));
  // "2027-03-01T10:20:30.123456789+05:30"
  EXPECT_EQ(n.KeyExpiry, Time::Unix(1803876630, 123456789));
  EXPECT_EQ(n.KeySignature, Bytes({1, 2, 3}));
  ASSERT_TRUE(n.Addresses.has_value());
  ASSERT_EQ(n.Addresses->size(), 2u);
  // List order is kept; index 1 is the second address in the input.
  EXPECT_EQ((*n.Addresses)[1], MustParsePrefix("fd7a:115c:a1e0::1/128"));
  ASSERT_TRUE(n.AllowedIPs.has_value());
  ASSERT_EQ(n.AllowedIPs->size(), 3u);
  // A prefix keeps the address bits it was given.
  EXPECT_EQ((*n.AllowedIPs)[2].Addr(), MustParseAddr("192.168.1.77"));
  EXPECT_EQ((*n.AllowedIPs)[2].Bits(), 24);
  ASSERT_EQ(n.Endpoints.size(), 2u);
  EXPECT_EQ(n.Endpoints[1], MustParseAddrPort("[2001:db8::1:0:0:1]:41641"));
  EXPECT_EQ(n.LegacyDERPString, "127.3.3.40:7");
  ASSERT_TRUE(n.Hostinfo.Valid());
  EXPECT_EQ(n.Hostinfo->Hostname, "HOST-1");
  EXPECT_EQ(n.Created, Time::Unix(1735787045, 0));
  ASSERT_TRUE(n.LastSeen.has_value());
  EXPECT_EQ(*n.LastSeen, Time::Unix(1797422400, 500000000));
  ASSERT_TRUE(n.Online.has_value());  // present false is not absent (unknown)
  EXPECT_FALSE(*n.Online);
  ASSERT_TRUE(n.CapMap.contains("example-cap"));
  // A cap with an empty value list is still present, which is why HasCap("example-cap") holds
  // below.
  EXPECT_TRUE(n.CapMap.at("example-cap").empty());
  const auto& debug = n.CapMap.at("https://example.com/cap/debug");
  ASSERT_EQ(debug.size(), 4u);
  // Raw values keep their JSON text: an object, a quoted string, a number with its trailing zero
  // ("12.50", not reparsed as 12.5) and a literal null.
  EXPECT_EQ(debug[0].str(), R"({"a":1,"b":[true,"x"]})");
  EXPECT_EQ(debug[1].str(), R"("str")");
  EXPECT_EQ(debug[2].str(), "12.50");
  EXPECT_EQ(debug[3].str(), "null");
  // Reading keeps a raw value's exact text (without the whitespace around it).
  Node raw = DecodeFixture<Node>("node_capmap_raw_verbatim");
  ASSERT_EQ(raw.CapMap.count("cap"), 1u);
  ASSERT_EQ(raw.CapMap.at("cap").size(), 2u);
  EXPECT_EQ(raw.CapMap.at("cap")[0].str(), R"({"a" : 1,  "b":[true, "x<y"]})");
  // "[ ]" keeps its inner space, so nothing inside a raw value is reformatted.
  EXPECT_EQ(raw.CapMap.at("cap")[1].str(), "[ ]");
  EXPECT_TRUE(n.HasCap("example-cap"));
  EXPECT_FALSE(n.HasCap("https://example.com/cap/example-legacy"));  // only in the legacy list
  ASSERT_TRUE(n.SelfNodeV4MasqAddrForThisPeer.has_value());
  // Both masquerade addresses are optional. They are present here and absent in node_nulls.
  EXPECT_EQ(*n.SelfNodeV4MasqAddrForThisPeer, MustParseAddr("100.100.1.1"));
  ASSERT_TRUE(n.SelfNodeV6MasqAddrForThisPeer.has_value());
  EXPECT_EQ(*n.SelfNodeV6MasqAddrForThisPeer, MustParseAddr("fd7a:115c:a1e0::9"));
  ASSERT_EQ(n.ExitNodeDNSResolvers.size(), 2u);
  EXPECT_TRUE(n.ExitNodeDNSResolvers[1].UseWithExitNode);
}

TEST(GoldenNode, AbsentAndEmptyLists) {
  // An absent key and a null both give nullopt for an optional list or value. Only a present []
  // gives a present, empty vector.
  Node minimal = DecodeFixture<Node>("node_minimal");
  EXPECT_FALSE(minimal.Addresses.has_value());
  EXPECT_FALSE(minimal.AllowedIPs.has_value());
  EXPECT_FALSE(minimal.Hostinfo.Valid());
  EXPECT_FALSE(minimal.Online.has_value());
  EXPECT_FALSE(minimal.LastSeen.has_value());
  // An absent key decodes to the zero key rather than failing.
  EXPECT_TRUE(minimal.Key.IsZero());

  Node nulls = DecodeFixture<Node>("node_nulls");
  EXPECT_FALSE(nulls.Addresses.has_value());
  EXPECT_FALSE(nulls.Online.has_value());
  EXPECT_FALSE(nulls.SelfNodeV4MasqAddrForThisPeer.has_value());

  Node zero = DecodeFixture<Node>("node_zero_values");
  ASSERT_TRUE(zero.Addresses.has_value());
  EXPECT_TRUE(zero.Addresses->empty());
  ASSERT_TRUE(zero.AllowedIPs.has_value());
  EXPECT_TRUE(zero.AllowedIPs->empty());
  // Zero values given explicitly decode to the zero time and the zero machine key.
  EXPECT_TRUE(zero.KeyExpiry.IsZero());
  EXPECT_TRUE(zero.Machine.IsZero());
}

TEST(GoldenHostinfo, OptBoolsOptionalRecordsAndStrings) {
  Hostinfo parts = DecodeFixture<Hostinfo>("hostinfo_optbool_and_empty_parts");
  EXPECT_EQ(parts.Container, opt::Bool::Unset());  // null reads as "unset"
  EXPECT_EQ(parts.Desktop, opt::Bool());            // absent stays the empty text
  // After this fixture, the test requires all three optional records to be present even though
  // their parts are empty.
  EXPECT_TRUE(parts.NetInfo.has_value());
  EXPECT_TRUE(parts.Location.has_value());
  EXPECT_TRUE(parts.TPM.has_value());

  Hostinfo full = DecodeFixture<Hostinfo>("hostinfo_full");
  EXPECT_EQ(full.Container, opt::Bool::False());
  EXPECT_EQ(full.Desktop, opt::Bool::True());
  EXPECT_EQ(full.Userspace, opt::Bool::Unset());
  ASSERT_EQ(full.SSH_HostKeys.size(), 1u);  // key "SSHHOSTKEYS" matched without case
  ASSERT_EQ(full.Services.size(), 2u);
  EXPECT_EQ(full.Services[0].Port, 65535);
  EXPECT_EQ(full.Services[1].Proto, "peerapi-dns-proxy");  // keys "proto", "port"
  ASSERT_TRUE(full.TPM.has_value());
  // The uint64 maximum lies beyond what a double holds exactly, so this field must be parsed as an
  // unsigned integer.
  EXPECT_EQ(full.TPM->FirmwareVersion, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(full.Location.has_value());
  // Non-ASCII text is kept as its UTF-8 bytes.
  EXPECT_EQ(full.Location->City, "İstanbul");
  EXPECT_DOUBLE_EQ(full.Location->Latitude, 41.0082);
  ASSERT_EQ(full.RoutableIPs.size(), 2u);
  EXPECT_EQ(full.RoutableIPs[1], MustParsePrefix("2001:db8::/64"));

  Hostinfo esc = DecodeFixture<Hostinfo>("hostinfo_string_escapes");
  // Every character here is what the decoder must produce. The list includes U+2028 and U+2029, C0
  // controls, an escaped quote, backslash and slash, and a character outside the basic plane,
  // which JSON can give only as a surrogate pair or as raw UTF-8.
  EXPECT_EQ(esc.Hostname,
            "a<b>&c \u2028 \u2029 \x01\x1f \" \\ / \n\t\r \u00e9 \U0001F600 \U0001F600 \u00e9 \x7f");
}

TEST(GoldenNetInfo, LatenciesAndTriStates) {
  NetInfo ni = DecodeFixture<NetInfo>("netinfo_full");
  EXPECT_EQ(ni.OSHasIPv6, opt::Bool::Unset());
  EXPECT_EQ(ni.WorkingIPv6, opt::Bool::False());
  // Every latency entry is kept. The two read below sit at very small and very large magnitudes.
  EXPECT_EQ(ni.DERPLatency.size(), 10u);
  EXPECT_DOUBLE_EQ(ni.DERPLatency.at("10-v4"), 1e-7);
  EXPECT_DOUBLE_EQ(ni.DERPLatency.at("3-v4"), 1e21);
  // The "active-" prefix and the "U" show that HavePortMap and UPnP were true; PortMapSummary has
  // the per-protocol rules.
  EXPECT_EQ(ni.PortMapSummary(), "active-Ux");  // PMP false: nothing; PCP "unset": x
}

TEST(GoldenRegisterRequest, KeysTimesAndSignatureTypes) {
  RegisterRequest lo = DecodeFixture<RegisterRequest>("register_request_logout");
  EXPECT_EQ(lo.NodeKey.String(), Typed("nodekey:", kNK2));  // key "nodekey"
  EXPECT_EQ(lo.OldNodeKey.String(), Typed("nodekey:", kNK1));
  EXPECT_EQ(lo.NLKey.String(), Typed("nlpub:", kNL1));  // read from "clpub:"
  EXPECT_EQ(lo.Expiry, Time::Unix(123, 0));
  ASSERT_TRUE(lo.Timestamp.has_value());
  EXPECT_EQ(*lo.Timestamp, Time::Unix(1797422645, 0));  // "2026-12-16T15:04:05+03:00"
  EXPECT_EQ(lo.SignatureType, SignatureV2);
  // A single zero byte, which is distinct from an empty signature.
  EXPECT_EQ(lo.DeviceCert, Bytes({0}));
  EXPECT_EQ(lo.Signature, Bytes({0xff, 0xef}));
  ASSERT_TRUE(lo.NodeKeySignature.has_value());
  EXPECT_EQ(*lo.NodeKeySignature, Bytes({1, 2}));
  ASSERT_TRUE(lo.Auth.has_value());
  ASSERT_TRUE(lo.Auth->Oauth2Token.has_value());
  EXPECT_EQ(lo.Auth->Oauth2Token->AccessToken, "at");   // key "ACCESS_TOKEN"
  EXPECT_EQ(lo.Auth->Oauth2Token->RefreshToken, "rt");  // key "Refresh_Token"
  // The token expiry keeps its one-nanosecond fraction.
  EXPECT_EQ(lo.Auth->Oauth2Token->Expiry, Time::Unix(1798761600, 1));
  ASSERT_TRUE(lo.Hostinfo.has_value());

  RegisterRequest first = DecodeFixture<RegisterRequest>("register_request_first");
  // A first registration carries no node-key signature, zero old key and expiry, and
  // SignatureNone.
  EXPECT_FALSE(first.NodeKeySignature.has_value());
  EXPECT_TRUE(first.OldNodeKey.IsZero());
  EXPECT_TRUE(first.Expiry.IsZero());
  EXPECT_EQ(first.SignatureType, SignatureNone);
  ASSERT_TRUE(first.Auth.has_value());
  EXPECT_EQ(first.Auth->AuthKey, "cvkey-auth-0123");

  // Pairs each fixture with its expected SignatureType. The _unknown_7 case must keep the numeric
  // value 7 rather than collapse to SignatureUnknown.
  struct {
    const char* fixture;
    SignatureType want;
  } sigs[] = {
      {"register_request_sigtype_v1", SignatureV1},
      {"register_request_sigtype_unknown", SignatureUnknown},
      {"register_request_sigtype_unknown_7", SignatureType{7}},
      {"register_request_sigtype_other_text", SignatureUnknown},
      {"register_request_sigtype_unknown_2", SignatureV1},
  };
  for (const auto& s : sigs) {
    EXPECT_EQ(DecodeFixture<RegisterRequest>(s.fixture).SignatureType, s.want) << s.fixture;
  }

  // Present zero values stay present: a zero timestamp and an empty signature are not the same as
  // absent ones.
  RegisterRequest zero = DecodeFixture<RegisterRequest>("register_request_present_zero_parts");
  ASSERT_TRUE(zero.Timestamp.has_value());
  EXPECT_TRUE(zero.Timestamp->IsZero());
  ASSERT_TRUE(zero.NodeKeySignature.has_value());
  EXPECT_TRUE(zero.NodeKeySignature->empty());
}

TEST(GoldenRegisterResponse, IdentitiesAndSignature) {
  RegisterResponse r = DecodeFixture<RegisterResponse>("register_response_full");
  EXPECT_EQ(r.User.ID, UserID{17});
  // The fractional .9 second is kept as 900000000 nanoseconds.
  EXPECT_EQ(r.User.Created, Time::Unix(1709279999, 900000000));  // "...23:59:59.9-08:00"
  EXPECT_EQ(r.Login.ID, LoginID{-3});
  ASSERT_TRUE(r.NodeKeySignature.has_value());  // "" is present and empty
  EXPECT_TRUE(r.NodeKeySignature->empty());
  // U+2028 survives inside the error text.
  EXPECT_EQ(r.Error, "refused: \u2028line");
  // With no key at all the signature is absent, unlike the present "" in register_response_full.
  EXPECT_FALSE(DecodeFixture<RegisterResponse>("register_response_empty").NodeKeySignature.has_value());
}

TEST(GoldenMapRequest, EndpointsAndAttestation) {
  MapRequest m = DecodeFixture<MapRequest>("map_request_full");
  EXPECT_FALSE(m.HardwareAttestationKey.IsZero());
  ASSERT_EQ(m.Endpoints.size(), 3u);
  EXPECT_EQ(m.Endpoints[1], MustParseAddrPort("[fe80::1]:41641"));
  // Endpoint types decode to enum values in the order given.
  EXPECT_EQ(m.EndpointTypes,
            (std::vector<EndpointType>{EndpointLocal, EndpointSTUN, EndpointExplicitConf}));
  // A negative session sequence is kept as given.
  EXPECT_EQ(m.MapSessionSeq, -1);
  EXPECT_EQ(m.HardwareAttestationKeySignatureTimestamp, Time::Unix(1797422400, 0));

  MapRequest z = DecodeFixture<MapRequest>("map_request_zero_values");
  EXPECT_TRUE(z.HardwareAttestationKey.IsZero());  // "" reads as the zero key
  EXPECT_TRUE(z.DiscoKey.IsZero());
}

TEST(GoldenMapResponse, KeepAliveHasNothingElse) {
  // In a keep-alive response, every optional part is absent, every map is empty and both OptBools
  // hold the empty value.
  MapResponse r = DecodeFixture<MapResponse>("map_response_keepalive");
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_FALSE(r.Node.has_value());
  EXPECT_FALSE(r.DERPMap.has_value());
  EXPECT_FALSE(r.DNSConfig.has_value());
  EXPECT_FALSE(r.PacketFilter.has_value());
  EXPECT_FALSE(r.Health.has_value());
  EXPECT_FALSE(r.ControlTime.has_value());
  EXPECT_FALSE(r.Debug.has_value());
  EXPECT_FALSE(r.Peers.has_value());
  EXPECT_FALSE(r.PeersChanged.has_value());
  EXPECT_FALSE(r.PeersRemoved.has_value());
  EXPECT_FALSE(r.UserProfiles.has_value());
  EXPECT_TRUE(r.PacketFilters.empty());
  EXPECT_TRUE(r.DisplayMessages.empty());
  EXPECT_EQ(r.CollectServices, opt::Bool());
  EXPECT_EQ(r.DeprecatedDefaultAutoUpdate, opt::Bool());
}

TEST(GoldenMapResponse, PresentEmptyListsAreNotAbsent) {
  MapResponse r = DecodeFixture<MapResponse>("map_response_empty_lists");
  ASSERT_TRUE(r.Health.has_value());  // an empty list clears the health problems
  EXPECT_TRUE(r.Health->empty());
  ASSERT_TRUE(r.PacketFilter.has_value());  // a present filter replaces the "base" chunk
  EXPECT_TRUE(r.PacketFilter->empty());
  // Present peer lists make the response more than per-peer changes.
  ASSERT_TRUE(r.Peers.has_value() && r.PeersChanged.has_value() && r.PeersRemoved.has_value() &&
              r.UserProfiles.has_value());
  EXPECT_TRUE(r.Peers->empty() && r.PeersChanged->empty() && r.PeersRemoved->empty() &&
              r.UserProfiles->empty());
  // A present null or "unset" here reads as Unset, not as the empty value that keep-alive gets.
  EXPECT_EQ(r.CollectServices, opt::Bool::Unset());
}

TEST(GoldenMapResponse, DeltasKeepNullsAndIntegerKeys) {
  MapResponse r = DecodeFixture<MapResponse>("map_response_deltas");
  ASSERT_TRUE(r.PeersRemoved.has_value());
  // Removal order is kept as given, not sorted.
  EXPECT_EQ(*r.PeersRemoved, (std::vector<NodeID>{NodeID{9}, NodeID{2}, NodeID{7}}));
  // JSON object keys are strings; here they decode to NodeID keys, the negative -3 included.
  EXPECT_EQ(r.PeerSeenChange, (std::map<NodeID, bool>{
                                  {NodeID{-3}, true}, {NodeID{2}, false}, {NodeID{7}, true}, {NodeID{10}, true}}));
  EXPECT_EQ(r.OnlineChange.at(NodeID{20}), false);
  // Four filters: the two null values stay as keys holding nullopt instead of being dropped,
  // beside a present empty list and a present list.
  ASSERT_EQ(r.PacketFilters.size(), 4u);
  EXPECT_FALSE(r.PacketFilters.at("*").has_value());
  EXPECT_FALSE(r.PacketFilters.at("Zeta").has_value());
  ASSERT_TRUE(r.PacketFilters.at("app-connector").has_value());
  EXPECT_TRUE(r.PacketFilters.at("app-connector")->empty());
  const auto& base = r.PacketFilters.at("base");
  ASSERT_TRUE(base.has_value());
  ASSERT_EQ(base->size(), 1u);
  EXPECT_EQ((*base)[0].IPProto, (std::vector<int>{6, 17}));
  ASSERT_EQ((*base)[0].DstPorts.size(), 1u);
  // Bits is present as 32.
  EXPECT_EQ((*base)[0].DstPorts[0].Bits, std::optional<int>(32));
  // A single port reads as the range 22..22.
  EXPECT_EQ((*base)[0].DstPorts[0].Ports, (PortRange{22, 22}));
  // Null messages are kept as keys holding nullopt, as with PacketFilters.
  ASSERT_EQ(r.DisplayMessages.size(), 4u);
  EXPECT_FALSE(r.DisplayMessages.at("*").has_value());
  EXPECT_FALSE(r.DisplayMessages.at("msg-c").has_value());
  ASSERT_TRUE(r.DisplayMessages.at("msg-b").has_value());
  ASSERT_TRUE(r.DisplayMessages.at("msg-b")->PrimaryAction.has_value());
  EXPECT_EQ(r.DisplayMessages.at("msg-b")->PrimaryAction->Label, "Fix");
  ASSERT_EQ(r.PeersChangedPatch.size(), 2u);
  // Patch fields are optional one by one: Online is present and true, LastSeen is absent.
  EXPECT_EQ(r.PeersChangedPatch[0].Online, std::optional<bool>(true));
  EXPECT_FALSE(r.PeersChangedPatch[0].LastSeen.has_value());
  ASSERT_TRUE(r.Health.has_value());
  EXPECT_TRUE(r.Health->empty());
  ASSERT_TRUE(r.ControlTime.has_value());
  // A present zero ControlTime stays present.
  EXPECT_TRUE(r.ControlTime->IsZero());
  EXPECT_EQ(r.CollectServices, opt::Bool::Unset());
  EXPECT_EQ(r.DeprecatedDefaultAutoUpdate, opt::Bool::True());
}

TEST(GoldenMapResponse, FullCarriesNestedRecords) {
  MapResponse r = DecodeFixture<MapResponse>("map_response_full");
  ASSERT_TRUE(r.PingRequest.has_value());
  EXPECT_EQ(r.PingRequest->IP, MustParseAddr("100.64.0.2"));
  EXPECT_EQ(r.PingRequest->Payload, Bytes({'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(r.Node.has_value());
  // The self node's capabilities are reached through HasCap.
  EXPECT_TRUE(r.Node->HasCap("default-auto-update"));
  ASSERT_TRUE(r.Peers.has_value());
  ASSERT_EQ(r.Peers->size(), 2u);
  EXPECT_TRUE((*r.Peers)[0].Addresses.has_value());
  EXPECT_FALSE((*r.Peers)[1].Addresses.has_value());  // null
  EXPECT_EQ((*r.Peers)[0].HomeDERP, 1);
  ASSERT_TRUE(r.DERPMap.has_value());
  ASSERT_TRUE(r.DERPMap->Regions.has_value());
  EXPECT_EQ(r.DERPMap->Regions->size(), 1u);
  ASSERT_TRUE(r.Debug.has_value());
  EXPECT_EQ(r.Debug->Exit, std::optional<int32_t>(0));  // present 0 is an order to exit with 0
  ASSERT_TRUE(r.ControlDialPlan.has_value());
  ASSERT_TRUE(r.ControlDialPlan->Candidates.has_value());
  ASSERT_EQ(r.ControlDialPlan->Candidates->size(), 2u);
  // A dial candidate without a usable IP still decodes, with an invalid IP beside its ACE host
  // name.
  EXPECT_FALSE((*r.ControlDialPlan->Candidates)[1].IP.IsValid());
  EXPECT_EQ((*r.ControlDialPlan->Candidates)[1].ACEHost, "ace.example");
  ASSERT_TRUE(r.ControlTime.has_value());
  EXPECT_EQ(*r.ControlTime, Time::Unix(1797424496, 0));
  EXPECT_EQ(r.CollectServices, opt::Bool::True());
  EXPECT_EQ(r.DeprecatedDefaultAutoUpdate, opt::Bool::False());
}

TEST(GoldenPeerChange, PresentZeroIsAChange) {
  PeerChange z = DecodeFixture<PeerChange>("peer_change_present_zero");
  // A present zero key, a false Online and a zero LastSeen are changes to apply, distinct from the
  // absent fields in peer_change_minimal.
  ASSERT_TRUE(z.Key.has_value());
  EXPECT_TRUE(z.Key->IsZero());
  EXPECT_EQ(z.Online, std::optional<bool>(false));
  ASSERT_TRUE(z.LastSeen.has_value());
  EXPECT_TRUE(z.LastSeen->IsZero());

  PeerChange m = DecodeFixture<PeerChange>("peer_change_minimal");
  EXPECT_EQ(m.NodeID, NodeID{5});
  EXPECT_FALSE(m.Key.has_value());
  EXPECT_FALSE(m.DiscoKey.has_value());
  EXPECT_FALSE(m.Online.has_value());
  EXPECT_FALSE(m.LastSeen.has_value());
  EXPECT_FALSE(m.KeyExpiry.has_value());
  EXPECT_FALSE(m.CapMap.has_value());
  EXPECT_FALSE(m.Endpoints.has_value());

  PeerChange t = DecodeFixture<PeerChange>("peer_change_times");
  // Times keep their fractional seconds as nanoseconds.
  EXPECT_EQ(t.LastSeen, std::optional<Time>(Time::Unix(1797424496, 123456789)));
  EXPECT_EQ(t.KeyExpiry, std::optional<Time>(Time::Unix(1798763400, 100000000)));
}

TEST(GoldenDERPMap, RegionsNullsAndKeys) {
  DERPMap m = DecodeFixture<DERPMap>("derp_map_full");
  ASSERT_TRUE(m.Regions.has_value());
  // Regions are keyed by region number; the five entries include a null one.
  ASSERT_EQ(m.Regions->size(), 5u);
  EXPECT_FALSE(m.Regions->at(7).has_value());  // a null region is kept until the map session
  ASSERT_TRUE(m.Regions->at(10).has_value());
  const DERPRegion& fra = *m.Regions->at(10);
  EXPECT_TRUE(fra.Avoid);
  ASSERT_TRUE(fra.Nodes.has_value());
  ASSERT_EQ(fra.Nodes->size(), 1u);
  // A STUN port of -1 is read as given.
  EXPECT_EQ((*fra.Nodes)[0].STUNPort, -1);
  EXPECT_EQ((*fra.Nodes)[0].DERPPort, 8443);
  EXPECT_TRUE((*fra.Nodes)[0].IPv6Disabled());
  // A present empty node list, in contrast to region 3, whose list is absent.
  ASSERT_TRUE(m.Regions->at(900)->Nodes.has_value());
  EXPECT_TRUE(m.Regions->at(900)->Nodes->empty());
  EXPECT_FALSE(m.Regions->at(3)->Nodes.has_value());
  ASSERT_TRUE(m.HomeParams.has_value());
  // RegionScore is keyed by integer region number.
  EXPECT_DOUBLE_EQ(m.HomeParams->RegionScore.at(2), 1.25);
  EXPECT_TRUE(m.OmitDefaultRegions);

  // An absent Regions map differs from the present empty map that follows.
  EXPECT_FALSE(DecodeFixture<DERPMap>("derp_map_empty").Regions.has_value());
  DERPMap e = DecodeFixture<DERPMap>("derp_map_empty_regions");
  ASSERT_TRUE(e.Regions.has_value());
  EXPECT_TRUE(e.Regions->empty());
}

TEST(GoldenFilter, RulesAndPortRanges) {
  FilterRule r = DecodeFixture<FilterRule>("filter_rule_full");
  ASSERT_TRUE(r.SrcIPs.has_value());
  EXPECT_EQ(r.SrcIPs->size(), 3u);
  ASSERT_EQ(r.DstPorts.size(), 3u);
  EXPECT_EQ(r.DstPorts[0].Ports, PortRangeAny);
  // Bits is optional: this entry gives none, unlike the present 0 in the next one.
  EXPECT_FALSE(r.DstPorts[0].Bits.has_value());
  EXPECT_EQ(r.DstPorts[1].Bits, std::optional<int>(0));  // present 0 is kept
  EXPECT_EQ(r.DstPorts[2].IP, "fd7a:115c:a1e0::/48");     // key "ip"
  ASSERT_EQ(r.CapGrant.size(), 2u);
  // Cap values in a grant are raw JSON values, kept as text just as in Node's CapMap.
  ASSERT_TRUE(r.CapGrant[0].CapMap.HasCapability("https://example.com/cap/relay"));
  EXPECT_EQ(r.CapGrant[0].CapMap.at("https://example.com/cap/relay")[0].str(), R"({"x":[1,2]})");
  // The second grant has no Dsts at all.
  EXPECT_FALSE(r.CapGrant[1].Dsts.has_value());
  EXPECT_FALSE(DecodeFixture<FilterRule>("filter_rule_minimal").SrcIPs.has_value());

  VIPService s = DecodeFixture<VIPService>("vip_service_ports");
  ASSERT_TRUE(s.Ports.has_value());
  ASSERT_EQ(s.Ports->size(), 11u);
  // Expected ports in the fixture's order, each one a protocol number and an inclusive port range.
  // Vector equality checks the order as well as the values.
  const std::vector<ProtoPortRange> want = {
      {6, {80, 90}},   {0, {443, 443}}, {0, {0, 65535}}, {6, {80, 80}},
      {17, {0, 65535}}, {0, {22, 22}},  {6, {22, 22}},   {6, {8080, 8080}},
      {1, {0, 65535}},  {132, {1, 65535}}, {99, {7, 7}},
  };
  EXPECT_EQ(*s.Ports, want);
}

TEST(GoldenDNSConfig, ResolversRoutesAndRecords) {
  DNSConfig c = DecodeFixture<DNSConfig>("dns_config_full");
  ASSERT_EQ(c.Resolvers.size(), 3u);
  ASSERT_EQ(c.Resolvers[0].BootstrapResolution.size(), 2u);
  EXPECT_EQ(c.Resolvers[0].BootstrapResolution[1], MustParseAddr("2001:db8::53"));
  ASSERT_EQ(c.Routes.size(), 3u);
  // A route with an empty resolver list is kept as a key.
  EXPECT_TRUE(c.Routes.at("corp.example.").empty());
  EXPECT_EQ(c.Routes.at("b.example.").at(0).Addr, "10.0.0.53");
  ASSERT_EQ(c.Nameservers.size(), 2u);
  EXPECT_EQ(c.Nameservers[1], MustParseAddr("fd7a:115c:a1e0::53"));
  ASSERT_EQ(c.ExtraRecords.size(), 2u);
  // An empty record type stays "".
  EXPECT_EQ(c.ExtraRecords[0].Type, "");
  EXPECT_TRUE(c.Proxied);
}

TEST(GoldenSmallRecords, KeysAndEnums) {
  // The expected key text is compared whole, prefix included.
  EXPECT_EQ(DecodeFixture<EarlyNoise>("early_noise_challenge").NodeKeyChallenge.String(),
            "chalpub:023212d1fd4f0a3ad03c45c52a40871f468abc416ec181f6eebfc3226cc4753c");
  OverTLSPublicKeyResponse k = DecodeFixture<OverTLSPublicKeyResponse>("over_tls_public_key_response_keys");
  EXPECT_EQ(k.LegacyPublicKey.String(), Typed("mkey:", kMK1));

  // Pairs fixtures with MachineStatus values, as the SignatureType table does. The unknown number
  // 9 keeps its value, while other text gives MachineUnknown.
  struct {
    const char* fixture;
    MachineStatus want;
  } statuses[] = {
      {"machine_status_authorized", MachineAuthorized},
      {"machine_status_unauthorized", MachineUnauthorized},
      {"machine_status_invalid", MachineInvalid},
      {"machine_status_unknown_9", MachineStatus{9}},
      {"machine_status_other_text", MachineUnknown},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(DecodeFixture<MachineStatus>(s.fixture), s.want) << s.fixture;
  }
  // A null OptBool reads as Unset, as it does inside Hostinfo.
  EXPECT_EQ(DecodeFixture<opt::Bool>("opt_bool_null"), opt::Bool::Unset());
  EXPECT_EQ(DecodeFixture<Debug>("debug_exit_zero").Exit, std::optional<int32_t>(0));
}

}  // namespace
}  // namespace nyx::corvcfg
