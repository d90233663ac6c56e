/*
 * Checks DERPMesh's text form, both through ParseText and through a JSON field named meshKey,
 * which reads and writes the key as the same 64 hex digits. Bad input must fail with exact error
 * text and must wrap kErrInvalidMeshKey only for size errors. It must also leave a decoded field
 * at the zero key.
 */
#include "types/key/derp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace nyx::key {
namespace {

// 64 hex digits are the 32 bytes a mesh key needs; the cases below trim, extend or corrupt this
// text.
const std::string kHex64 = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

struct MeshConfig {
  DERPMesh MeshKey;
};
NYX_JSON_FIELDS(MeshConfig, (MeshKey, "meshKey"));

TEST(DERPMesh, JsonRoundTrip) {
  MeshConfig c;
  ASSERT_FALSE(JsonDecode(R"({"meshKey":")" + kHex64 + R"("})", c));
  EXPECT_EQ(c.MeshKey.MarshalText(), kHex64);
  EXPECT_EQ(*JsonEncode(c), R"({"meshKey":")" + kHex64 + R"("})");
}

TEST(DERPMesh, ParseErrors) {
  struct Case {
    std::string name, text, err;
    bool invalid_mesh_key;  // wraps kErrInvalidMeshKey
  };
  const std::string kPrefix = "types/key/derp: cannot unmarshal, ";
  // Sizes are counted in decoded bytes: 62 digits give 31 and 66 give 33. A 65-digit text fails as
  // odd length, but a bad character is reported ahead of that, as the "bad odd digit" case
  // expects.
  const Case cases[] = {
      {"62 digits", kHex64.substr(2), kPrefix + "incorrect size mesh key len: 31, must be 32, invalid mesh key", true},
      {"empty", "", kPrefix + "incorrect size mesh key len: 0, must be 32, invalid mesh key", true},
      {"66 digits", kHex64 + "00", kPrefix + "incorrect size mesh key len: 33, must be 32, invalid mesh key", true},
      {"65 digits", kHex64 + "0", kPrefix + "invalid mesh key: encoding/hex: odd length hex string", false},
      {"bad digit", kHex64.substr(0, 10) + "g" + kHex64.substr(11),
       kPrefix + "invalid mesh key: encoding/hex: invalid byte: U+0067 'g'", false},
      {"bad odd digit", kHex64 + "z", kPrefix + "invalid mesh key: encoding/hex: invalid byte: U+007A 'z'", false},
  };
  for (const Case& c : cases) {
    Result<DERPMesh> k = DERPMesh::ParseText(c.text);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().Text(), c.err) << c.name;
    EXPECT_EQ(Is(k.error(), kErrInvalidMeshKey), c.invalid_mesh_key) << c.name;

    MeshConfig cfg;
    Error err = JsonDecode(R"({"meshKey":")" + c.text + R"("})", cfg);
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_TRUE(cfg.MeshKey.IsZero()) << c.name;
  }
}

}  // namespace
}  // namespace nyx::key
