#pragma once
// The operating system's cryptographically secure random source.

#include <cstdint>
#include <span>

namespace nyx::crypto {

// Fills out with random bytes. Never fails: if the source cannot be read the process ends.
void RandomBytes(std::span<uint8_t> out);

}  // namespace nyx::crypto
