// Records carry keys as JSON strings in their text forms.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::key {
namespace {

// One record with every kind of key field: private keys written in full text, plain public keys,
// and public keys inside an optional, a vector and a map.
struct Persisted {
  MachinePrivate PrivateMachineKey;
  NodePrivate PrivateNodeKey;
  NodePublic NodeKey;
  DiscoPublic DiscoKey;
  std::optional<NodePublic> OldNodeKey;
  std::vector<NodePublic> Peers;
  std::map<NodePublic, int> Seen;
  HardwareAttestationPublic AttestationKey;
};
NYX_JSON_FIELDS(Persisted, (PrivateMachineKey), (PrivateNodeKey), (NodeKey), (DiscoKey, omitzero),
                (OldNodeKey, omitempty), (Peers), (Seen), (AttestationKey, omitzero));

// Repeated digits keep the two keys easy to tell apart in the JSON.
const std::string kA = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kB = "2222222222222222222222222222222222222222222222222222222222222222";

// The input leaves out DiscoKey, OldNodeKey and AttestationKey, so encoding must leave them out
// too. Seen's map keys come out in key order, kA before kB since byte 0x11 sorts below 0x22, which
// is the order written here.
TEST(Json, KeysInARecordRoundTrip) {
  const std::string json =
      R"({"PrivateMachineKey":"privkey:)" + kA + R"(","PrivateNodeKey":"privkey:)" + kB +
      R"(","NodeKey":"nodekey:)" + kA + R"(","Peers":["nodekey:)" + kB + R"(","nodekey:)" + kA +
      R"("],"Seen":{"nodekey:)" + kA + R"(":1,"nodekey:)" + kB + R"(":2}})";
  Persisted p;
  Error err = JsonDecode(json, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.PrivateMachineKey.MarshalText(), "privkey:" + kA);
  EXPECT_EQ(p.PrivateNodeKey.MarshalText(), "privkey:" + kB);
  EXPECT_EQ(p.NodeKey.String(), "nodekey:" + kA);
  ASSERT_EQ(p.Peers.size(), 2u);
  EXPECT_EQ(p.Peers[0].String(), "nodekey:" + kB);
  EXPECT_EQ(p.Seen.size(), 2u);
  EXPECT_TRUE(p.DiscoKey.IsZero());
  EXPECT_TRUE(p.AttestationKey.IsZero());
  // Zero keys left out by omitzero, the absent optional by omitempty; the rest as read.
  EXPECT_EQ(*JsonEncode(p), json);
}

TEST(Json, BadKeyTextIsAnError) {
  Persisted p;
  Error err = JsonDecode(R"({"NodeKey":"mkey:)" + kA + R"("})", p);
  EXPECT_NE(err.Text().find("key hex string doesn't have expected type prefix nodekey:"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(p.NodeKey.IsZero());
  // Map keys go through the same text parsing: "nodekey:12" holds 2 hex digits where 64 are
  // needed.
  err = JsonDecode(R"({"Seen":{"nodekey:12":1}})", p);
  EXPECT_NE(err.Text().find("key hex has the wrong size, got 2 want 64"), std::string::npos)
      << err.Text();
}

}  // namespace
}  // namespace nyx::key
