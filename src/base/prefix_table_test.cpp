/*
 * Tests PrefixTable, a longest-prefix-match map from masked IPv4 and IPv6 prefixes to values,
 * through fixed cases and a randomised model. The fixed tests check that Insert reports new keys
 * and overwrites old ones, that Get is exact while Lookup picks the longest containing prefix,
 * that Delete reports absence, and copy, move and early-stopping iteration. PrefixTableModel
 * mirrors every change in a std::map and compares lookups, exact gets and Entries order after each
 * round.
 */
#include "base/prefix_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nyx {
namespace {

TEST(PrefixTable, LongestMatch) {
  PrefixTable<std::string> t;
  // Thirteen nested prefixes across both families, with default routes, so each case below must
  // pick the most specific one. For example, 2001:db8::/33 covers a third group from 0x0000 to
  // 0x7fff: 2001:db8:7fff::1 falls inside it, but 2001:db8:8000::1 has bit 33 set and falls back
  // to ::/0.
  for (const char* p : {"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/32",
                        "10.1.2.128/25", "100.64.0.0/10", "100.100.100.100/32", "::/0",
                        "fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ab12::/64",
                        "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128", "2001:db8::/33"}) {
    EXPECT_TRUE(t.Insert(MustParsePrefix(p), p));
  }
  EXPECT_EQ(t.Size(), 13u);
  struct Case {
    const char* ip;
    const char* want;  // nullptr: no match
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.4", "10.1.2.0/24"},
      {"10.1.2.127", "10.1.2.0/24"},
      {"10.1.2.128", "10.1.2.128/25"},
      {"10.1.2.255", "10.1.2.128/25"},
      {"10.1.3.0", "10.1.0.0/16"},
      {"10.2.0.0", "10.0.0.0/8"},
      {"11.0.0.0", "0.0.0.0/0"},
      {"100.100.100.100", "100.100.100.100/32"},
      {"100.100.100.101", "100.64.0.0/10"},
      {"100.127.255.255", "100.64.0.0/10"},
      {"100.128.0.0", "0.0.0.0/0"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b241", "fd7a:115c:a1e0:ab12::/64"},
      {"fd7a:115c:a1e0:ab13::1", "fd7a:115c:a1e0::/48"},
      {"fd7a:115c:a1e1::", "::/0"},
      {"2001:db8:7fff::1", "2001:db8::/33"},
      {"2001:db8:8000::1", "::/0"},
      // Mapped addresses are IPv6; zones are ignored.
      {"::ffff:10.1.2.3", "::/0"},
      {"fd7a:115c:a1e0::1%eth0", "fd7a:115c:a1e0::/48"},
  };
  for (const auto& c : cases) {
    const Addr a = MustParseAddr(c.ip);
    const std::string* got = t.Lookup(a);
    ASSERT_NE(got, nullptr) << c.ip;
    EXPECT_EQ(*got, c.want) << c.ip;
    const auto m = t.LookupPrefix(a);
    ASSERT_NE(m.value, nullptr);
    // LookupPrefix reports the matched key in its masked form, so the expected prefix is masked
    // before it is compared.
    EXPECT_EQ(m.prefix, MustParsePrefix(c.want).Masked()) << c.ip;
  }
  // A default-constructed Addr matches nothing, even with both default routes present.
  EXPECT_EQ(t.Lookup(Addr()), nullptr);

  // Without the default routes, addresses outside every prefix find nothing.
  EXPECT_TRUE(t.Delete(MustParsePrefix("0.0.0.0/0")));
  EXPECT_TRUE(t.Delete(MustParsePrefix("::/0")));
  // A second delete of the same prefix finds nothing and returns false.
  EXPECT_FALSE(t.Delete(MustParsePrefix("::/0")));
  EXPECT_EQ(t.Lookup(MustParseAddr("11.0.0.0")), nullptr);
  EXPECT_EQ(t.Lookup(MustParseAddr("2001:db8:8000::1")), nullptr);
  // With no match, LookupPrefix returns a prefix that is not valid.
  EXPECT_FALSE(t.LookupPrefix(MustParseAddr("11.0.0.0")).prefix.IsValid());
  EXPECT_EQ(t.Size(), 11u);
}

TEST(PrefixTable, InsertGetDelete) {
  PrefixTable<int> t;
  EXPECT_FALSE(t.Insert(Prefix(), 1));  // invalid: ignored
  EXPECT_EQ(t.Size(), 0u);
  // Stored masked: 1.2.3.4/24 and 1.2.3.0/24 are one entry.
  EXPECT_TRUE(t.Insert(MustParsePrefix("1.2.3.4/24"), 1));
  // Insert returns false for a key that is already present, but it still replaces the value, as
  // the Get of 2 below shows.
  EXPECT_FALSE(t.Insert(MustParsePrefix("1.2.3.0/24"), 2));
  EXPECT_EQ(t.Size(), 1u);
  // Get masks its argument too, so host bits in the key are ignored.
  ASSERT_NE(t.Get(MustParsePrefix("1.2.3.99/24")), nullptr);
  EXPECT_EQ(*t.Get(MustParsePrefix("1.2.3.0/24")), 2);
  // Get is an exact match: a longer or a shorter prefix that covers the same addresses is not
  // found.
  EXPECT_EQ(t.Get(MustParsePrefix("1.2.3.0/25")), nullptr);
  EXPECT_EQ(t.Get(MustParsePrefix("1.2.0.0/16")), nullptr);
  *t.Get(MustParsePrefix("1.2.3.0/24")) = 7;
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.3.200")), 7);
  // A leaf pushed down by a longer neighbour stays reachable.
  EXPECT_TRUE(t.Insert(MustParsePrefix("1.2.3.128/26"), 3));
  EXPECT_TRUE(t.Insert(MustParsePrefix("1.2.200.0/22"), 4));
  EXPECT_EQ(*t.Get(MustParsePrefix("1.2.3.0/24")), 7);
  EXPECT_EQ(*t.Get(MustParsePrefix("1.2.3.128/26")), 3);
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.3.130")), 3);
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.3.1")), 7);
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.203.1")), 4);
  // A /27 nested inside the stored /26 is absent, so Delete leaves the table as it was.
  EXPECT_FALSE(t.Delete(MustParsePrefix("1.2.3.128/27")));
  EXPECT_TRUE(t.Delete(MustParsePrefix("1.2.3.4/24")));
  EXPECT_EQ(t.Lookup(MustParseAddr("1.2.3.1")), nullptr);
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.3.130")), 3);
  EXPECT_TRUE(t.Delete(MustParsePrefix("1.2.3.128/26")));
  EXPECT_TRUE(t.Delete(MustParsePrefix("1.2.200.0/22")));
  EXPECT_TRUE(t.Empty());
  EXPECT_TRUE(t.Entries().empty());
}

TEST(PrefixTable, MoveOnlyValues) {
  PrefixTable<std::unique_ptr<int>> t;
  // Values are moved in, and removing the middle /24 must keep the /8 above it and the /32 below
  // it working.
  t.Insert(MustParsePrefix("10.0.0.0/8"), std::make_unique<int>(8));
  t.Insert(MustParsePrefix("10.1.2.0/24"), std::make_unique<int>(24));
  t.Insert(MustParsePrefix("10.1.2.3/32"), std::make_unique<int>(32));
  EXPECT_EQ(**t.Lookup(MustParseAddr("10.1.2.9")), 24);
  EXPECT_TRUE(t.Delete(MustParsePrefix("10.1.2.0/24")));
  EXPECT_EQ(**t.Lookup(MustParseAddr("10.1.2.9")), 8);
  EXPECT_EQ(**t.Lookup(MustParseAddr("10.1.2.3")), 32);
}

TEST(PrefixTable, CopyAndMove) {
  PrefixTable<int> a;
  a.Insert(MustParsePrefix("10.0.0.0/8"), 1);
  a.Insert(MustParsePrefix("10.1.2.3/32"), 2);
  a.Insert(MustParsePrefix("2001:db8::/32"), 3);
  // The copy is independent: overwriting and deleting in b leave a's values as they were.
  PrefixTable<int> b = a;
  b.Insert(MustParsePrefix("10.1.2.3/32"), 20);
  b.Delete(MustParsePrefix("2001:db8::/32"));
  EXPECT_EQ(*a.Lookup(MustParseAddr("10.1.2.3")), 2);
  EXPECT_EQ(*a.Lookup(MustParseAddr("2001:db8::1")), 3);
  EXPECT_EQ(*b.Lookup(MustParseAddr("10.1.2.3")), 20);
  EXPECT_EQ(b.Lookup(MustParseAddr("2001:db8::1")), nullptr);
  a = b;
  EXPECT_EQ(a.Entries(), b.Entries());

  // Moving leaves an empty table that can be used again.
  PrefixTable<int> c = std::move(a);
  EXPECT_EQ(c.Entries(), b.Entries());
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(a.Lookup(MustParseAddr("10.1.2.3")), nullptr);
  a.Insert(MustParsePrefix("10.0.0.0/8"), 5);
  EXPECT_EQ(*a.Lookup(MustParseAddr("10.1.2.3")), 5);
  // Move assignment empties c; Clear on the moved-from table must also work.
  b = std::move(c);
  EXPECT_TRUE(c.Entries().empty());
  c.Clear();
  EXPECT_EQ(*b.Lookup(MustParseAddr("10.1.2.3")), 20);
}

TEST(PrefixTable, ForEachStopsEarly) {
  PrefixTable<int> t;
  for (int i = 0; i < 10; ++i) t.Insert(PrefixFrom(Addr::From4(uint32_t(i) << 24), 8), i);
  int seen = 0;
  t.ForEach([&](const Prefix&, const int& v) {
    ++seen;
    return v < 3;
  });
  // Entries are visited in key order 0, 1, 2, 3; the callback returns false at v == 3, so exactly
  // four calls happen.
  EXPECT_EQ(seen, 4);
}

// Random prefixes drawn around a few base addresses, so that they nest, share nodes and push
// leaves down; checked against a brute-force scan after every batch of changes.
class PrefixTableModel {
 public:
  explicit PrefixTableModel(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 4; ++i) bases4_.push_back(static_cast<uint32_t>(rng_()));
    for (int i = 0; i < 4; ++i) bases6_.push_back({rng_(), rng_()});
  }

  // Random prefixes near a few fixed bases make overlap and nesting likely, which uniform random
  // addresses would almost never produce.
  Addr RandomAddr(bool v4) {
    // A base with its low `keep`..end bits randomised.
    const int flip_from = static_cast<int>(rng_() % (v4 ? 33 : 129));
    if (v4) {
      const uint32_t base = bases4_[rng_() % bases4_.size()];
      // Shifting a 32-bit value by 32 is undefined, so the two end values are handled without a
      // shift.
      const uint32_t mask = flip_from == 0 ? ~0u : flip_from == 32 ? 0 : (~0u >> flip_from);
      return Addr::From4((base & ~mask) | (static_cast<uint32_t>(rng_()) & mask));
    }
    auto [hi, lo] = bases6_[rng_() % bases6_.size()];
    uint64_t mhi = 0, mlo = 0;
    // The 128 bits are split into two 64-bit halves. Below 64, part of hi and all of lo are
    // random; from 64 to 127, hi is kept and part of lo is random; at 128 both masks stay 0 and
    // the base is exact.
    if (flip_from < 64) {
      mhi = flip_from == 0 ? ~0ull : (~0ull >> flip_from);
      mlo = ~0ull;
    } else if (flip_from < 128) {
      mlo = flip_from == 64 ? ~0ull : (~0ull >> (flip_from - 64));
    }
    return Addr::From16((hi & ~mhi) | (rng_() & mhi), (lo & ~mlo) | (rng_() & mlo));
  }

  Prefix RandomPrefix(bool v4) {
    const Addr a = RandomAddr(v4);
    // The length is uniform from 0 to the full bit length. Masking makes the key equal to the form
    // the table stores, so model_ and the table agree on which keys are duplicates.
    return PrefixFrom(a, static_cast<int>(rng_() % (a.BitLen() + 1))).Masked();
  }

  // Longest containing prefix by a full scan.
  const std::pair<const Prefix, int>* Brute(const Addr& a) const {
    const std::pair<const Prefix, int>* best = nullptr;
    for (const auto& e : model_) {
      if (e.first.Contains(a) && (best == nullptr || e.first.Bits() > best->first.Bits())) {
        best = &e;
      }
    }
    return best;
  }

  // The table is checked against model_ in three ways: Lookup on random addresses against the
  // brute-force scan, Get on every model key, and Entries order against the std::map order of
  // Prefix.
  void Check(int lookups) {
    ASSERT_EQ(table_.Size(), model_.size());
    for (int i = 0; i < lookups; ++i) {
      const Addr a = RandomAddr(rng_() % 2 == 0);
      const auto* want = Brute(a);
      const int* got = table_.Lookup(a);
      if (want == nullptr) {
        ASSERT_EQ(got, nullptr) << a.String();
        continue;
      }
      ASSERT_NE(got, nullptr) << a.String() << " want " << want->first.String();
      ASSERT_EQ(*got, want->second) << a.String() << " want " << want->first.String();
      // The matched prefix is checked as well as the value, because two keys could hold values
      // that compare equal.
      ASSERT_EQ(table_.LookupPrefix(a).prefix, want->first) << a.String();
    }
    // Exact lookups and iteration order.
    for (const auto& [p, v] : model_) {
      const int* got = table_.Get(p);
      ASSERT_NE(got, nullptr) << p.String();
      ASSERT_EQ(*got, v);
    }
    const auto entries = table_.Entries();
    ASSERT_EQ(entries.size(), model_.size());
    size_t i = 0;
    for (const auto& [p, v] : model_) {
      ASSERT_EQ(entries[i].first, p) << i;
      ASSERT_EQ(entries[i].second, v);
      ++i;
    }
  }

  void Run(int rounds, int ops_per_round) {
    int next_value = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int op = 0; op < ops_per_round; ++op) {
        const bool v4 = rng_() % 2 == 0;
        // Delete more often in the second half of the run so the table also shrinks.
        const bool del = !model_.empty() && rng_() % 100 < (round < rounds / 2 ? 30 : 70);
        if (del) {
          auto it = model_.begin();
          // A uniformly chosen existing key is deleted, so Delete must return true.
          std::advance(it, static_cast<long>(rng_() % model_.size()));
          ASSERT_TRUE(table_.Delete(it->first)) << it->first.String();
          model_.erase(it);
          // Deleting what is absent changes nothing.
          const Prefix absent = RandomPrefix(v4);
          if (!model_.contains(absent)) {
            ASSERT_FALSE(table_.Delete(absent));
          }
        } else {
          const Prefix p = RandomPrefix(v4);
          const int v = next_value++;
          // Insert must return true exactly when the key is new. Assigning through operator[] in
          // model_ matches the table's overwrite of an existing key.
          ASSERT_EQ(table_.Insert(p, v), !model_.contains(p)) << p.String();
          model_[p] = v;
        }
      }
      // Three hundred random lookups follow each round of 50 changes.
      Check(300);
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<uint32_t> bases4_;
  std::vector<std::pair<uint64_t, uint64_t>> bases6_;
  std::map<Prefix, int> model_;
  PrefixTable<int> table_;
};

// Four seeds, each running 40 rounds of 50 operations. SCOPED_TRACE adds the seed to any failure
// message, so a failing run can be repeated.
TEST(PrefixTable, MatchesBruteForce) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    PrefixTableModel m(seed);
    m.Run(40, 50);
  }
}

}  // namespace
}  // namespace nyx
