// The packet filter per packet, on one core, with a filter compiled from 1,000 rules over a
// 10,000-peer map: rule i lets peers 10i..10i+9 open TCP (and UDP) port 1000+i on this node.
// Targets: under 50 ns for a SYN matched by the first rule, a TCP non-SYN and a UDP answer
// found in the flow cache. A SYN matched by the last rule is measured with the rules indexed
// by source (as built) and scanned in order (BM_..._Scan), for comparison.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/ipset.h"
#include "corvcfg/filter_types.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/testing/packets.h"

namespace nyx::filter {
namespace {

using packet::Proto;
using testing::MakePacket;
using testing::TestPacket;

constexpr int kPeers = 10000;
constexpr int kRules = 1000;

Addr Peer(int i) { return Addr::From4(0x64400000 + 16 + static_cast<uint32_t>(i)); }
const Addr kSelf = Addr::From4(0x64400001);  // 100.64.0.1

std::shared_ptr<Filter> BigFilter(bool indexed) {
  std::vector<corvcfg::FilterRule> rules;
  for (int r = 0; r < kRules; ++r) {
    corvcfg::FilterRule fr;
    std::vector<std::string> srcs;
    for (int k = 0; k < kPeers / kRules; ++k) srcs.push_back(Peer(r * 10 + k).String());
    fr.SrcIPs = srcs;
    const auto port = static_cast<uint16_t>(1000 + r);
    fr.DstPorts = {{kSelf.String(), std::nullopt, {port, port}}};
    rules.push_back(std::move(fr));
  }
  std::vector<Match> matches;
  if (MatchesFromFilterRules(rules, matches)) std::abort();
  IPSetBuilder b;
  b.Add(kSelf);
  const IPSet local = *b.IPSet();
  Filter::SetIndexMinRulesForTest(indexed ? 16 : (1u << 30));
  auto f = Filter::New(std::move(matches), nullptr, &local, nullptr, nullptr, {});
  Filter::SetIndexMinRulesForTest(16);
  return f;
}

void RunIn(benchmark::State& state, const Filter& f, const TestPacket& p, Response want) {
  for (auto _ : state) benchmark::DoNotOptimize(f.RunIn(p.parsed, 0));
  if (f.RunIn(p.parsed, 0) != want) state.SkipWithError("unexpected verdict");
}

void BM_RunIn_SynFirstRule(benchmark::State& state) {
  const auto f = BigFilter(true);
  RunIn(state, *f, MakePacket(Proto::TCP, AddrPort(Peer(0), 40000), AddrPort(kSelf, 1000), packet::TCPSyn),
        Response::Accept);
}

void BM_RunIn_TCPNonSyn(benchmark::State& state) {
  const auto f = BigFilter(true);
  RunIn(state, *f, MakePacket(Proto::TCP, AddrPort(Peer(5), 40000), AddrPort(kSelf, 443), packet::TCPAck),
        Response::Accept);
}

void BM_RunIn_UDPAnswerCached(benchmark::State& state) {
  const auto f = BigFilter(true);
  const TestPacket out = MakePacket(Proto::UDP, AddrPort(kSelf, 5000), AddrPort(Peer(7), 53));
  f->RunOut(out.parsed, 0);
  RunIn(state, *f, MakePacket(Proto::UDP, AddrPort(Peer(7), 53), AddrPort(kSelf, 5000)),
        Response::Accept);
}

void BM_RunIn_SynLastRule(benchmark::State& state) {
  const auto f = BigFilter(true);
  RunIn(state, *f, MakePacket(Proto::TCP, AddrPort(Peer(kPeers - 1), 40000), AddrPort(kSelf, 1000 + kRules - 1), packet::TCPSyn),
        Response::Accept);
}

void BM_RunIn_SynLastRule_Scan(benchmark::State& state) {
  const auto f = BigFilter(false);
  RunIn(state, *f, MakePacket(Proto::TCP, AddrPort(Peer(kPeers - 1), 40000), AddrPort(kSelf, 1000 + kRules - 1), packet::TCPSyn),
        Response::Accept);
}

void BM_RunIn_SynNoRule(benchmark::State& state) {
  const auto f = BigFilter(true);
  RunIn(state, *f, MakePacket(Proto::TCP, AddrPort(Peer(3), 40000), AddrPort(kSelf, 1999), packet::TCPSyn),
        Response::Drop);
}

void BM_RunOut_TCPSyn(benchmark::State& state) {
  const auto f = BigFilter(true);
  const TestPacket p = MakePacket(Proto::TCP, AddrPort(kSelf, 40000), AddrPort(Peer(0), 22), packet::TCPSyn);
  for (auto _ : state) benchmark::DoNotOptimize(f->RunOut(p.parsed, 0));
}

void BM_RunOut_UDPKnownFlow(benchmark::State& state) {
  const auto f = BigFilter(true);
  const TestPacket p = MakePacket(Proto::UDP, AddrPort(kSelf, 5000), AddrPort(Peer(7), 53));
  for (auto _ : state) benchmark::DoNotOptimize(f->RunOut(p.parsed, 0));
}

BENCHMARK(BM_RunIn_SynFirstRule);
BENCHMARK(BM_RunIn_TCPNonSyn);
BENCHMARK(BM_RunIn_UDPAnswerCached);
BENCHMARK(BM_RunIn_SynLastRule);
BENCHMARK(BM_RunIn_SynLastRule_Scan);
BENCHMARK(BM_RunIn_SynNoRule);
BENCHMARK(BM_RunOut_TCPSyn);
BENCHMARK(BM_RunOut_UDPKnownFlow);

}  // namespace
}  // namespace nyx::filter
