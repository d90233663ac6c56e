#pragma once
// X25519 (Curve25519 Diffie-Hellman).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace nyx::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The peer's point has small order (or the product is otherwise all zeros): no shared secret
// can be agreed with it.
inline constexpr ErrorKind kErrLowOrderPoint{"x25519: low-order peer public key"};

// Clamps a 32-byte random string into a Curve25519 private scalar: clears the low three bits of
// byte 0 and the top bit of byte 31, sets bit 6 of byte 31.
void X25519Clamp(std::span<uint8_t, kX25519KeySize> scalar);

// out = scalar * base point (the public key of a private scalar). The scalar is clamped on the
// fly, as X25519 defines.
void X25519Base(std::span<uint8_t, kX25519KeySize> out,
                std::span<const uint8_t, kX25519KeySize> scalar);

// out = scalar * point. Fails with kErrLowOrderPoint when the point has small order, so that a
// hostile peer cannot force a known shared secret; out is zeroed then.
Error X25519(std::span<uint8_t, kX25519KeySize> out, std::span<const uint8_t, kX25519KeySize> scalar,
             std::span<const uint8_t, kX25519KeySize> point);

}  // namespace nyx::crypto
