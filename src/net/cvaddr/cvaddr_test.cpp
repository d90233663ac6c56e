/*
 * Checks the range constants by their printed forms. It then checks the membership bit tests two
 * ways: against hand-picked boundary addresses, and against the prefixes' Contains answers for
 * many pseudo-random addresses.
 */
#include "net/cvaddr/cvaddr.h"

#include <gtest/gtest.h>

#include <random>

namespace nyx::cvaddr {
namespace {

TEST(Ranges, Values) {
  EXPECT_EQ(CGNATRange().String(), "100.64.0.0/10");
  EXPECT_EQ(ChromeOSVMRange().String(), "100.115.92.0/23");
  EXPECT_EQ(CorvaneULARange().String(), "fd7a:115c:a1e0::/48");
  EXPECT_EQ(AllIPv4().String(), "0.0.0.0/0");
  EXPECT_EQ(AllIPv6().String(), "::/0");
  EXPECT_EQ(CorvaneServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(CorvaneServiceIPv6().String(), "fd7a:115c:a1e0::53");
  // This compiles only because IsCorvaneIPv4 is constexpr and can run at compile time.
  static_assert(IsCorvaneIPv4(CorvaneServiceIP()));
}

TEST(Membership, EdgeCases) {
  struct Case {
    const char* ip;
    bool mesh;
  };
  const Case cases[] = {
      {"100.64.0.0", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"100.100.100.100", true},
      // The ChromeOS VM range and its boundaries.
      {"100.115.91.255", true},
      {"100.115.92.0", false},
      {"100.115.93.255", false},
      {"100.115.94.0", true},
      {"10.0.0.1", false},
      {"fd7a:115c:a1e0::", true},
      {"fd7a:115c:a1e0::53", true},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
      {"fd7a:115c:a1df:ffff:ffff:ffff:ffff:ffff", false},
      {"fd7a:115c:a1e1::", false},
      {"fd7a:115c:a1e0::1%eth0", false},  // a zoned address is link-scoped, not a mesh one
      {"::ffff:100.64.0.1", false},       // mapped forms are IPv6
      {"::", false},
  };
  for (const auto& c : cases) {
    const Addr a = MustParseAddr(c.ip);
    EXPECT_EQ(IsCorvaneIP(a), c.mesh) << c.ip;
    // A single-family test agrees with the combined test only for its own family. For example, a
    // mesh IPv6 address must give false from the IPv4 test.
    EXPECT_EQ(IsCorvaneIPv4(a), c.mesh && a.Is4()) << c.ip;
    EXPECT_EQ(IsCorvaneIPv6(a), c.mesh && a.Is6()) << c.ip;
  }
  EXPECT_TRUE(IsCorvaneIP(MustParseAddr("::ffff:100.64.0.1").Unmap()));
  EXPECT_FALSE(IsCorvaneIP(Addr()));
}

// The bit tests agree with the prefixes they stand for.
TEST(Membership, AgreesWithPrefixes) {
  // The fixed seed makes every run draw the same addresses, so a failure repeats.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    // Mostly addresses near the ranges, so that both answers occur often.
    const uint32_t v4 = i % 2 == 0 ? 0x64000000u | (static_cast<uint32_t>(rng()) & 0x00ffffffu)
                                   : static_cast<uint32_t>(rng());
    const Addr a = Addr::From4(v4);
    ASSERT_EQ(IsCorvaneIPv4(a), CGNATRange().Contains(a) && !ChromeOSVMRange().Contains(a))
        << a.String();
    // XOR with 17 random bits changes the free low 16 bits of the high word and, half the time,
    // the last prefix bit. Roughly half the draws land in the range and half just outside it.
    const uint64_t hi = i % 2 == 0 ? (0xfd7a115ca1e00000ull ^ (rng() & 0x1ffff)) : rng();
    const Addr b = Addr::From16(hi, rng());
    ASSERT_EQ(IsCorvaneIPv6(b), CorvaneULARange().Contains(b)) << b.String();
  }
}

}  // namespace
}  // namespace nyx::cvaddr
