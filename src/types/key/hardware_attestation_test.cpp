/*
 * Tests the attestation public key's text forms: the empty text standing for the zero key, a real
 * point, and each way parsing can fail. It also checks that making a platform key reports
 * kErrUnsupported.
 */
#include "types/key/hardware_attestation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "types/key/testdata/vectors.h"

namespace nyx::key {
namespace {

const std::string kPoint(testdata::kP256Point);

TEST(HardwareAttestationPublic, TextForms) {
  // The zero key and the empty text stand for each other.
  EXPECT_EQ(HardwareAttestationPublic().MarshalText(), "");
  const Result<HardwareAttestationPublic> zero = HardwareAttestationPublic::ParseText("");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());

  const Result<HardwareAttestationPublic> k = HardwareAttestationPublic::ParseText("hwattestpub:" + kPoint);
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_FALSE(k->IsZero());
  EXPECT_EQ(k->MarshalText(), "hwattestpub:" + kPoint);
}

TEST(HardwareAttestationPublic, ParseErrors) {
  std::string off_curve = kPoint;
  // Changing the last hex digit alters Y, and the test expects the result to fail the curve check.
  off_curve.back() = off_curve.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, text, err_prefix;
  };
  // The short case has 128 digits, 64 of the 65 bytes needed. All-zero digits fail as not
  // uncompressed because the leading byte is not 0x04.
  const Case cases[] = {
      {"no prefix", kPoint, "key hex string doesn't have expected type prefix hwattestpub:"},
      {"short", "hwattestpub:" + kPoint.substr(2), "key hex has the wrong size, got 128 want 130"},
      {"bad digit", "hwattestpub:" + kPoint.substr(0, 129) + "g", "invalid hex character in key"},
      {"off the curve", "hwattestpub:" + off_curve, "p256: invalid point"},
      {"compressed tag", "hwattestpub:02" + kPoint.substr(2), "p256: not an uncompressed point"},
      {"all zero digits", "hwattestpub:" + std::string(130, '0'), "p256: not an uncompressed point"},
  };
  // UnmarshalText must fail with the expected text and leave the key at zero.
  for (const Case& c : cases) {
    HardwareAttestationPublic k;
    Error err = k.UnmarshalText(c.text);
    EXPECT_TRUE(err.Text().starts_with(c.err_prefix)) << c.name << ": " << err.Text();
    EXPECT_TRUE(k.IsZero()) << c.name;
  }
}

TEST(HardwareAttestationKey, NoneOnThisPlatform) {
  auto k = NewEmptyHardwareAttestationKey();
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(Is(k.error(), kErrUnsupported));
  EXPECT_EQ(k.error().Text(), "key type not supported on this platform");
}

}  // namespace
}  // namespace nyx::key
