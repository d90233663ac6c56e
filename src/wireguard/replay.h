#pragma once
// The sliding window of received transport counters: a counter is accepted once, when it is
// newer than anything seen or within the window behind the newest one and not seen before.
// Safe for concurrent use without a lock: the receive threads of a keypair share it.
//
// The window is a ring of words, each holding the bits of one block of counters together with
// the block's number. A word is only ever replaced by a newer block's, so a counter's bit, once
// set, is never cleared while its block could still be accepted: two threads can't both accept
// one counter.

#include <array>
#include <atomic>
#include <cstdint>

namespace nyx::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 16;
  static constexpr uint64_t kRingBlocks = 509;
  // How far behind the newest counter a counter can still be accepted.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // Not concurrently with ValidateCounter.
  void Reset();
  // Accepts the counter (and records it) when it is below limit and neither replayed nor too old.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  std::atomic<uint64_t> newest_plus1_{0};  // 0 before the first counter
  // Per word: the block number's low 48 bits, then the block's kBlockBits bits.
  std::array<std::atomic<uint64_t>, kRingBlocks> ring_{};
};

}  // namespace nyx::wireguard
