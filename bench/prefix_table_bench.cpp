// Longest-prefix-match lookups of PrefixTable, the per-packet lookup of allowed IPs, routes
// and filters. Tables of 100, 10,000 and 100,000 random prefixes (random addresses, lengths
// uniform over /8../32 for IPv4 and /16../128 for IPv6). Two address streams: "hit" addresses
// are random hosts inside random prefixes of the table (deep walks), "random" addresses are
// uniform over the family. BM_AnchorHashSet is an exact-match lookup in a hash set of the same
// size, measured in the same run as a yardstick for the machine's speed at the time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/prefix_table.h"

namespace nyx {
namespace {

Prefix RandomPrefix(std::mt19937_64& rng, bool v4) {
  if (v4) {
    const int bits = 8 + static_cast<int>(rng() % 25);
    return PrefixFrom(Addr::From4(static_cast<uint32_t>(rng())), bits).Masked();
  }
  const int bits = 16 + static_cast<int>(rng() % 113);
  return PrefixFrom(Addr::From16(rng(), rng()), bits).Masked();
}

// An address inside p with random host bits.
Addr HostIn(std::mt19937_64& rng, const Prefix& p) {
  const int bits = p.Bits();
  if (p.Addr().Is4()) {
    const uint32_t host = bits == 32 ? 0 : static_cast<uint32_t>(rng()) >> bits;
    return Addr::From4(p.Addr().V4() | host);
  }
  uint64_t hi = p.Addr().Hi(), lo = p.Addr().Lo();
  if (bits < 64) {
    hi |= bits == 0 ? rng() : rng() >> bits;
    lo = rng();
  } else if (bits < 128) {
    lo |= bits == 64 ? rng() : rng() >> (bits - 64);
  }
  return Addr::From16(hi, lo);
}

struct Fixture {
  PrefixTable<int> table;
  // A power of two in size; 4096 addresses are too many for the branch predictor to learn
  // and small enough not to flush the caches, like addresses read from packet buffers.
  std::vector<Addr> addrs;
};

Fixture Make(bool v4, int n, bool hits) {
  std::mt19937_64 rng(static_cast<uint64_t>(n) * 2 + (v4 ? 1 : 0));
  Fixture f;
  std::vector<Prefix> prefixes;
  while (static_cast<int>(f.table.Size()) < n) {
    const Prefix p = RandomPrefix(rng, v4);
    if (f.table.Insert(p, static_cast<int>(f.table.Size()))) prefixes.push_back(p);
  }
  f.addrs.resize(1 << 12);
  for (auto& a : f.addrs) {
    if (hits) {
      a = HostIn(rng, prefixes[rng() % prefixes.size()]);
    } else {
      a = v4 ? Addr::From4(static_cast<uint32_t>(rng())) : Addr::From16(rng(), rng());
    }
  }
  return f;
}

void BM_Lookup(benchmark::State& state, bool v4, bool hits) {
  const Fixture f = Make(v4, static_cast<int>(state.range(0)), hits);
  const size_t mask = f.addrs.size() - 1;
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const int* v = f.table.Lookup(f.addrs[i++ & mask]);
    benchmark::DoNotOptimize(v);
    found += v != nullptr;
  }
  state.counters["hit_ratio"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_Insert(benchmark::State& state, bool v4) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937_64 rng(7);
  std::vector<Prefix> prefixes(n);
  for (auto& p : prefixes) p = RandomPrefix(rng, v4);
  for (auto _ : state) {
    PrefixTable<int> t;
    for (int i = 0; i < n; ++i) t.Insert(prefixes[i], i);
    benchmark::DoNotOptimize(t.Size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_AnchorHashSet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937_64 rng(5);
  std::unordered_set<uint32_t> set;
  std::vector<uint32_t> keys;
  while (static_cast<int>(set.size()) < n) {
    const auto k = static_cast<uint32_t>(rng());
    if (set.insert(k).second) keys.push_back(k);
  }
  std::vector<uint32_t> probes(1 << 12);
  for (auto& p : probes) p = keys[rng() % keys.size()];
  size_t i = 0;
  for (auto _ : state) {
    auto it = set.find(probes[i++ & (probes.size() - 1)]);
    benchmark::DoNotOptimize(it);
  }
}

BENCHMARK(BM_AnchorHashSet)->Arg(10000);
BENCHMARK_CAPTURE(BM_Lookup, v4_hit, true, true)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK_CAPTURE(BM_Lookup, v4_random, true, false)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK_CAPTURE(BM_Lookup, v6_hit, false, true)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK_CAPTURE(BM_Lookup, v6_random, false, false)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK_CAPTURE(BM_Insert, v4, true)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Insert, v6, false)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nyx
