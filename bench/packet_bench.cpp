// Decode of one packet as the TUN wrapper does it for every packet in both directions: an
// IPv4 TCP segment and an IPv6 UDP datagram, each 16 bytes into its buffer (the room
// transports keep in front). Target: under 25 ns per packet on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net/packet/packet.h"

namespace nyx::packet {
namespace {

std::vector<uint8_t> WithRoom(std::vector<uint8_t> pkt) {
  pkt.insert(pkt.begin(), 16, 0);
  return pkt;
}

std::vector<uint8_t> TCP4() {
  std::vector<uint8_t> b(20 + 20 + 100, 0);
  b[0] = 0x45;
  b[2] = 0, b[3] = static_cast<uint8_t>(b.size());
  b[8] = 64, b[9] = 6;
  b[12] = 100, b[13] = 64, b[15] = 1;
  b[16] = 100, b[17] = 64, b[19] = 2;
  b[20] = 0x9c, b[21] = 0x40, b[23] = 22;
  b[32] = 0x50, b[33] = TCPAck;
  return WithRoom(b);
}

std::vector<uint8_t> UDP6() {
  std::vector<uint8_t> b(40 + 8 + 100, 0);
  b[0] = 0x60;
  b[5] = 108;
  b[6] = 17, b[7] = 64;
  b[8] = 0xfd, b[23] = 1;
  b[24] = 0xfd, b[39] = 2;
  b[40] = 0x13, b[41] = 0x88, b[43] = 53;
  return WithRoom(b);
}

void Run(benchmark::State& state, std::vector<uint8_t> buf, Proto want) {
  const std::span<uint8_t> pkt(buf.data() + 16, buf.size() - 16);
  Parsed p;
  for (auto _ : state) {
    p.Decode(pkt);
    benchmark::DoNotOptimize(p);
  }
  if (p.IPProto != want) state.SkipWithError("packet did not decode");
}

void BM_DecodeIPv4TCP(benchmark::State& state) { Run(state, TCP4(), Proto::TCP); }
void BM_DecodeIPv6UDP(benchmark::State& state) { Run(state, UDP6(), Proto::UDP); }

BENCHMARK(BM_DecodeIPv4TCP);
BENCHMARK(BM_DecodeIPv6UDP);

}  // namespace
}  // namespace nyx::packet
