#pragma once
// NaCl's box (Curve25519, XSalsa20, Poly1305 between two key pairs) and secretbox (XSalsa20,
// Poly1305 under a shared key). A sealed message is the 16-byte authenticator followed by the
// ciphertext; the 24-byte nonce travels separately and must never repeat under one key.
//
// Output buffers must have the exact size (a wrong size is a programming error and ends the
// process); the output may be the input's own memory. Safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace nyx::crypto {

inline constexpr size_t kBoxKeySize = 32;        // public, private and precomputed keys
inline constexpr size_t kBoxNonceSize = 24;
inline constexpr size_t kBoxOverhead = 16;

// The precomputed key of a box between my_private and peer_public (X25519, then HSalsa20 with a
// zero nonce): the secretbox key that both sides derive. Fails with kErrLowOrderPoint (see
// x25519.h) when the peer's key has small order; out is zeroed then.
Error BoxBeforeNm(std::span<uint8_t, kBoxKeySize> out, std::span<const uint8_t, kBoxKeySize> peer_public,
                  std::span<const uint8_t, kBoxKeySize> my_private);

// Seals plaintext from my_private to peer_public into out (plaintext.size() + kBoxOverhead
// bytes). Fails with kErrLowOrderPoint as BoxBeforeNm does.
Error BoxSeal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
              std::span<const uint8_t, kBoxNonceSize> nonce,
              std::span<const uint8_t, kBoxKeySize> peer_public,
              std::span<const uint8_t, kBoxKeySize> my_private);

// Opens a box from peer_public to my_private into out (ciphertext.size() - kBoxOverhead bytes).
// False when it is shorter than the authenticator, fails authentication or the peer's key has
// small order.
[[nodiscard]] bool BoxOpen(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                           std::span<const uint8_t, kBoxNonceSize> nonce,
                           std::span<const uint8_t, kBoxKeySize> peer_public,
                           std::span<const uint8_t, kBoxKeySize> my_private);

// Secretbox under a 32-byte key: out holds plaintext.size() + kBoxOverhead bytes.
void SecretboxSeal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
                   std::span<const uint8_t, kBoxNonceSize> nonce,
                   std::span<const uint8_t, kBoxKeySize> key);

// Opens a secretbox into out (ciphertext.size() - kBoxOverhead bytes); false as BoxOpen.
[[nodiscard]] bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                                 std::span<const uint8_t, kBoxNonceSize> nonce,
                                 std::span<const uint8_t, kBoxKeySize> key);

}  // namespace nyx::crypto
