/*
 * Wraps libsodium's constant-time compare, zero test and zeroing for spans. Empty spans and length
 * mismatches are settled before libsodium is initialised or called.
 */
#include "base/crypto/secure_mem.h"

#include <sodium.h>

#include "base/crypto/sodium_init.h"

namespace nyx::crypto {

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  detail::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(std::span<const uint8_t> b) {
  if (b.empty()) return true;
  detail::EnsureSodium();
  return sodium_is_zero(b.data(), b.size()) == 1;
}

void SecureZero(std::span<uint8_t> b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

}  // namespace nyx::crypto
