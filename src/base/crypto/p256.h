#pragma once
// NIST P-256 public points.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace nyx::crypto {

// The uncompressed encoding: 0x04, then X and Y, 32 bytes each, big-endian.
inline constexpr size_t kP256UncompressedSize = 65;

// Nil when point is an uncompressed encoding of a point on P-256 (not the point at infinity);
// otherwise an error naming what is wrong.
Error P256CheckUncompressed(std::span<const uint8_t, kP256UncompressedSize> point);

}  // namespace nyx::crypto
