#include "wireguard/replay.h"

namespace nyx::wireguard {
namespace {

constexpr int kTagShift = 16;
constexpr uint64_t kTagMask = (uint64_t{1} << 48) - 1;

// Compares block tags modulo 2^48: >0 when a is newer than b.
int64_t TagDiff(uint64_t a, uint64_t b) {
  const uint64_t d = (a - b) & kTagMask;
  return d >= (uint64_t{1} << 47) ? static_cast<int64_t>(d) - (int64_t{1} << 48)
                                  : static_cast<int64_t>(d);
}

}  // namespace

static_assert(ReplayFilter::kBlockBits <= kTagShift);

void ReplayFilter::Reset() {
  newest_plus1_.store(0);
  for (auto& w : ring_) w.store(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit || counter == ~uint64_t{0}) return false;
  const uint64_t newest_plus1 = newest_plus1_.load();
  if (newest_plus1 != 0 && counter < newest_plus1 - 1 && newest_plus1 - 1 - counter > kWindowSize) {
    return false;
  }
  const uint64_t block = counter / kBlockBits;
  const uint64_t tag = block & kTagMask;
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  std::atomic<uint64_t>& word = ring_[block % kRingBlocks];
  uint64_t w = word.load();
  for (;;) {
    // A word in use has a bit set: 0 is one no block has had yet.
    const int64_t diff = w == 0 ? 1 : TagDiff(tag, w >> kTagShift);
    uint64_t want;
    if (diff == 0) {
      if (w & bit) return false;
      want = w | bit;
    } else if (diff > 0) {
      want = tag << kTagShift | bit;  // the word held an older block: start this one
    } else {
      return false;  // a newer block has the word: this counter is out of the window
    }
    if (word.compare_exchange_weak(w, want)) break;
  }
  uint64_t seen = newest_plus1;
  while (seen < counter + 1 && !newest_plus1_.compare_exchange_weak(seen, counter + 1)) {
  }
  return true;
}

}  // namespace nyx::wireguard
