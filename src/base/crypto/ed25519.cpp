/*
 * Wraps libsodium's Ed25519 functions behind fixed-size spans. Each entry point first makes sure
 * the library is initialised, then calls the detached sign or verify form. Key generation draws a
 * seed from the random source and builds the pair through Ed25519FromSeed, so a generated pair and
 * a pair from an explicit seed are made the same way.
 */
#include "base/crypto/ed25519.h"

#include <sodium.h>

#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/sodium_init.h"
#include "base/error.h"

namespace nyx::crypto {

void Ed25519FromSeed(std::span<uint8_t, kEd25519PrivateKeySize> private_key,
                     std::span<uint8_t, kEd25519PublicKeySize> public_key,
                     std::span<const uint8_t, kEd25519SeedSize> seed) {
  detail::EnsureSodium();
  // libsodium writes the public key and the 64-byte secret key, which is the seed followed by the
  // public key. A failure ends the process instead of returning.
  if (crypto_sign_seed_keypair(public_key.data(), private_key.data(), seed.data()) != 0) {
    Fatal("crypto: Ed25519 key from seed failed");
  }
}

void Ed25519Generate(std::span<uint8_t, kEd25519PrivateKeySize> private_key,
                     std::span<uint8_t, kEd25519PublicKeySize> public_key) {
  uint8_t seed[kEd25519SeedSize];
  RandomBytes(seed);
  Ed25519FromSeed(private_key, public_key, seed);
  // The seed is also held as the first half of the private key, but this stack copy is zeroed so
  // it does not outlive the call.
  SecureZero(seed);
}

void Ed25519Sign(std::span<uint8_t, kEd25519SignatureSize> signature,
                 std::span<const uint8_t, kEd25519PrivateKeySize> private_key,
                 std::span<const uint8_t> message) {
  detail::EnsureSodium();
  // libsodium accepts a null signature-length pointer, and the span type already fixes the size at
  // 64 bytes.
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           private_key.data()) != 0) {
    Fatal("crypto: Ed25519 signing failed");
  }
}

bool Ed25519Verify(std::span<const uint8_t, kEd25519PublicKeySize> public_key,
                   std::span<const uint8_t> message,
                   std::span<const uint8_t, kEd25519SignatureSize> signature) {
  detail::EnsureSodium();
  // Any nonzero result, whether a bad signature or a rejected encoding, becomes false; nothing
  // here is fatal.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace nyx::crypto
