#include "base/crypto/p256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/crypto/testdata/hex.h"
#include "base/error.h"

namespace nyx::crypto {
namespace {

using testdata::ArrayFromHex;

constexpr std::string_view kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(P256, CheckUncompressed) {
  struct Case {
    std::string name, hex, err;  // err: empty when valid, else a prefix of the error text
  };
  const std::string g = std::string(kGx) + std::string(kGy);
  const Case cases[] = {
      {"base point", "04" + g, ""},
      {"off the curve", "04" + g.substr(0, 126) + "f6", "p256: invalid point"},
      // The hybrid form carries the same point, but it is not the uncompressed encoding.
      {"hybrid form", "07" + g, "p256: not an uncompressed point (first byte 0x07)"},
      {"compressed prefix", "03" + g, "p256: not an uncompressed point"},
      {"x beyond the field", "04" + std::string(64, 'f') + std::string(kGy), "p256: invalid point"},
      {"all zeros", std::string(130, '0'), "p256: not an uncompressed point"},
  };
  for (const Case& c : cases) {
    Error err = P256CheckUncompressed(ArrayFromHex<kP256UncompressedSize>(c.hex));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.err)) << c.name << ": " << err.Text();
    }
  }
}

}  // namespace
}  // namespace nyx::crypto
