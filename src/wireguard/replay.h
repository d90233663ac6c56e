#pragma once
// The sliding window of received transport counters: a counter is accepted once, when it is
// newer than anything seen or within the window behind the newest one and not seen before.
// Not synchronised; the keypair guards it.

#include <array>
#include <cstdint>

namespace nyx::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;  // 8192 bits
  // How far behind the newest counter a counter can still be accepted.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset();
  // Accepts the counter (and records it) when it is below limit and neither replayed nor too old.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  bool any_ = false;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace nyx::wireguard
