/*
 * Fills a buffer from libsodium's random source, initialising libsodium first; an empty buffer
 * returns at once.
 */
#include "base/crypto/random.h"

#include <sodium.h>

#include "base/crypto/sodium_init.h"

namespace nyx::crypto {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  detail::EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace nyx::crypto
