#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace nyx::wireguard {
namespace {

constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);
constexpr uint64_t W = ReplayFilter::kWindowSize;

struct Step {
  uint64_t counter;
  bool accepted;
};

TEST(ReplayFilter, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"reordered within the window", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
      {"first counter not zero", {{100, true}, {0, true}, {100, false}}},
      {"edge of the window", {{W, true}, {0, true}, {0, false}}},
      {"just behind the window", {{W + 1, true}, {0, false}, {1, true}}},
      {"far jump clears the old bits",
       {{1, true}, {2, true}, {10 * W, true}, {10 * W - 1, true}, {2, false}, {10 * W, false}}},
      {"jump of exactly one ring",
       {{64, true}, {64 + 128 * 64, true}, {64 + 128 * 64 - W, true}, {64 + 127 * 64, true}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {kLimit + 1, false}, {~uint64_t{0}, false}}},
  };
  for (const Case& c : cases) {
    ReplayFilter f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(f.ValidateCounter(c.steps[i].counter, kLimit), c.steps[i].accepted)
          << c.name << ", step " << i << " counter " << c.steps[i].counter;
    }
  }
}

TEST(ReplayFilter, EveryCounterOnceUnderReordering) {
  // Counters arrive in blocks reversed within each block of 100: all are accepted once, and
  // a second pass accepts none.
  ReplayFilter f;
  for (uint64_t block = 0; block < 200; ++block) {
    for (uint64_t i = 100; i-- > 0;) EXPECT_TRUE(f.ValidateCounter(block * 100 + i, kLimit));
  }
  for (uint64_t c = 20000 - W; c < 20000; ++c) EXPECT_FALSE(f.ValidateCounter(c, kLimit)) << c;
}

TEST(ReplayFilter, ConcurrentThreadsAcceptEachCounterOnce) {
  // Receive threads share a keypair's filter: every counter, offered by all of them in orders
  // that move the window while others fill it, is accepted exactly once in total.
  constexpr int kThreads = 4;
  constexpr uint64_t kCounters = 40000;
  ReplayFilter f;
  std::vector<std::atomic<int>> accepted(kCounters);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t base = 0; base < kCounters; base += 256) {
        for (uint64_t i = 0; i < 256 && base + i < kCounters; ++i) {
          // Each thread walks the block in its own order (forwards, backwards, strided).
          const uint64_t j = t % 2 == 0 ? i : 255 - i;
          const uint64_t c = base + (t >= 2 ? (j * 37) % 256 : j);
          if (c < kCounters && f.ValidateCounter(c, kLimit)) accepted[c].fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  int twice = 0;
  for (auto& a : accepted) twice += a.load() > 1;
  EXPECT_EQ(twice, 0);
  // Counters still in the window are all recorded: none is accepted again.
  for (uint64_t c = kCounters - W; c < kCounters; ++c) EXPECT_FALSE(f.ValidateCounter(c, kLimit));
}

TEST(ReplayFilter, ResetForgets) {
  ReplayFilter f;
  EXPECT_TRUE(f.ValidateCounter(7, kLimit));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(7, kLimit));
}

}  // namespace
}  // namespace nyx::wireguard
