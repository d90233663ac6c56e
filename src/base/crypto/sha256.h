#pragma once
// SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace nyx::crypto {

inline constexpr size_t kSha256Size = 32;

// SHA-256 of the concatenated parts. Safe for concurrent use.
std::array<uint8_t, kSha256Size> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace nyx::crypto
