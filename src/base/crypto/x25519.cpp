#include "base/crypto/x25519.h"

#include <sodium.h>

#include "base/crypto/secure_mem.h"
#include "base/crypto/sodium_init.h"

namespace nyx::crypto {

void X25519Clamp(std::span<uint8_t, kX25519KeySize> scalar) {
  scalar[0] &= 248;
  scalar[31] = static_cast<uint8_t>((scalar[31] & 127) | 64);
}

void X25519Base(std::span<uint8_t, kX25519KeySize> out,
                std::span<const uint8_t, kX25519KeySize> scalar) {
  detail::EnsureSodium();
  // Fails only when the product is zero, which a clamped scalar times the base point never is.
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    Fatal("x25519: base point multiplication failed");
  }
}

Error X25519(std::span<uint8_t, kX25519KeySize> out, std::span<const uint8_t, kX25519KeySize> scalar,
             std::span<const uint8_t, kX25519KeySize> point) {
  detail::EnsureSodium();
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    SecureZero(out);
    return Error::Of(kErrLowOrderPoint);
  }
  return {};
}

}  // namespace nyx::crypto
