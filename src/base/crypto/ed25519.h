#pragma once
// Ed25519 signatures (RFC 8032). A private key is the 32-byte seed followed by the 32-byte
// public key.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nyx::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// The key pair of a seed.
void Ed25519FromSeed(std::span<uint8_t, kEd25519PrivateKeySize> private_key,
                     std::span<uint8_t, kEd25519PublicKeySize> public_key,
                     std::span<const uint8_t, kEd25519SeedSize> seed);

// A fresh key pair from the random source.
void Ed25519Generate(std::span<uint8_t, kEd25519PrivateKeySize> private_key,
                     std::span<uint8_t, kEd25519PublicKeySize> public_key);

void Ed25519Sign(std::span<uint8_t, kEd25519SignatureSize> signature,
                 std::span<const uint8_t, kEd25519PrivateKeySize> private_key,
                 std::span<const uint8_t> message);

// True when signature is a valid signature of message by public_key. Non-canonical encodings
// and small-order keys are rejected.
[[nodiscard]] bool Ed25519Verify(std::span<const uint8_t, kEd25519PublicKeySize> public_key,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t, kEd25519SignatureSize> signature);

}  // namespace nyx::crypto
