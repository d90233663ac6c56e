// One snapshot of the network change monitor on a large machine: 50 interfaces and 10,000
// routes (the many single-address routes of a large mesh), on the in-memory platform.
#include <benchmark/benchmark.h>

#include "net/netmon/state.h"
#include "platform/fake/netconfig.h"

namespace {

using namespace nyx;

// Builds an in-memory network configuration with 50 up Ethernet interfaces and 10,001 routes, then
// times two things on it: taking a netmon::State snapshot through GetState, and comparing two
// equal snapshots with StatesEqual. Each benchmark builds its configuration once, outside the
// timed loop.
platform::fake::FakeNetData BigMachine() {
  platform::fake::FakeNetData d;
  for (int i = 1; i <= 50; i++) {
    platform::fake::FakeInterface f;
    // Interface i gets index i and a MAC ending in i, so all 50 differ.
    f.Ifc = {i, 1500, "eth" + std::to_string(i), {0, 1, 2, 3, 4, static_cast<uint8_t>(i)}, platform::kFlagUp};
    // Addresses shift by i; for example i=2 gives the IPv4 prefix 0x0a000201/24.
    f.Addrs = {PrefixFrom(Addr::From4(0x0a000001 + (i << 8)), 24),
               PrefixFrom(Addr::From16(0x20010db800000000ull + i, 1), 64),
               PrefixFrom(Addr::From16(0xfe80000000000000ull, i), 64)};
    f.Adapter.IfType = platform::kIfTypeEthernet;
    f.Adapter.OperStatus = platform::IfOperStatus::kUp;
    f.Adapter.IPv4Enabled = f.Adapter.IPv6Enabled = true;
    f.Adapter.Description = "NIC " + std::to_string(i);
    d.Interfaces.push_back(std::move(f));
  }
  for (int i = 0; i < 10000; i++) {
    // Route i goes to Luid 1 + i % 50, so each interface gets 200 host routes.
    d.Routes.push_back({PrefixFrom(Addr::From4(0x64400000 + i), 32), Addr(), 0, static_cast<platform::Luid>(1 + i % 50)});
  }
  d.Routes.push_back({MustParsePrefix("0.0.0.0/0"), MustParseAddr("10.0.1.254"), 10, 1});
  return d;
}

void BM_MonitorSnapshot(benchmark::State& state) {
  platform::fake::FakeNetConfig cfg(BigMachine());
  for (auto _ : state) {
    Result<netmon::State> s = netmon::GetState(cfg);
    // A failed snapshot flags the run but the loop keeps going.
    if (!s) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MonitorSnapshot)->Unit(benchmark::kMicrosecond);

void BM_StateEqual(benchmark::State& state) {
  platform::fake::FakeNetConfig cfg(BigMachine());
  // Because b is a copy of a, every timed call compares equal states.
  netmon::State a = *netmon::GetState(cfg), b = a;
  for (auto _ : state) benchmark::DoNotOptimize(netmon::StatesEqual(&a, &b));
}
BENCHMARK(BM_StateEqual)->Unit(benchmark::kMicrosecond);

}  // namespace
