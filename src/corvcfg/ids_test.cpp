/*
 * Pins the text forms that ids.cpp produces. It covers the numeric identifiers under different
 * format verbs, EndpointType names and their JSON numbers, and SignatureType and MachineStatus
 * round trips with their fallbacks. It also covers identifier map keys as decimal text and the
 * DERP magic address and capability version constants.
 */
#include "corvcfg/ids.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"

namespace nyx::corvcfg {
namespace {

TEST(Ids, NumericIdentifiers) {
  EXPECT_EQ(String(NodeID{42}), "nodeid:42");
  EXPECT_EQ(String(UserID{-3}), "userid:-3");
  EXPECT_EQ(String(LoginID{0}), "loginid:0");
  // %v and %s give the text form, %d the number (as a Go integer type with a String method).
  EXPECT_EQ(Sprintf("%v %s %d", NodeID{7}, UserID{8}, LoginID{9}), "nodeid:7 userid:8 9");
  // A vector is printed in brackets with each element formatted through its own FormatValue.
  EXPECT_EQ(Sprintf("%v", std::vector<NodeID>{NodeID{1}, NodeID{2}}), "[nodeid:1 nodeid:2]");
}

TEST(Ids, EndpointTypeText) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "?"},       {1, "local"},          {2, "stun"},
      {3, "portmap"}, {4, "stun4localport"}, {5, "explicitconf"},
      {6, "other"},   {-1, "other"},
  };
  // Both 6 and -1 lie outside the enumerators and must print "other".
  for (const auto& [n, text] : cases) {
    EXPECT_EQ(String(static_cast<EndpointType>(n)), text) << n;
  }
  EXPECT_EQ(Sprintf("%v/%d", EndpointSTUN, EndpointSTUN), "stun/2");
  // A JSON number, not text.
  EXPECT_EQ(*JsonEncode(std::vector<EndpointType>{EndpointLocal, EndpointPortmapped}), "[1,3]");
}

TEST(Ids, SignatureTypeText) {
  struct Case {
    int n;
    std::string text;
  };
  const Case writes[] = {{0, "signature-none"},
                         {1, "signature-unknown"},
                         {2, "signature-v1"},
                         {3, "signature-v2"},
                         {4, "signature-unknown(4)"},
                         {-2, "signature-unknown(-2)"}};
  // Every written text must read back to the same number, including the unnamed 4 and -2, which go
  // through the "(N)" form.
  for (const Case& c : writes) {
    EXPECT_EQ(String(static_cast<SignatureType>(c.n)), c.text);
    SignatureType back = SignatureNone;
    ASSERT_FALSE(UnmarshalText(c.text, back));
    EXPECT_EQ(static_cast<int>(back), c.n) << c.text;
  }
  // Any other text reads as SignatureUnknown, without an error.
  for (const char* other : {"", "SIGNATURE-V1", "signature-unknown(", "signature-unknown(x)",
                            "signature-unknown(99999999999)", "signature-v3"}) {
    // t starts as SignatureV2, so the check proves the fallback overwrites it rather than leaving
    // it unchanged.
    SignatureType t = SignatureV2;
    EXPECT_FALSE(UnmarshalText(other, t));
    EXPECT_EQ(t, SignatureUnknown) << other;
  }
  EXPECT_EQ(*JsonEncode(SignatureV1), R"("signature-v1")");
  SignatureType t = SignatureNone;
  // A JSON string is decoded through UnmarshalText, so the numbered form reaches the decoder
  // intact.
  EXPECT_FALSE(JsonDecode(R"x("signature-unknown(12)")x", t));
  EXPECT_EQ(static_cast<int>(t), 12);
  EXPECT_TRUE(JsonDecode("2", t));  // a number is the wrong JSON type
}

TEST(Ids, MachineStatusText) {
  struct Case {
    int n;
    std::string text;
  };
  const Case writes[] = {{0, "machine-unknown"},    {1, "machine-unauthorized"},
                         {2, "machine-authorized"}, {3, "machine-invalid"},
                         {7, "machine-unknown(7)"}};
  for (const Case& c : writes) {
    EXPECT_EQ(String(static_cast<MachineStatus>(c.n)), c.text);
    // back starts as MachineInvalid, so a text that failed to decode would show up as 3 rather
    // than the expected number.
    MachineStatus back = MachineInvalid;
    ASSERT_FALSE(UnmarshalText(c.text, back));
    EXPECT_EQ(static_cast<int>(back), c.n) << c.text;
  }
  // Neither "machine-unknown()" nor "machine-unknown(1" passes ParseNumbered, so both fall back to
  // MachineUnknown.
  for (const char* other : {"", "authorized", "machine-unknown()", "machine-unknown(1"}) {
    MachineStatus s = MachineAuthorized;
    EXPECT_FALSE(UnmarshalText(other, s));
    EXPECT_EQ(s, MachineUnknown) << other;
  }
}

TEST(Ids, IdentifierMapKeysAreDecimalText) {
  std::map<NodeID, bool> m;
  ASSERT_FALSE(JsonDecode(R"({"10":true,"2":false,"-1":true})", m));
  // Keys are parsed as signed decimals, and the map orders them numerically: -1, 2, 10.
  EXPECT_EQ(m, (std::map<NodeID, bool>{{NodeID{-1}, true}, {NodeID{2}, false}, {NodeID{10}, true}}));
  // Keys in the order of their text, as the server's encoder writes them.
  EXPECT_EQ(*JsonEncode(m), R"({"-1":true,"10":true,"2":false})");
  // Non-numeric keys and fractional keys are both decode errors.
  EXPECT_TRUE(JsonDecode(R"({"x":true})", m));
  EXPECT_TRUE(JsonDecode(R"({"1.5":true})", m));
}

TEST(Ids, DerpMagicIP) {
  // The packed address constant must print and parse as the same dotted text as DerpMagicIP.
  EXPECT_EQ(DerpMagicIPAddr.String(), "127.3.3.40");
  EXPECT_EQ(DerpMagicIPAddr, MustParseAddr(DerpMagicIP));
  EXPECT_EQ(CurrentCapabilityVersion, 131);
}

}  // namespace
}  // namespace nyx::corvcfg
