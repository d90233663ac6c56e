#pragma once
// BLAKE2s (RFC 7693) and what is built on it: the keyed form, HMAC-BLAKE2s and HKDF over it
// (RFC 5869). With the chaining key as salt and no info, HKDF is the Noise protocol's HKDF:
//
//   uint8_t out[64];                       // two 32-byte outputs
//   HkdfBlake2s(out, chaining_key, input_key_material);
//
// Inputs are lists of byte strings, hashed as their concatenation. Safe for concurrent use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace nyx::crypto {

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sMaxKeySize = 32;

using ByteParts = std::initializer_list<std::span<const uint8_t>>;

// BLAKE2s-256 of the concatenated parts.
std::array<uint8_t, kBlake2sSize> Blake2s(ByteParts parts);

// Keyed BLAKE2s with an output of out.size() bytes: the hash's own MAC mode. Key and output are
// 1 to 32 bytes (other sizes are programming errors).
void Blake2sKeyed(std::span<uint8_t> out, std::span<const uint8_t> key, ByteParts parts);

// HMAC (RFC 2104) with BLAKE2s-256. Any key length, the empty key included.
void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, std::span<const uint8_t> key,
                 ByteParts parts);

// HKDF with HMAC-BLAKE2s: extract with salt and ikm, then expand with info into all of out
// (at most 255 * 32 bytes).
void HkdfBlake2s(std::span<uint8_t> out, std::span<const uint8_t> salt,
                 std::span<const uint8_t> ikm, std::span<const uint8_t> info = {});

}  // namespace nyx::crypto
