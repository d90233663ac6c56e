/*
 * Builds the table of slots that contain each octet at compile time, checks at start-up for a
 * popcount instruction, and turns a key and length back into a masked Prefix.
 */
#include "base/prefix_table.h"

namespace nyx::prefix_table_detail {

namespace {

constexpr std::array<std::array<uint64_t, 8>, 256> MakeAncestors() {
  std::array<std::array<uint64_t, 8>, 256> t{};
  for (unsigned o = 0; o < 256; ++o) {
    // Halving from slot 256+o climbs to each shorter prefix of the octet. For o=5 it sets slots
    // 261, 130, 65, 32, 16, 8, 4, 2 and 1.
    for (unsigned slot = 256 + o; slot != 0; slot >>= 1) {
      t[o][slot >> 6] |= uint64_t{1} << (slot & 63);
    }
  }
  return t;
}

bool DetectPopcnt() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

// Read by lookups that may run before this is initialised; they then count in registers.
const bool kHavePopcnt = DetectPopcnt();

constinit const std::array<std::array<uint64_t, 8>, 256> kAncestors = MakeAncestors();

Prefix PrefixOfKey(bool v4, const Key& k, int bits) {
  const Key m = MaskKey(v4, k, bits);
  const Addr a = v4 ? Addr::From4(static_cast<uint32_t>(m.lo)) : Addr::From16(m.hi, m.lo);
  return PrefixFrom(a, bits);
}

}  // namespace nyx::prefix_table_detail
