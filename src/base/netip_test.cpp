/*
 * Tests of the IP address, prefix and address-with-port value types. Most tests run a table of
 * inputs through the parser and check the printed form, the exact error text, or a property such
 * as family, ordering or containment. Round trips parse, print and parse again, so String and the
 * parser are checked against each other. The zone tests check that equal zone text gives equal
 * Addr values, even when several threads parse at once. Prefix tests cover masking, containment,
 * overlap and sort order, and AddrPort tests cover brackets, port range and hashing.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/fmt.h"

namespace nyx {
namespace {

// Copying these types must be a plain byte copy, so adding a member with a non-trivial copy or
// destructor fails the build here.
static_assert(std::is_trivially_copyable_v<Addr>);
static_assert(std::is_trivially_copyable_v<Prefix>);
static_assert(std::is_trivially_copyable_v<AddrPort>);
// Pins Addr at 24 bytes, so any change to its layout shows up here before it reaches code that
// stores many addresses.
static_assert(sizeof(Addr) == 24);

TEST(Addr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each row pairs an input with its canonical print: lower-case hex, the longest run of two or
  // more zero fields written as ::, and the zone after % kept as written. For example, in
  // 1:0:0:2:0:0:0:3 the run of three zeros wins over the earlier run of two.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.140.255", "192.168.140.255"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.99.7", "10.0.99.7"},
      {"100.64.0.1", "100.64.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero field is never shortened; of two equal runs the first one is.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"fe80::1cc0:3e8c:119f:c2e1%ens18", "fe80::1cc0:3e8c:119f:c2e1%ens18"},
      {"fe80::1%25", "fe80::1%25"},
      {"::%eth0", "::%eth0"},
      // IPv4-mapped forms print with the dotted tail, whichever way they were written.
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255"},
      {"::ffff:c0a8:8cff", "::ffff:192.168.140.255"},
      {"::FFFF:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      // Other embedded IPv4 tails print in hex.
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fd7a:115c:a1e0::53", "fd7a:115c:a1e0::53"},
  };
  // Each case must both print as expected and read back as an equal value, which also checks that
  // the zone survives printing.
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.out) << c.in;
    // The printed form reads back as the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again.ok()) << a->String();
    EXPECT_EQ(*again, *a) << c.in;
  }
}

// The whole error text is compared, so changing the wording of a message, or the order in which
// checks fire, breaks a row. The "(at ...)" tail is the rest of the input where the parser
// stopped. For example, in "1:::2" the parser reads "1" and "::", then meets an empty field,
// leaving ":2".
TEST(Addr, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"1", R"(ParseAddr("1"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.1000", R"(ParseAddr("1.2.3.1000"): IPv4 field has value >255)"},
      {"300.2.3.4", R"(ParseAddr("300.2.3.4"): IPv4 field has value >255)"},
      {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.-4", R"(ParseAddr("1.2.3.-4"): unexpected character (at "-4"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"12345::",
       R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:::2",
       R"(ParseAddr("1:::2"): each colon-separated field must have at least one digit (at ":2"))"},
      {"g::1",
       R"(ParseAddr("g::1"): each colon-separated field must have at least one digit (at "g::1"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:",
       R"(ParseAddr("1:2:3:4:5:6:7:"): colon must be followed by more characters (at ":"))"},
      {"::1 ", R"(ParseAddr("::1 "): unexpected character, want colon (at " "))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1::2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1::2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // The streamed message is built only when the assertion fails, that is when parsing wrongly
    // succeeded, so dereferencing a is valid there.
    ASSERT_FALSE(a.ok()) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Text(), c.err);
  }
}

TEST(Addr, ZoneLimits) {
  // Exercises the boundary: a zone of exactly kMaxZoneLen characters parses, and one more
  // character is rejected.
  const std::string longest(Addr::kMaxZoneLen, 'z');
  auto ok = ParseAddr("fe80::1%" + longest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Zone(), longest);
  auto bad = ParseAddr("fe80::1%" + longest + "z");
  ASSERT_FALSE(bad.ok());
  // Matched as a substring, so only the reason has to appear, not the full message.
  EXPECT_NE(bad.error().Text().find("IPv6 zone too long"), std::string::npos);
}

// Threads that parse the same zones get the same values (one interned record per zone).
TEST(Addr, ZonesInternedAcrossThreads) {
  // Each thread walks the 50 zone names in its own order, so the first parse of a zone can race
  // between threads. The index is (i*7+t)%50, and 7 shares no factor with 50, so 200 steps hit
  // every zone exactly four times per thread.
  constexpr int kThreads = 4;
  std::vector<std::vector<Addr>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < 200; ++i) {
        const int z = (i * 7 + t) % 50;
        got[t].push_back(MustParseAddr("fe80::1%netip_test_zone" + std::to_string(z)));
      }
    });
  }
  // All threads are joined before got is read. Each thread writes only its own vector, so no lock
  // is needed.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 200; ++i) {
      const int z = (i * 7 + t) % 50;
      // Compares against a fresh parse on the main thread. Equality holds only if every thread got
      // the same value for the same zone text.
      ASSERT_EQ(got[t][i], MustParseAddr("fe80::1%netip_test_zone" + std::to_string(z)));
      ASSERT_EQ(got[t][i].Zone(), "netip_test_zone" + std::to_string(z));
    }
  }
}

// The expanded form writes every IPv6 field as four hex digits, with no :: and no dotted tail.
// IPv4 stays dotted, and the zero Addr prints "invalid IP".
TEST(Addr, StringExpanded) {
  EXPECT_EQ(MustParseAddr("2001:db8::1").StringExpanded(),
            "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").StringExpanded(),
            "fe80:0000:0000:0000:0000:0000:0000:0001%eth0");
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4").StringExpanded(),
            "0000:0000:0000:0000:0000:ffff:0102:0304");
  EXPECT_EQ(MustParseAddr("1.2.3.4").StringExpanded(), "1.2.3.4");
  EXPECT_EQ(Addr().StringExpanded(), "invalid IP");
}

// Covers the families and the conversions between them. An IPv4 address and its IPv4-mapped IPv6
// form are different values, and Unmap connects them.
TEST(Addr, FamiliesAndConversions) {
  const Addr v4 = MustParseAddr("1.2.3.4");
  const Addr mapped = MustParseAddr("::ffff:1.2.3.4");
  const Addr mapped_zone = MustParseAddr("::ffff:1.2.3.4%eth0");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is6());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_NE(v4, mapped);  // distinct values, as in Go
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped_zone.Unmap(), v4);  // the zone goes too
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // As16 of an IPv4 address gives its mapped 16 bytes, so building back from those bytes yields
  // the IPv6 mapped value, not v4.
  EXPECT_EQ(AddrFrom16(v4.As16()), mapped);
  EXPECT_EQ(AddrFrom4({1, 2, 3, 4}), v4);
  EXPECT_EQ(v4.V4(), 0x01020304u);

  const uint8_t four[] = {10, 0, 0, 1};
  const uint8_t five[] = {10, 0, 0, 1, 2};
  EXPECT_EQ(AddrFromSlice(four), MustParseAddr("10.0.0.1"));
  // Four bytes build an IPv4 address; a five-byte slice gives no address at all.
  EXPECT_EQ(AddrFromSlice(five), std::nullopt);
  std::array<uint8_t, 16> buf{};
  // AsSlice writes into buf and returns the count of bytes written: 4 for IPv4, 16 for IPv6, and 0
  // for the zero Addr. buf[15] is the last byte of ::1.
  EXPECT_EQ(v4.AsSlice(buf), 4u);
  EXPECT_EQ(MustParseAddr("::1").AsSlice(buf), 16u);
  EXPECT_EQ(buf[15], 1);
  EXPECT_EQ(Addr().AsSlice(buf), 0u);

  const Addr z = MustParseAddr("fe80::1").WithZone("eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_TRUE(z.HasZone());
  EXPECT_EQ(z, MustParseAddr("fe80::1%eth0"));  // interned: one zone, one value
  // An empty zone removes the zone, giving back the unzoned value.
  EXPECT_EQ(z.WithZone(""), MustParseAddr("fe80::1"));
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 has no zones

  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_EQ(Addr().String(), "invalid IP");
  // Both %v and %s format an Addr as its String form.
  EXPECT_EQ(Sprintf("%v %s", v4, mapped), "1.2.3.4 ::ffff:1.2.3.4");
}

TEST(Addr, Predicates) {
  // unspecified, loopback, multicast, interface-local mc, link-local mc, link-local unicast,
  // private, global unicast
  struct Case {
    const char* ip;
    bool unspec, loop, mc, ilmc, llmc, llu, priv, global;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false, false, false},
      {"::", true, false, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false, false, false},
      {"127.255.255.254", false, true, false, false, false, false, false, false},
      {"::1", false, true, false, false, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, true, false, false, false},
      {"224.0.1.1", false, false, true, false, false, false, false, false},
      {"239.255.255.250", false, false, true, false, false, false, false, false},
      {"ff01::1", false, false, true, true, false, false, false, false},
      {"ff02::1", false, false, true, false, true, false, false, false},
      {"ff05::2", false, false, true, false, false, false, false, false},
      {"169.254.169.254", false, false, false, false, false, true, false, false},
      {"::ffff:169.254.1.1", false, false, false, false, false, true, false, false},
      {"fe80::1", false, false, false, false, false, true, false, false},
      {"febf::1", false, false, false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, false, false, true},
      {"10.1.2.3", false, false, false, false, false, false, true, true},
      {"172.16.0.1", false, false, false, false, false, false, true, true},
      {"172.31.255.255", false, false, false, false, false, false, true, true},
      {"172.32.0.1", false, false, false, false, false, false, false, true},
      {"172.15.255.255", false, false, false, false, false, false, false, true},
      {"192.168.1.1", false, false, false, false, false, false, true, true},
      {"::ffff:192.168.1.1", false, false, false, false, false, false, true, true},
      {"fc00::1", false, false, false, false, false, false, true, true},
      {"fd7a:115c:a1e0::1", false, false, false, false, false, false, true, true},
      {"fe00::1", false, false, false, false, false, false, false, true},
      {"100.64.0.1", false, false, false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const Addr a = MustParseAddr(c.ip);
    EXPECT_EQ(a.IsUnspecified(), c.unspec) << c.ip;
    EXPECT_EQ(a.IsLoopback(), c.loop) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.mc) << c.ip;
    EXPECT_EQ(a.IsInterfaceLocalMulticast(), c.ilmc) << c.ip;
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.llmc) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.llu) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.ip;
  }
  const Addr zero;
  EXPECT_FALSE(zero.IsUnspecified() || zero.IsLoopback() || zero.IsMulticast() ||
               zero.IsLinkLocalUnicast() || zero.IsPrivate() || zero.IsGlobalUnicast());
}

TEST(Addr, NextPrev) {
  struct Case {
    const char* ip;
    const char* next;  // "" for the zero value
    const char* prev;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"1.2.4.0", "1.2.4.1", "1.2.3.255"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff:ffff", "::1:0:0", "::ffff:fffe"},
      {"0:0:0:0:ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    const Addr a = MustParseAddr(c.ip);
    EXPECT_EQ(a.Next(), *c.next ? MustParseAddr(c.next) : Addr()) << c.ip;
    EXPECT_EQ(a.Prev(), *c.prev ? MustParseAddr(c.prev) : Addr()) << c.ip;
  }
  // Stepping from the zero Addr in either direction stays at the zero Addr.
  EXPECT_EQ(Addr().Next(), Addr());
  EXPECT_EQ(Addr().Prev(), Addr());
}

TEST(Addr, Ordering) {
  // Ascending: invalid, IPv4 by value, IPv6 by value, then by zone text.
  const std::vector<Addr> sorted = {
      Addr(),
      MustParseAddr("0.0.0.0"),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("1.2.3.5"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::1"),
      MustParseAddr("::ffff:1.2.3.4"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%a"),
      MustParseAddr("fe80::1%b"),
      MustParseAddr("fe80::2"),
  };
  // Checks every ordered pair, so Compare, < and == must all agree with list position in both
  // directions.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      // Expected sign from the list positions; for example, i=2 and j=5 give -1.
      const int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(sorted[i].Compare(sorted[j]), want) << i << " " << j;
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  // The set keeps all twelve entries only if == tells them apart; it also needs a std::hash for
  // Addr.
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
}

TEST(Addr, RandomRoundTrip) {
  // A fixed seed makes every failure reproducible.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    Addr a;
    // A quarter of the cases are IPv4, a quarter are dense random IPv6, and half are sparse IPv6.
    switch (i % 4) {
      case 0:
        // Only the low 32 bits of the 64-bit draw are used.
        a = Addr::From4(static_cast<uint32_t>(rng()));
        break;
      case 1:
        a = Addr::From16(rng(), rng());
        break;
      default: {
        // Sparse fields, to exercise zero runs of every length and position.
        uint64_t hi = 0, lo = 0;
        for (int f = 0; f < 4; ++f) {
          // Each of the eight 16-bit fields is filled with probability about one in three, and the
          // drawn bits may themselves be zero. This gives zero runs of every length and position,
          // so the :: choice gets tested.
          if (rng() % 3 == 0) hi |= (rng() & 0xffff) << (16 * f);
          if (rng() % 3 == 0) lo |= (rng() & 0xffff) << (16 * f);
        }
        a = Addr::From16(hi, lo);
      }
    }
    const std::string s = a.String();
    auto back = ParseAddr(s);
    ASSERT_TRUE(back.ok()) << s;
    ASSERT_EQ(*back, a) << s;
    // The expanded form must also parse back to the same value.
    auto expanded = ParseAddr(a.StringExpanded());
    ASSERT_TRUE(expanded.ok()) << a.StringExpanded();
    ASSERT_EQ(*expanded, a);
    if (a.Is6()) {
      // RFC 5952: no "::" standing for a single field, no leading zeros, lower case.
      ASSERT_EQ(s.find(":::"), std::string::npos) << s;
      ASSERT_EQ(s.find_first_of("ABCDEF"), std::string::npos) << s;
    }
  }
}

TEST(Prefix, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;
    const char* masked;
    int bits;
  };
  const Case cases[] = {
      {"1.2.3.4/24", "1.2.3.4/24", "1.2.3.0/24", 24},
      {"1.2.3.0/24", "1.2.3.0/24", "1.2.3.0/24", 24},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", 0},
      {"255.255.255.255/0", "255.255.255.255/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", 32},
      {"100.64.0.0/10", "100.64.0.0/10", "100.64.0.0/10", 10},
      {"100.127.255.255/10", "100.127.255.255/10", "100.64.0.0/10", 10},
      {"::/0", "::/0", "::/0", 0},
      {"::1/128", "::1/128", "::1/128", 128},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32", 32},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/48", "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/48",
       "fd7a:115c:a1e0::/48", 48},
      {"2001:db8::ffff/127", "2001:db8::ffff/127", "2001:db8::fffe/127", 127},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", 120},
      {"1.2.3.4/9", "1.2.3.4/9", "1.0.0.0/9", 9},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.out);
    EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
    EXPECT_EQ(p->Bits(), c.bits);
    EXPECT_TRUE(p->IsValid());
    // %v formats a Prefix the same way as String.
    EXPECT_EQ(Sprintf("%v", *p), c.out);
  }
}

// The length after the slash must be plain decimal digits with no sign, no leading zero and
// nothing after it. An overlong number such as 23 nines is reported as bad bits, not out of range.
// Address errors carry the inner ParseAddr message.
TEST(Prefix, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/+8", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/024", R"(netip.ParsePrefix("1.2.3.4/024"): bad bits after slash: "024")"},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/x", R"(netip.ParsePrefix("1.2.3.4/x"): bad bits after slash: "x")"},
      {"1.2.3.4/8 ", R"(netip.ParsePrefix("1.2.3.4/8 "): bad bits after slash: "8 ")"},
      {"1.2.3.4/99999999999999999999999",
       R"(netip.ParsePrefix("1.2.3.4/99999999999999999999999"): bad bits after slash: "99999999999999999999999")"},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3/24", R"(netip.ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"/24", R"(netip.ParsePrefix("/24"): ParseAddr(""): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Text(), c.err);
  }
  EXPECT_EQ(ParsePrefix("1.2.3.4/0").value().Bits(), 0);  // a lone 0 is fine
}

// PrefixFrom does not reject bad lengths. It keeps them, so Bits returns -1, but the prefix
// reports invalid.
TEST(Prefix, FromAndAddrPrefix) {
  EXPECT_FALSE(PrefixFrom(Addr(), 0).IsValid());
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), -1).IsValid());
  EXPECT_EQ(PrefixFrom(MustParseAddr("1.2.3.4"), -1).Bits(), -1);
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The zone is dropped.
  EXPECT_EQ(PrefixFrom(MustParseAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");

  auto p = MustParseAddr("10.1.2.3").Prefix(8);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->String(), "10.0.0.0/8");
  EXPECT_EQ(MustParseAddr("10.1.2.3").Prefix(33).error().Text(),
            "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").Prefix(129).error().Text(),
            "prefix length 129 too large for IPv6");
  EXPECT_EQ(MustParseAddr("::1").Prefix(-1).error().Text(), "negative Prefix bits");
  // On the zero Addr it succeeds, with an invalid prefix instead of an error.
  EXPECT_FALSE(Addr().Prefix(0).value().IsValid());

  EXPECT_TRUE(MustParsePrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_TRUE(MustParsePrefix("::1/128").IsSingleIP());
  EXPECT_FALSE(MustParsePrefix("::ffff:1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(Prefix().IsSingleIP());
}

// The address must have the prefix's family, and only the first Bits bits are compared, so the
// prefix need not be masked. In the /65 rows, bit 65 is the top bit of the fifth field: 0x7fff has
// it clear and 0x8000 has it set.
TEST(Prefix, Contains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.0/24", "1.2.3.0", true},
      {"1.2.3.0/24", "1.2.3.255", true},
      {"1.2.3.0/24", "1.2.4.0", false},
      {"1.2.3.4/24", "1.2.3.99", true},  // not masked: still the /24
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // mapped addresses are IPv6
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are never contained
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParsePrefix(c.prefix).Contains(MustParseAddr(c.ip)), c.want)
        << c.prefix << " " << c.ip;
  }
  // An invalid prefix contains nothing, and no prefix contains the zero Addr.
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("1.2.3.4")));
  EXPECT_FALSE(MustParsePrefix("0.0.0.0/0").Contains(Addr()));
}

// Two prefixes of one family overlap when they agree on the bits of the shorter one. Across
// families they never overlap, even ::ffff:0:0/96 against an IPv4 prefix.
TEST(Prefix, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"1.2.0.0/16", "1.2.3.0/24", true},
      {"1.2.3.0/24", "1.2.0.0/16", true},
      {"1.2.3.0/24", "1.2.4.0/24", false},
      {"1.2.3.4/24", "1.2.3.200/24", true},  // unmasked forms of one prefix
      {"0.0.0.0/0", "9.9.9.9/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:1::/64", true},
      {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::/48", false},
      {"::ffff:0:0/96", "1.2.3.4/32", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParsePrefix(c.a).Overlaps(MustParsePrefix(c.b)), c.want) << c.a << " " << c.b;
  }
  // Invalid prefixes overlap nothing, not even each other.
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));
  EXPECT_FALSE(Prefix().Overlaps(MustParsePrefix("0.0.0.0/0")));
}

TEST(Prefix, Ordering) {
  std::vector<Prefix> got = {
      MustParsePrefix("fd7a:115c:a1e0::/48"), MustParsePrefix("10.0.0.0/16"),
      MustParsePrefix("10.0.0.0/8"),          MustParsePrefix("9.0.0.0/8"),
      MustParsePrefix("::/0"),                MustParsePrefix("0.0.0.0/0"),
      Prefix(),
  };
  std::sort(got.begin(), got.end());
  std::vector<std::string> texts;
  for (const auto& p : got) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid Prefix", "0.0.0.0/0", "9.0.0.0/8",
                                             "10.0.0.0/8", "10.0.0.0/16", "::/0",
                                             "fd7a:115c:a1e0::/48"}));
}

// A port with leading zeros parses, so 0080 becomes 80, and it prints without them. IPv6 is
// bracketed, with the zone inside the brackets.
TEST(AddrPort, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;
    uint16_t port;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", 80},
      {"0.0.0.0:0", "0.0.0.0:0", 0},
      {"1.2.3.4:65535", "1.2.3.4:65535", 65535},
      {"1.2.3.4:0080", "1.2.3.4:80", 80},
      {"[::1]:80", "[::1]:80", 80},
      {"[::]:41641", "[::]:41641", 41641},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443", 443},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", 1},
      {"[2001:DB8::1]:53", "[2001:db8::1]:53", 53},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap.ok()) << c.in << ": " << ap.error().Text();
    EXPECT_EQ(ap->String(), c.out);
    EXPECT_EQ(ap->Port(), c.port);
    // Parsing the printed form gives back an equal value.
    EXPECT_EQ(ParseAddrPort(ap->String()).value(), *ap);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(AddrPortFrom(MustParseAddr("127.3.3.40"), 1).String(), "127.3.3.40:1");
}

// IPv6 must be in brackets, and brackets are allowed only around IPv6. Ports above 65535, signs
// and names are rejected, and the message quotes the port and the whole input. Address errors pass
// through unchanged.
TEST(AddrPort, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"[:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"1.2.3.4:+1", R"(invalid port "+1" parsing "1.2.3.4:+1")"},
      {"1.2.3.4:http", R"(invalid port "http" parsing "1.2.3.4:http")"},
      {"::1:80", R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80",
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"1.2.3:80", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"[]:80", R"(ParseAddr(""): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    ASSERT_FALSE(ap.ok()) << c.in;
    EXPECT_EQ(ap.error().Text(), c.err);
  }
}

// Ordering compares the address first and then the port, with IPv4 before IPv6, so a < b by port
// and b < c by family. The repeated a collapses in the hash set, leaving three entries.
TEST(AddrPort, OrderingAndHash) {
  const AddrPort a = MustParseAddrPort("1.2.3.4:80");
  const AddrPort b = MustParseAddrPort("1.2.3.4:443");
  const AddrPort c = MustParseAddrPort("[::1]:1");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  std::unordered_set<AddrPort> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace nyx
