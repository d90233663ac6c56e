/*
 * Tests Tuple's text, JSON and equality, and Cache's least-recently-used eviction, including
 * refresh on Get and on a repeated Add, RemoveOldest, and bounded against unbounded sizes.
 */
#include "net/flowtrack/flowtrack.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json.h"

namespace nyx::flowtrack {
namespace {

using packet::Proto;

// Keys differ only in source port, so each i from 0 to 65535 gives a distinct tuple.
Tuple T(int i) {
  return Tuple(Proto::UDP, AddrPort(Addr::From4(0x64400001), static_cast<uint16_t>(i)),
               MustParseAddrPort("100.64.0.2:53"));
}

TEST(Tuple, FormsAndEquality) {
  const Tuple v4(Proto::TCP, MustParseAddrPort("1.2.3.4:5"), MustParseAddrPort("6.7.8.9:10"));
  EXPECT_EQ(v4.String(), "(TCP 1.2.3.4:5 => 6.7.8.9:10)");
  EXPECT_EQ(*JsonEncode(v4), R"({"proto":6,"src":"1.2.3.4:5","dst":"6.7.8.9:10"})");
  const Tuple v6(Proto::UDP, MustParseAddrPort("[fd7a::1]:5"), MustParseAddrPort("[::1]:7"));
  EXPECT_EQ(v6.String(), "(UDP [fd7a::1]:5 => [::1]:7)");
  EXPECT_EQ(v6.Src(), MustParseAddrPort("[fd7a::1]:5"));
  // Every field takes part in equality.
  EXPECT_FALSE(v4 == Tuple(Proto::UDP, v4.Src(), v4.Dst()));
  // Swapping source and destination gives a different tuple, so the two directions of a flow are
  // separate keys.
  EXPECT_FALSE(v4 == Tuple(Proto::TCP, v4.Dst(), v4.Src()));
  EXPECT_FALSE(v4 == Tuple(Proto::TCP, v4.Src(), MustParseAddrPort("6.7.8.9:11")));
  EXPECT_TRUE(v4 == Tuple(Proto::TCP, v4.Src(), v4.Dst()));
}

TEST(Cache, EvictsLeastRecentlyUsed) {
  Cache<int> c(3);
  c.Add(T(1), 1);
  c.Add(T(2), 2);
  c.Add(T(3), 3);
  ASSERT_NE(c.Get(T(1)), nullptr);  // 1 is now the newest: 2 is the oldest
  c.Add(T(4), 4);
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Get(T(2)), nullptr);
  c.Add(T(3), 33);  // a repeated Add refreshes and replaces the value
  c.Add(T(5), 5);   // pushes out 1
  EXPECT_EQ(c.Get(T(1)), nullptr);
  ASSERT_NE(c.Get(T(3)), nullptr);
  EXPECT_EQ(*c.Get(T(3)), 33);
  EXPECT_EQ(*c.Get(T(4)), 4);
  c.RemoveOldest();  // 5 (3 and 4 were just hit)
  EXPECT_EQ(c.Get(T(5)), nullptr);
  EXPECT_EQ(c.Len(), 2u);
}

// An unbounded cache (maxEntries 0) keeps all 2000 entries.
TEST(Cache, UnboundedAndLarge) {
  Cache<int> unbounded;
  for (int i = 0; i < 2000; ++i) unbounded.Add(T(i), i);
  EXPECT_EQ(unbounded.Len(), 2000u);
  Cache<int> c(512);
  for (int i = 0; i < 2000; ++i) c.Add(T(i), i);
  EXPECT_EQ(c.Len(), 512u);
  // With 2000 adds into room for 512, keys 1488 through 1999 remain, so 1487 (2000 - 513) is the
  // last one evicted and 1488 is the oldest survivor.
  EXPECT_EQ(c.Get(T(2000 - 513)), nullptr);
  ASSERT_NE(c.Get(T(2000 - 512)), nullptr);
  EXPECT_EQ(*c.Get(T(1999)), 1999);
}

}  // namespace
}  // namespace nyx::flowtrack
