// Private and shared keys: redacted wherever they are printed, full text only for storage,
// compared in constant time.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/crypto/testdata/hex.h"
#include "base/fmt.h"
#include "types/key/derp.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/testdata/vectors.h"

namespace nyx::key {
namespace {

using crypto::testdata::FromHex;

const std::string kHex(testdata::kAPrivate);

// Every formatting verb a log line might use.
template <class K>
void ExpectRedacted(const K& k, std::string_view redacted) {
  const std::string out = Sprintf("%v|%s|%q|%x|%X|%d|%+v|%#v|%20v|%T", k, k, k, k, k, k, k, k, k, k);
  EXPECT_EQ(out.find(kHex.substr(0, 8)), std::string::npos) << out;
  EXPECT_EQ(out.find(kHex.substr(40, 8)), std::string::npos) << out;
  EXPECT_EQ(Sprintf("%v", k), redacted);
  EXPECT_EQ(k.String(), redacted);
}

TEST(Secret, PrintedRedacted) {
  ExpectRedacted(*ParseNodePrivateUntyped(kHex), "privkey:[redacted]");
  ExpectRedacted(*MachinePrivate::ParseText("privkey:" + kHex), "privkey:[redacted]");
  ExpectRedacted(*NLPrivate::ParseText("nlpriv:" + kHex + kHex), "nlpriv:[redacted]");
  ExpectRedacted(DiscoPrivateFromRaw32(FromHex(kHex)), "[redacted]");
  ExpectRedacted(*DERPMesh::ParseText(kHex), "[redacted]");
  const DiscoShared shared =
      *DiscoPrivateFromRaw32(FromHex(kHex)).Shared(DiscoPublicFromRaw32(FromHex(testdata::kBPublic)));
  ExpectRedacted(shared, "[redacted]");
  EXPECT_EQ(Sprintf("%T", shared), "key.DiscoShared");
}

// The state file keeps private keys in their full text form.
TEST(Secret, StorageFormIsComplete) {
  EXPECT_EQ(ParseNodePrivateUntyped(kHex)->MarshalText(), "privkey:" + kHex);
  std::string appended = "x=";
  MachinePrivate::ParseText("privkey:" + kHex)->AppendText(appended);
  EXPECT_EQ(appended, "x=privkey:" + kHex);
  EXPECT_EQ(DERPMesh::ParseText(kHex)->MarshalText(), kHex);
}

TEST(Secret, EqualAndIsZero) {
  const NodePrivate a = *ParseNodePrivateUntyped(kHex);
  std::string other_hex = kHex;
  other_hex[63] = other_hex[63] == '0' ? '1' : '0';  // differs in the last byte only
  const NodePrivate b = *ParseNodePrivateUntyped(other_hex);
  const NodePrivate a2 = a;
  EXPECT_TRUE(a.Equal(a2));
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(NodePrivate().IsZero());
  EXPECT_TRUE(DiscoShared().IsZero());
  EXPECT_TRUE(DERPMesh().IsZero());
  EXPECT_FALSE(ParseNodePrivateUntyped(std::string(63, '0') + "1")->IsZero());
  EXPECT_TRUE(DERPMesh::ParseText(kHex)->Equal(*DERPMesh::ParseText(kHex)));
}

// Plain == does not compile for secrets; public keys compare as ordinary values.
template <class K, class L = K>
concept EqualityComparable = requires(const K& a, const L& b) { a == b; };
static_assert(!EqualityComparable<NodePrivate>);
static_assert(!EqualityComparable<MachinePrivate>);
static_assert(!EqualityComparable<DiscoPrivate>);
static_assert(!EqualityComparable<DiscoShared>);
static_assert(!EqualityComparable<NLPrivate>);
static_assert(!EqualityComparable<DERPMesh>);
static_assert(EqualityComparable<NodePublic>);
// Distinct key types never mix.
static_assert(!EqualityComparable<NodePublic, MachinePublic>);
static_assert(!std::is_convertible_v<NodePublic, DiscoPublic>);

}  // namespace
}  // namespace nyx::key
