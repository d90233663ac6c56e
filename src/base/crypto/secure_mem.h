#pragma once
// Memory operations for secrets: comparisons whose timing does not depend on the bytes, and
// zeroing that the compiler may not remove.

#include <cstdint>
#include <span>

namespace nyx::crypto {

// True when a and b hold the same bytes. The time taken depends only on the lengths (which are
// not secret); spans of different lengths are unequal.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// True when every byte of b is zero, in time that depends only on b's length.
bool ConstantTimeIsZero(std::span<const uint8_t> b);

// Overwrites b with zeros; never optimised away.
void SecureZero(std::span<uint8_t> b);

}  // namespace nyx::crypto
