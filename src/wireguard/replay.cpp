#include "wireguard/replay.h"

namespace nyx::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  any_ = false;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / kBlockBits;
  if (!any_ || counter > last_) {
    // Clear the blocks between the newest one and this one (all of them after a big jump).
    const uint64_t current = any_ ? last_ / kBlockBits : 0;
    uint64_t diff = any_ ? block - current : kRingBlocks;
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kRingBlocks] = 0;
    if (!any_) ring_[block % kRingBlocks] = 0;
    last_ = counter;
    any_ = true;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block % kRingBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace nyx::wireguard
