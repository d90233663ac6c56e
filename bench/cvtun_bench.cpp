// The wrapper's read step, per packet: from the adapter's buffers through decoding, the
// outbound filter and the hooks into the WireGuard device's buffers. The adapter here hands out
// a full batch of the same packet at once, so the figures are the wrapper's own cost.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/cvtun/cvtun.h"
#include "net/cvtun/testing/cvtun_testing.h"

namespace nyx::cvtun {
namespace {

// An adapter that never waits: every Read fills every buffer with the packet.
class InstantTun final : public platform::TunDevice {
 public:
  explicit InstantTun(std::vector<uint8_t> pkt) : pkt_(std::move(pkt)) {}
  Result<std::string> Name() override { return std::string("bench"); }
  uint64_t LUID() const override { return 1; }
  int MTU() const override { return 1280; }
  Error ForceMTU(int) override { return Error(); }
  size_t BatchSize() const override { return 128; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    if (closed_.load()) return Error::Of(kErrTunClosed);
    const size_t n = std::min(bufs.size(), sizes.size());
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, pkt_.data(), pkt_.size());
      sizes[i] = pkt_.size();
    }
    return n;
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    return bufs.size();
  }
  UnboundedQueue<uint32_t>& Events() override { return events_; }
  Error Close() override {
    closed_.store(true);
    events_.Close();
    return Error();
  }

 private:
  const std::vector<uint8_t> pkt_;
  std::atomic<bool> closed_{false};
  UnboundedQueue<uint32_t> events_;
};

enum Mode { kAllowAll, kThousandRules, kThousandRulesMasquerade };

void BM_ReadToWireGuard(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const Addr self = MustParseAddr("100.64.0.1"), peer = MustParseAddr("100.64.0.2");
  const auto pkt = testing::TransportPacket(packet::Proto::UDP, AddrPort(self, 40000),
                                            AddrPort(peer, 5201), 0,
                                            std::vector<uint8_t>(1200, 0x42));
  auto w = Wrapper::Wrap(Logf(), std::make_unique<InstantTun>(pkt), nullptr, nullptr);
  w->SetFilter(mode == kAllowAll ? testing::AllowAll() : testing::ManyRules(1000));
  if (mode == kThousandRulesMasquerade) {
    w->SetWGConfig(testing::Config{{MustParsePrefix("100.64.0.1/32")},
                          {{{MustParsePrefix("100.64.0.2/32")}, MustParseAddr("10.1.1.1")}}});
  }
  w->Start();
  std::vector<std::vector<uint8_t>> store(w->BatchSize(), std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  int64_t packets = 0;
  for (auto _ : state) {
    Result<size_t> n = w->Read(bufs, sizes, 24);
    if (!n.ok() || *n != bufs.size()) {
      state.SkipWithError("short read");
      break;
    }
    packets += static_cast<int64_t>(*n);
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * static_cast<int64_t>(pkt.size()));
  (void)w->Close();
}
BENCHMARK(BM_ReadToWireGuard)
    ->ArgName("mode")  // 0: allow-all filter, 1: 1,000 rules, 2: 1,000 rules and masquerade
    ->Arg(kAllowAll)
    ->Arg(kThousandRules)
    ->Arg(kThousandRulesMasquerade)
    ->UseRealTime();

// The write step: decrypted packets from WireGuard through the inbound filter to the adapter.
// UDP to a port no outbound flow opened, so each packet is judged by the rules.
void BM_WriteFromWireGuard(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const Addr self = MustParseAddr("100.64.0.1"), peer = MustParseAddr("100.64.0.2");
  const auto pkt = testing::TransportPacket(packet::Proto::UDP, AddrPort(peer, 40000),
                                            AddrPort(self, 5201), 0,
                                            std::vector<uint8_t>(1200, 0x42));
  auto w = Wrapper::Wrap(Logf(), std::make_unique<InstantTun>(pkt), nullptr, nullptr);
  w->SetFilter(mode == kAllowAll ? testing::AllowAll() : testing::ManyRules(1000));
  std::vector<std::vector<uint8_t>> store(128, std::vector<uint8_t>(16 + pkt.size()));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  int64_t packets = 0;
  for (auto _ : state) {
    for (auto& b : store) std::memcpy(b.data() + 16, pkt.data(), pkt.size());
    Result<size_t> n = w->Write(bufs, 16);
    if (!n.ok() || *n != bufs.size()) {
      state.SkipWithError("packets dropped");
      break;
    }
    packets += static_cast<int64_t>(*n);
  }
  state.SetItemsProcessed(packets);
  (void)w->Close();
}
BENCHMARK(BM_WriteFromWireGuard)->ArgName("mode")->Arg(kAllowAll)->Arg(kThousandRules);

}  // namespace
}  // namespace nyx::cvtun
