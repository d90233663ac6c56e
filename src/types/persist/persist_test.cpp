/*
 * Tests Persist's stored JSON form, its printed forms, and its equality, cloning and decoding
 * rules against a hand-built sample. Sample fills the current node key from shared test vectors, a
 * user, a stable node ID and one disallowed state ID, and leaves the old node key, network-lock
 * key and attestation key unset. kSampleJSON is its expected encoding. Other tests change one
 * field at a time or feed malformed input.
 */
#include "types/persist/persist.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/fmt.h"
#include "base/json.h"
#include "types/key/testdata/vectors.h"

namespace nyx::persist {
namespace {

const std::string kAHex(key::testdata::kAPrivate);
const std::string kBHex(key::testdata::kBPrivate);
// Zero keys as the stored form writes them in full: 64 hex digits after "privkey:", 128 after
// "nlpriv:".
const std::string kZero64(64, '0');
const std::string kZero128(128, '0');

// Parses prefix-less hex; used here only with the test vector keys.
key::NodePrivate NodeKey(const std::string& hex) { return *key::ParseNodePrivateUntyped(hex); }

Persist Sample() {
  Persist p;
  p.PrivateNodeKey = NodeKey(kAHex);
  p.UserProfile.ID = corvcfg::UserID{7};
  p.UserProfile.LoginName = "alice@example.com";
  p.UserProfile.DisplayName = "Alice";
  p.NodeID = "nStable1";
  p.DisallowedTKAStateIDs = std::vector<std::string>{"s1"};
  return p;
}

// The stored form, written out by hand: private keys in full (zero keys too), the user record
// with its own omit rules, the attestation key left out, the list present.
const std::string kSampleJSON =
    R"({"PrivateNodeKey":"privkey:)" + kAHex + R"(",)" +
    R"("OldPrivateNodeKey":"privkey:)" + kZero64 + R"(",)" +
    R"("UserProfile":{"ID":7,"LoginName":"alice@example.com","DisplayName":"Alice"},)" +
    R"("NetworkLockKey":"nlpriv:)" + kZero128 + R"(",)" +
    R"("NodeID":"nStable1","DisallowedTKAStateIDs":["s1"]})";

TEST(Persist, StoredFormHoldsTheKeys) {
  Result<std::string> out = JsonEncode(Sample());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, kSampleJSON);

  Persist back;
  ASSERT_TRUE(JsonDecode(kSampleJSON, back).IsNil());
  EXPECT_TRUE(back.Equals(Sample()));
  EXPECT_TRUE(back.PrivateNodeKey.Equal(NodeKey(kAHex)));
  // Re-encoding the decoded value must give the same bytes, so field order and omit rules hold
  // both ways.
  EXPECT_EQ(*JsonEncode(back), kSampleJSON);
}

TEST(Persist, EmptyListAndAttestationKeyLeftOut) {
  Persist p;
  p.DisallowedTKAStateIDs = std::vector<std::string>{};
  const std::string want = R"({"PrivateNodeKey":"privkey:)" + kZero64 +
                           R"(","OldPrivateNodeKey":"privkey:)" + kZero64 +
                           R"(","UserProfile":{"ID":0,"LoginName":"","DisplayName":""},)" +
                           R"("NetworkLockKey":"nlpriv:)" + kZero128 + R"(","NodeID":""})";
  // The empty list is left out by omitempty and the zero attestation key by omitzero, while zero
  // private keys are still written.
  EXPECT_EQ(*JsonEncode(p), want);
}

TEST(Persist, PrintedFormShowsNoSecret) {
  Persist p = Sample();
  // Sample has no old key, so o is empty; n shows the short form of the vector key's public half.
  EXPECT_EQ(p.Pretty(), R"(Persist{o=, n=[eEfd1] u="alice@example.com" ak=-})");
  p.OldPrivateNodeKey = NodeKey(kAHex);
  p.PrivateNodeKey = NodeKey(kBHex);
  const std::string b_short = p.PrivateNodeKey.Public().ShortString();
  EXPECT_EQ(p.Pretty(), R"(Persist{o=[eEfd1], n=)" + b_short + R"( u="alice@example.com" ak=-})");
  EXPECT_EQ(Sprintf("%v", p), p.Pretty());
  EXPECT_EQ(Persist().Pretty(), R"(Persist{o=, n= u="" ak=-})");

  // No verb shows the private keys.
  const std::string all = Sprintf("%v %s %+v %#v %q", p, p, p, p, p);
  EXPECT_EQ(all.find(kAHex.substr(0, 16)), std::string::npos) << all;
  EXPECT_EQ(all.find(kBHex.substr(0, 16)), std::string::npos) << all;
}

TEST(Persist, LoginNameQuotedWithEscapes) {
  Persist p;
  p.UserProfile.LoginName = "a\"b\n";
  EXPECT_EQ(p.Pretty(), R"(Persist{o=, n= u="a\"b\n" ak=-})");
}

TEST(Persist, PublicNodeKey) {
  EXPECT_FALSE(Persist().PublicNodeKeyOK().has_value());
  EXPECT_TRUE(Persist().PublicNodeKey().IsZero());
  std::optional<key::NodePublic> pub = Sample().PublicNodeKeyOK();
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->UntypedHexString(), key::testdata::kAPublic);
}

TEST(Persist, EqualityComparesEveryField) {
  const Persist base = Sample();
  // A clone must compare equal before any field is changed.
  EXPECT_TRUE(base.Equals(base.Clone()));

  struct Case {
    const char* name;
    std::function<void(Persist&)> change;
  };
  const Case cases[] = {
      {"PrivateNodeKey", [](Persist& p) { p.PrivateNodeKey = NodeKey(kBHex); }},
      {"OldPrivateNodeKey", [](Persist& p) { p.OldPrivateNodeKey = NodeKey(kBHex); }},
      {"UserProfile.ID", [](Persist& p) { p.UserProfile.ID = corvcfg::UserID{8}; }},
      {"UserProfile.LoginName", [](Persist& p) { p.UserProfile.LoginName = "bob"; }},
      {"UserProfile.DisplayName", [](Persist& p) { p.UserProfile.DisplayName = "A"; }},
      {"UserProfile.ProfilePicURL", [](Persist& p) { p.UserProfile.ProfilePicURL = "x"; }},
      {"NetworkLockKey",
       [](Persist& p) { p.NetworkLockKey = *key::NLPrivate::ParseText("nlpriv:" + kAHex + kBHex); }},
      {"NodeID", [](Persist& p) { p.NodeID = "nStable2"; }},
      {"DisallowedTKAStateIDs", [](Persist& p) { p.DisallowedTKAStateIDs->push_back("s2"); }},
      {"DisallowedTKAStateIDs absent", [](Persist& p) { p.DisallowedTKAStateIDs.reset(); }},
  };
  // Each change must be detected in both directions, so Equals is checked as symmetric for every
  // field.
  for (const Case& c : cases) {
    Persist changed = base.Clone();
    c.change(changed);
    EXPECT_FALSE(base.Equals(changed)) << c.name;
    EXPECT_FALSE(changed.Equals(base)) << c.name;
  }

  // An absent list equals an empty one.
  Persist a;
  Persist b;
  b.DisallowedTKAStateIDs = std::vector<std::string>{};
  EXPECT_TRUE(a.Equals(b));

  EXPECT_TRUE(Equals(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equals(std::optional<Persist>(a), std::nullopt));
  EXPECT_FALSE(Equals(std::nullopt, std::optional<Persist>(a)));
  EXPECT_TRUE(Equals(std::optional<Persist>(a), std::optional<Persist>(b)));
}

TEST(Persist, CloneIsIndependent) {
  const Persist base = Sample();
  Persist c = base.Clone();
  // Editing the clone's list and login name must leave base alone, showing both are copied.
  c.DisallowedTKAStateIDs->at(0) = "changed";
  c.UserProfile.LoginName = "changed";
  EXPECT_EQ(base.DisallowedTKAStateIDs->at(0), "s1");
  EXPECT_EQ(base.UserProfile.LoginName, "alice@example.com");
}

// No platform provides attestation keys here: a stored one is dropped, not an error.
TEST(Persist, StoredAttestationKeyIsDropped) {
  // Every value is dropped: null returns early, and the others reach the platform key request,
  // which reports unsupported here, so the string, object and number are never inspected.
  for (const char* value : {R"("hwattestpub:00")", R"({"k":1})", "null", "17"}) {
    Persist p;
    const std::string in = std::string(R"({"NodeID":"n1","AttestationKey":)") + value + "}";
    ASSERT_TRUE(JsonDecode(in, p).IsNil()) << in;
    EXPECT_TRUE(p.AttestationKey.IsZero());
    // Fields around the dropped key still decode normally.
    EXPECT_EQ(p.NodeID, "n1");
  }
}

TEST(Persist, HostileInputFails) {
  const std::string cases[] = {
      R"({"PrivateNodeKey":"nodekey:)" + kAHex + R"("})",       // wrong prefix
      R"({"PrivateNodeKey":"privkey:)" + kAHex + R"(00"})",     // wrong size
      R"({"PrivateNodeKey":"privkey:)" + kAHex.substr(0, 63) + R"(g"})",  // bad hex
      R"({"PrivateNodeKey":""})",
      R"({"PrivateNodeKey":17})",
      R"({"NetworkLockKey":"nlpriv:00"})",
      R"({"UserProfile":{"ID":"seven"}})",
      R"({"UserProfile":{"ID":1e400}})",
      R"({"NodeID":["x"]})",
      R"({"DisallowedTKAStateIDs":"x"})",
      R"({"DisallowedTKAStateIDs":[1]})",
      R"({"NodeID":"x")",
      R"({"NodeID":"x"} trailing)",
      std::string(100000, '[') + std::string(100000, ']'),
      "",
      "\xff",
  };
  // Each input must fail the whole decode: wrong key prefix, length or hex, wrong JSON types, an
  // out-of-range number, a truncated or trailing document, 100000 levels of nesting, empty input
  // and a lone invalid byte.
  for (const std::string& in : cases) {
    Persist p;
    EXPECT_FALSE(JsonDecode(in, p).IsNil()) << in.substr(0, 80);
  }
}

}  // namespace
}  // namespace nyx::persist
