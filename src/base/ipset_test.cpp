/*
 * Tests for address ranges, sets and the set builder: parsing and printing ranges, splitting
 * ranges into prefixes, builder sequences checked against expected prefix lists, set queries, and
 * randomized checks against independent models. ExpectExactMinimalCover is the shared checker. The
 * random range test, the 128-prefix case and the bitmap test pass their range and its prefixes to
 * it. Table-driven cases compare the String forms of Prefixes() with literal lists. The bitmap
 * test mirrors every builder operation on a 256-address window, plus one flag for all addresses
 * outside it.
 */
#include "base/ipset.h"

#include <gtest/gtest.h>

#include <bitset>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nyx {
namespace {

// Prefixes become their String forms so that expected lists can be written as string literals and
// mismatches print readably.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// The prefixes cover exactly from..to, in order, masked, and no two neighbours could be
// merged into their common parent (so the list is minimal).
void ExpectExactMinimalCover(const IPRange& r, const std::vector<Prefix>& ps) {
  // Checked first because ps.back() at the end needs an element. A range given to this checker
  // always holds at least one address.
  ASSERT_FALSE(ps.empty());
  // The address the next prefix must start at. Each prefix must begin exactly where the previous
  // one ended, so gaps and overlaps both fail.
  Addr next = r.From();
  for (size_t i = 0; i < ps.size(); ++i) {
    const IPRange pr = RangeOfPrefix(ps[i]);
    ASSERT_EQ(ps[i], ps[i].Masked()) << ps[i].String();
    ASSERT_EQ(pr.From(), next) << ps[i].String();
    next = pr.To().Next();
    // Only neighbours of equal size can be the two halves of one parent, so minimality is checked
    // only for them. A /0 has no parent, hence Bits() > 0.
    if (i > 0 && ps[i].Bits() == ps[i - 1].Bits() && ps[i].Bits() > 0) {
      const Prefix parent = PrefixFrom(ps[i].Addr(), ps[i].Bits() - 1).Masked();
      ASSERT_FALSE(parent.Contains(ps[i - 1].Addr()))
          << ps[i - 1].String() << " and " << ps[i].String() << " make " << parent.String();
    }
  }
  // Together with the start check on each prefix, ending exactly at To proves the list covers the
  // range with no shortfall or overshoot.
  ASSERT_EQ(RangeOfPrefix(ps.back()).To(), r.To());
}

// Each case also checks that String reproduces the input text and that AsPrefix exists exactly
// when the cover is a single prefix.
TEST(IPRange, ParseAndPrefixes) {
  struct Case {
    const char* in;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"10.0.0.0-10.0.0.255", {"10.0.0.0/24"}},
      {"10.0.0.1-10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"1.2.3.4-1.2.3.4", {"1.2.3.4/32"}},
      {"0.0.0.0-255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254-255.255.255.255", {"255.255.255.254/31"}},
      {"255.255.255.255-255.255.255.255", {"255.255.255.255/32"}},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"::ffff:0.0.0.0-::ffff:255.255.255.255", {"::ffff:0.0.0.0/96"}},
      {"fd7a:115c:a1e0::-fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", {"fd7a:115c:a1e0::/48"}},
      {"::ffff:ffff:ffff:ffff-0:0:0:1::", {"::ffff:ffff:ffff:ffff/128", "0:0:0:1::/128"}},
  };
  for (const auto& c : cases) {
    auto r = ParseIPRange(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.in);
    EXPECT_EQ(Texts(r->Prefixes()), c.prefixes) << c.in;
    EXPECT_EQ(r->AsPrefix().has_value(), c.prefixes.size() == 1);
  }
  // Every power-of-two block in a range that starts at 1 and ends at the top.
  auto r = ParseIPRange("::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  ASSERT_TRUE(r.ok());
  // From ::1 to the top the blocks are 1 (/128), 2-3 (/127), 4-7 (/126) and so on up to the upper
  // half (/1): one per size, 128 in all.
  EXPECT_EQ(r->Prefixes().size(), 128u);
  ExpectExactMinimalCover(*r, r->Prefixes());
}

TEST(IPRange, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3.4", R"(no hyphen in range "1.2.3.4")"},
      {"x-1.2.3.4", R"(invalid From IP "x" in range "x-1.2.3.4")"},
      {"1.2.3.4-", R"(invalid To IP "" in range "1.2.3.4-")"},
      {"1.2.3.4-::1", "range 1.2.3.4 to ::1 not valid"},
      {"1.2.3.5-1.2.3.4", "range 1.2.3.5 to 1.2.3.4 not valid"},
  };
  for (const auto& c : cases) {
    auto r = ParseIPRange(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(IPRange, Basics) {
  EXPECT_EQ(IPRange().String(), "zero IPRange");
  EXPECT_TRUE(IPRange().IsZero());
  EXPECT_FALSE(IPRange().IsValid());
  EXPECT_TRUE(IPRange().Prefixes().empty());
  // From above To yields a range that is neither zero nor valid. It prints its own text and
  // contains nothing, not even its own ends.
  const IPRange bad = IPRangeFrom(MustParseAddr("1.2.3.5"), MustParseAddr("1.2.3.4"));
  EXPECT_EQ(bad.String(), "invalid IPRange");
  EXPECT_FALSE(bad.Contains(MustParseAddr("1.2.3.4")));
  // Zones are dropped, and zoned addresses are never inside.
  const IPRange r = IPRangeFrom(MustParseAddr("fe80::1%eth0"), MustParseAddr("fe80::9%eth0"));
  // The zones of both ends are dropped, so the printed range has none.
  EXPECT_EQ(r.String(), "fe80::1-fe80::9");
  EXPECT_TRUE(r.Contains(MustParseAddr("fe80::5")));
  // The address part lies inside the range, but the zone alone makes Contains false.
  EXPECT_FALSE(r.Contains(MustParseAddr("fe80::5%eth0")));
  EXPECT_FALSE(r.Contains(MustParseAddr("fe80::a")));
  // Sharing only the end address fe80::9 is enough to overlap; starting one past it, at fe80::a,
  // is not.
  EXPECT_TRUE(r.Overlaps(IPRangeFrom(MustParseAddr("fe80::9"), MustParseAddr("fe80::10"))));
  EXPECT_FALSE(r.Overlaps(IPRangeFrom(MustParseAddr("fe80::a"), MustParseAddr("fe80::10"))));
  // The prefix is masked first, so the host bits .2.3 do not move the range start.
  EXPECT_EQ(RangeOfPrefix(MustParsePrefix("10.1.2.3/16")).String(), "10.1.0.0-10.1.255.255");
  EXPECT_EQ(RangeOfPrefix(MustParsePrefix("::/0")).String(),
            "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(RangeOfPrefix(Prefix()).IsZero());
}

TEST(IPRange, RandomRangesCoverExactly) {
  // Fixed seeds in these random tests make any failure repeat exactly.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 2000; ++i) {
    Addr a, b;
    // Even rounds use two full 32-bit random IPv4 addresses, which mostly give wide ranges.
    if (i % 2 == 0) {
      a = Addr::From4(static_cast<uint32_t>(rng()));
      b = Addr::From4(static_cast<uint32_t>(rng()));
    } else {
      // Share a random-length head so that ranges of every size occur.
      const uint64_t hi = rng();
      // Both ends share the high 64 bits, and their low words are random values shifted right by
      // shift. For shift 60 the low words lie in 0..15, so the range holds at most 16 addresses.
      // Every size from tiny to 2^64 thus occurs.
      const int shift = static_cast<int>(rng() % 64);
      a = Addr::From16(hi, rng() >> shift);
      b = Addr::From16(hi, rng() >> shift);
    }
    // The swap ensures From <= To, so every range built here is valid. When a equals b it holds a
    // single address.
    if (b < a) std::swap(a, b);
    const IPRange r = IPRangeFrom(a, b);
    ExpectExactMinimalCover(r, r.Prefixes());
  }
}

// ops runs on a fresh builder. prefixes is the exact expected output of IPSet().Prefixes(), in
// order.
struct BuildCase {
  const char* name;
  std::function<void(IPSetBuilder&)> ops;
  std::vector<std::string> prefixes;
};

TEST(IPSetBuilder, Cases) {
  const BuildCase cases[] = {
      {"remove a hole",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.0/8"));
         b.RemovePrefix(MustParsePrefix("10.1.0.0/16"));
       },
       {"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12",
        "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9"}},
      {"adjacent halves merge",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.128/25"));
         b.AddPrefix(MustParsePrefix("10.0.0.0/25"));
       },
       {"10.0.0.0/24"}},
      {"single addresses merge",
       [](IPSetBuilder& b) {
         for (const char* a : {"1.2.3.7", "1.2.3.5", "1.2.3.4", "1.2.3.6", "1.2.3.5"}) {
           b.Add(MustParseAddr(a));
         }
       },
       {"1.2.3.4/30"}},
      {"overlapping ranges",
       [](IPSetBuilder& b) {
         b.AddRange(ParseIPRange("10.0.0.10-10.0.0.20").value());
         b.AddRange(ParseIPRange("10.0.0.15-10.0.0.31").value());
         b.AddRange(ParseIPRange("10.0.0.0-10.0.0.9").value());
       },
       {"10.0.0.0/27"}},
      {"a removal does not touch later additions",
       [](IPSetBuilder& b) {
         // A removal affects only what was added before it, so the later /30 stays whole.
         b.Remove(MustParseAddr("10.0.0.1"));
         b.AddPrefix(MustParsePrefix("10.0.0.0/30"));
       },
       {"10.0.0.0/30"}},
      {"a removal applies to earlier additions",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.0/30"));
         b.Remove(MustParseAddr("10.0.0.1"));
         b.Add(MustParseAddr("10.0.0.9"));
       },
       {"10.0.0.0/32", "10.0.0.2/31", "10.0.0.9/32"}},
      {"the ends of both families stay apart",
       [](IPSetBuilder& b) {
         b.Add(MustParseAddr("255.255.255.255"));
         b.Add(MustParseAddr("::"));
         b.Add(MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
         b.Add(MustParseAddr("0.0.0.0"));
       },
       {"0.0.0.0/32", "255.255.255.255/32", "::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
      {"IPv4 and mapped IPv6 are distinct",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("::ffff:0:0/96"));
         // Removing all of IPv4 leaves the IPv4-mapped /96 untouched.
         b.RemovePrefix(MustParsePrefix("0.0.0.0/0"));
       },
       {"::ffff:0.0.0.0/96"}},
      {"complement",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.0/8"));
         // The complement covers both families, so all of IPv6 appears as ::/0 after the IPv4
         // blocks.
         b.Complement();
       },
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1", "::/0"}},
      {"complement of nothing", [](IPSetBuilder& b) { b.Complement(); }, {"0.0.0.0/0", "::/0"}},
      {"complement of everything",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
         b.AddPrefix(MustParsePrefix("::/0"));
         b.Complement();
       },
       {}},
      {"intersect",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.0/8"));
         b.AddPrefix(MustParsePrefix("fd7a:115c:a1e0::/48"));
         IPSetBuilder o;
         o.AddPrefix(MustParsePrefix("10.1.2.0/24"));
         o.AddPrefix(MustParsePrefix("11.0.0.0/8"));
         o.AddPrefix(MustParsePrefix("fd7a:115c:a1e0:1::/64"));
         b.Intersect(o.IPSet().value());
       },
       {"10.1.2.0/24", "fd7a:115c:a1e0:1::/64"}},
      {"remove everything",
       [](IPSetBuilder& b) {
         b.AddPrefix(MustParsePrefix("10.0.0.0/8"));
         b.RemovePrefix(MustParsePrefix("0.0.0.0/0"));
       },
       {}},
      {"sets in and out",
       [](IPSetBuilder& b) {
         IPSetBuilder o;
         o.AddPrefix(MustParsePrefix("192.168.0.0/16"));
         const IPSet s = o.IPSet().value();
         b.AddPrefix(MustParsePrefix("192.0.0.0/8"));
         b.RemoveSet(s);
         b.AddSet(s);
         b.RemovePrefix(MustParsePrefix("192.0.0.0/9"));
       },
       {"192.128.0.0/9"}},
  };
  for (const auto& c : cases) {
    IPSetBuilder b;
    c.ops(b);
    auto s = b.IPSet();
    // Stops this test on an error, since the next line reads the value.
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Texts(s->Prefixes()), c.prefixes) << c.name;
  }
}

// The default route minus the ranges that are always carved out of it.
TEST(IPSetBuilder, DefaultRouteMinusReserved) {
  IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  b.AddPrefix(MustParsePrefix("::/0"));
  for (const char* p : {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16",
                        "224.0.0.0/4", "100.64.0.0/10", "fe80::/10", "ff00::/8",
                        "fd7a:115c:a1e0::/48"}) {
    // Each removal cuts its block out of the earlier /0 additions, leaving the boundary blocks
    // around each hole listed below.
    b.RemovePrefix(MustParsePrefix(p));
  }
  const IPSet s = b.IPSet().value();
  // Computed independently (Python's ipaddress: address_exclude, then collapse).
  const std::vector<std::string> want = {
      "0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
      "64.0.0.0/3", "96.0.0.0/6", "100.0.0.0/10", "100.128.0.0/9", "101.0.0.0/8",
      "102.0.0.0/7", "104.0.0.0/5", "112.0.0.0/4", "128.0.0.0/3", "160.0.0.0/5",
      "168.0.0.0/8", "169.0.0.0/9", "169.128.0.0/10", "169.192.0.0/11", "169.224.0.0/12",
      "169.240.0.0/13", "169.248.0.0/14", "169.252.0.0/15", "169.255.0.0/16", "170.0.0.0/7",
      "172.0.0.0/12", "172.32.0.0/11", "172.64.0.0/10", "172.128.0.0/9", "173.0.0.0/8",
      "174.0.0.0/7", "176.0.0.0/4", "192.0.0.0/9", "192.128.0.0/11", "192.160.0.0/13",
      "192.169.0.0/16", "192.170.0.0/15", "192.172.0.0/14", "192.176.0.0/12",
      "192.192.0.0/10", "193.0.0.0/8", "194.0.0.0/7", "196.0.0.0/6", "200.0.0.0/5",
      "208.0.0.0/4", "240.0.0.0/4",
      "::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fc00::/8",
      "fd00::/10", "fd40::/11", "fd60::/12", "fd70::/13", "fd78::/15", "fd7a::/20",
      "fd7a:1000::/24", "fd7a:1100::/26", "fd7a:1140::/28", "fd7a:1150::/29",
      "fd7a:1158::/30", "fd7a:115c::/33", "fd7a:115c:8000::/35", "fd7a:115c:a000::/40",
      "fd7a:115c:a100::/41", "fd7a:115c:a180::/42", "fd7a:115c:a1c0::/43",
      "fd7a:115c:a1e1::/48", "fd7a:115c:a1e2::/47", "fd7a:115c:a1e4::/46",
      "fd7a:115c:a1e8::/45", "fd7a:115c:a1f0::/44", "fd7a:115c:a200::/39",
      "fd7a:115c:a400::/38", "fd7a:115c:a800::/37", "fd7a:115c:b000::/36",
      "fd7a:115c:c000::/34", "fd7a:115d::/32", "fd7a:115e::/31", "fd7a:1160::/27",
      "fd7a:1180::/25", "fd7a:1200::/23", "fd7a:1400::/22", "fd7a:1800::/21",
      "fd7a:2000::/19", "fd7a:4000::/18", "fd7a:8000::/17", "fd7b::/16", "fd7c::/14",
      "fd80::/9", "fe00::/9", "fec0::/10",
  };
  EXPECT_EQ(Texts(s.Prefixes()), want);
}

TEST(IPSetBuilder, InvalidInputsAreReported) {
  IPSetBuilder b;
  // A zero Prefix is rejected and reported with its printed form, "invalid IP/-1".
  b.AddPrefix(Prefix());
  // The valid Add between the invalid calls must still reach the set.
  b.Add(MustParseAddr("1.2.3.4"));
  b.Remove(Addr());
  b.AddRange(IPRangeFrom(MustParseAddr("1.2.3.9"), MustParseAddr("1.2.3.1")));
  auto s = b.IPSet();
  ASSERT_FALSE(s.ok());
  // Only the invalid calls appear, joined with "; " in the order they were made.
  EXPECT_EQ(s.error().Text(),
            "AddPrefix(invalid IP/-1); Remove(invalid IP); AddRange(1.2.3.9-1.2.3.1)");
  // The errors are reported once; the valid inputs were kept.
  auto again = b.IPSet();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Texts(again->Prefixes()), std::vector<std::string>{"1.2.3.4/32"});
}

TEST(IPSet, Queries) {
  IPSetBuilder b;
  for (const char* p : {"10.0.0.0/8", "192.168.1.0/24", "fd7a:115c:a1e0::/48"}) {
    b.AddPrefix(MustParsePrefix(p));
  }
  const IPSet s = b.IPSet().value();

  struct AddrCase {
    const char* ip;
    bool want;
  };
  for (const auto& c : std::vector<AddrCase>{{"10.0.0.0", true},
                                             {"10.255.255.255", true},
                                             {"9.255.255.255", false},
                                             {"11.0.0.0", false},
                                             {"192.168.1.77", true},
                                             {"192.168.2.1", false},
                                             {"::ffff:10.0.0.1", false},
                                             {"fd7a:115c:a1e0::1", true},
                                             {"fd7a:115c:a1e0::1%eth0", false},
                                             {"fd7a:115c:a1e1::", false}}) {
    EXPECT_EQ(s.Contains(MustParseAddr(c.ip)), c.want) << c.ip;
  }
  // The zero Addr is never contained.
  EXPECT_FALSE(s.Contains(Addr()));

  struct PrefixCase {
    const char* p;
    bool contains, overlaps;
  };
  for (const auto& c : std::vector<PrefixCase>{{"10.1.0.0/16", true, true},
                                               {"10.0.0.0/8", true, true},
                                               {"10.0.0.0/7", false, true},
                                               {"11.0.0.0/8", false, false},
                                               {"192.168.0.0/16", false, true},
                                               {"0.0.0.0/0", false, true},
                                               {"::/0", false, true},
                                               {"fd7a:115c:a1e0:5::/64", true, true},
                                               {"2001:db8::/32", false, false}}) {
    EXPECT_EQ(s.ContainsPrefix(MustParsePrefix(c.p)), c.contains) << c.p;
    EXPECT_EQ(s.OverlapsPrefix(MustParsePrefix(c.p)), c.overlaps) << c.p;
  }
  // Invalid prefixes are neither contained nor overlapping.
  EXPECT_FALSE(s.ContainsPrefix(Prefix()));
  EXPECT_FALSE(s.OverlapsPrefix(Prefix()));
  // A range across a gap overlaps but is not contained.
  const IPRange across = ParseIPRange("10.255.255.255-11.0.0.0").value();
  EXPECT_FALSE(s.ContainsRange(across));
  EXPECT_TRUE(s.OverlapsRange(across));

  IPSetBuilder ob;
  ob.AddPrefix(MustParsePrefix("192.168.0.0/24"));
  ob.AddPrefix(MustParsePrefix("192.168.2.0/24"));
  const IPSet other = ob.IPSet().value();
  EXPECT_FALSE(s.Overlaps(other));
  // The builder stays usable after IPSet(), so this address appears in the next set built from ob.
  ob.Add(MustParseAddr("192.168.1.255"));
  EXPECT_TRUE(s.Overlaps(ob.IPSet().value()));
  EXPECT_FALSE(s.Overlaps(IPSet()));
  EXPECT_TRUE(IPSet().Empty());
  EXPECT_FALSE(s == other);
  // A copy of b builds an equal set. Equality compares the normalized range lists, so equal
  // contents compare equal.
  EXPECT_TRUE(s == IPSetBuilder(b).IPSet().value());
}

// Random builder operations inside 10.0.0.0/24, checked against a bitmap. Addresses outside
// the window are in the set exactly when an odd number of complements left them there.
TEST(IPSetBuilder, MatchesBitmapModel) {
  std::mt19937_64 rng(5);
  // Every address used in the window is base plus an index in 0..255.
  const uint32_t base = 0x0a000000;  // 10.0.0.0
  auto addr = [&](unsigned i) { return Addr::From4(base + i); };
  for (int trial = 0; trial < 200; ++trial) {
    IPSetBuilder b;
    std::bitset<256> model;
    // Tracks whether everything outside the window, IPv6 included, is in the set. Only Complement
    // and Intersect change that.
    bool outside = false;
    for (int op = 0; op < 12; ++op) {
      unsigned lo = rng() % 256, hi = rng() % 256;
      if (hi < lo) std::swap(lo, hi);
      // Prefix lengths 24 to 32 give blocks of 256 down to 1 addresses, always inside the window.
      const unsigned bits = 24 + rng() % 9;
      // Masking aligns the block start plo to a multiple of plen. For example, lo 77 at /30 gives
      // plo 76 and plen 4.
      const Prefix p = PrefixFrom(addr(lo), static_cast<int>(bits)).Masked();
      const unsigned plo = p.Addr().V4() - base;
      const unsigned plen = 1u << (32 - bits);
      switch (rng() % 7) {
        case 0:
          b.Add(addr(lo));
          model.set(lo);
          break;
        case 1:
          b.AddRange(IPRangeFrom(addr(lo), addr(hi)));
          for (unsigned i = lo; i <= hi; ++i) model.set(i);
          break;
        case 2:
          b.AddPrefix(p);
          for (unsigned i = plo; i < plo + plen; ++i) model.set(i);
          break;
        case 3:
          b.RemoveRange(IPRangeFrom(addr(lo), addr(hi)));
          for (unsigned i = lo; i <= hi; ++i) model.reset(i);
          break;
        case 4:
          b.RemovePrefix(p);
          for (unsigned i = plo; i < plo + plen; ++i) model.reset(i);
          break;
        case 5:
          b.Complement();
          // A complement flips the window and also the outside state.
          model.flip();
          outside = !outside;
          break;
        case 6: {
          IPSetBuilder o;
          o.AddRange(IPRangeFrom(addr(lo), addr(hi)));
          // The intersecting set holds only window addresses lo..hi, so everything outside the
          // window leaves the set.
          b.Intersect(o.IPSet().value());
          for (unsigned i = 0; i < 256; ++i) {
            if (i < lo || i > hi) model.reset(i);
          }
          outside = false;
          break;
        }
      }
    }
    const IPSet s = b.IPSet().value();
    for (unsigned i = 0; i < 256; ++i) {
      ASSERT_EQ(s.Contains(addr(i)), model.test(i)) << "trial " << trial << " addr " << i;
    }
    // The addresses just below and just above the window, and an IPv6 address, must all match the
    // outside flag.
    ASSERT_EQ(s.Contains(Addr::From4(base - 1)), outside);
    ASSERT_EQ(s.Contains(Addr::From4(base + 256)), outside);
    ASSERT_EQ(s.Contains(MustParseAddr("::1")), outside);
    // Ranges sorted, disjoint and not adjacent; prefixes cover each range minimally.
    const auto& rs = s.Ranges();
    for (size_t i = 0; i < rs.size(); ++i) {
      ASSERT_TRUE(rs[i].IsValid());
      // Only ranges of the same family are compared, so the step from the last IPv4 range to the
      // first IPv6 one is skipped.
      if (i > 0 && rs[i].From().BitLen() == rs[i - 1].To().BitLen()) {
        // Strictly below the address after the previous end means at least one missing address
        // between ranges. Otherwise the two could have been merged.
        ASSERT_LT(rs[i - 1].To().Next(), rs[i].From());
      }
      ExpectExactMinimalCover(rs[i], rs[i].Prefixes());
    }
  }
}

}  // namespace
}  // namespace nyx
