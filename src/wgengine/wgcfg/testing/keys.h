#pragma once
// Fixed keys for tests: key n is 32 bytes of n (private keys clamped as the device keeps them).

#include <array>
#include <cstdint>
#include <string>

#include "types/key/disco.h"
#include "types/key/node.h"

namespace nyx::wgcfg::testing {

inline key::NodePublic NodeKey(uint8_t n) {
  std::array<uint8_t, 32> b;
  b.fill(n);
  return key::NodePublicFromRaw32(b);
}

inline key::DiscoPublic DiscoKey(uint8_t n) {
  std::array<uint8_t, 32> b;
  b.fill(n);
  return key::DiscoPublicFromRaw32(b);
}

inline key::NodePrivate PrivateKey(uint8_t n) {
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    uint8_t b = n;
    if (i == 0) b &= 248;
    if (i == 31) b = static_cast<uint8_t>((b & 127) | 64);
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return *key::ParseNodePrivateUntyped(hex);
}

}  // namespace nyx::wgcfg::testing
