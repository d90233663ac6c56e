#pragma once
// Test helper: hex text to bytes and back.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nyx::crypto::testdata {

// The bytes of a hex string (either case); a malformed string is a mistake in the test.
inline std::vector<uint8_t> FromHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) Fatal("FromHex: odd length");
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) Fatal("FromHex: bad digit");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// A fixed-size array from hex of exactly that length.
template <size_t N>
std::array<uint8_t, N> ArrayFromHex(std::string_view s) {
  const std::vector<uint8_t> v = FromHex(s);
  if (v.size() != N) Fatal("ArrayFromHex: wrong length");
  std::array<uint8_t, N> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

}  // namespace nyx::crypto::testdata
