/*
 * Wraps libsodium's box and secretbox constructions with exact-size output checks. Each function
 * checks the output span against the size the operation needs and ends the process on a mismatch.
 * It then initialises the library and calls the easy form. A libsodium failure becomes
 * kErrLowOrderPoint for key agreement and sealing, and false for opening. The output is zeroed on
 * failure, so a failed call leaves no partial key or plaintext behind.
 */
#include "base/crypto/nacl.h"

#include <sodium.h>

#include <string_view>

#include "base/crypto/secure_mem.h"
#include "base/crypto/sodium_init.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"

namespace nyx::crypto {
namespace {

// Enforces exact output sizes, for example a 10-byte plaintext needs exactly 26 bytes of sealed
// output. A mismatch is treated as a programming error.
void CheckOut(std::string_view op, std::span<const uint8_t> out, size_t want) {
  if (out.size() != want) Fatal(Sprintf("crypto: %s: output is %d bytes, want %d", op, out.size(), want));
}

}  // namespace

Error BoxBeforeNm(std::span<uint8_t, kBoxKeySize> out, std::span<const uint8_t, kBoxKeySize> peer_public,
                  std::span<const uint8_t, kBoxKeySize> my_private) {
  detail::EnsureSodium();
  if (crypto_box_beforenm(out.data(), peer_public.data(), my_private.data()) != 0) {
    SecureZero(out);
    // Any nonzero result is reported as the low-order error, and out has already been zeroed.
    return Error::Of(kErrLowOrderPoint);
  }
  return {};
}

Error BoxSeal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
              std::span<const uint8_t, kBoxNonceSize> nonce,
              std::span<const uint8_t, kBoxKeySize> peer_public,
              std::span<const uint8_t, kBoxKeySize> my_private) {
  CheckOut("BoxSeal", out, plaintext.size() + kBoxOverhead);
  detail::EnsureSodium();
  if (crypto_box_easy(out.data(), plaintext.data(), plaintext.size(), nonce.data(),
                      peer_public.data(), my_private.data()) != 0) {
    SecureZero(out);
    return Error::Of(kErrLowOrderPoint);
  }
  return {};
}

bool BoxOpen(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
             std::span<const uint8_t, kBoxNonceSize> nonce,
             std::span<const uint8_t, kBoxKeySize> peer_public,
             std::span<const uint8_t, kBoxKeySize> my_private) {
  // Checked before the subtraction below, which would wrap around in size_t for inputs under 16
  // bytes. Such input is simply unauthentic, not a programming error.
  if (ciphertext.size() < kBoxOverhead) return false;
  CheckOut("BoxOpen", out, ciphertext.size() - kBoxOverhead);
  detail::EnsureSodium();
  if (crypto_box_open_easy(out.data(), ciphertext.data(), ciphertext.size(), nonce.data(),
                           peer_public.data(), my_private.data()) != 0) {
    // Zeroing means callers never see partial output from a failed open; the secretbox test relies
    // on this for its all-zero check.
    SecureZero(out);
    return false;
  }
  return true;
}

void SecretboxSeal(std::span<uint8_t> out, std::span<const uint8_t> plaintext,
                   std::span<const uint8_t, kBoxNonceSize> nonce,
                   std::span<const uint8_t, kBoxKeySize> key) {
  CheckOut("SecretboxSeal", out, plaintext.size() + kBoxOverhead);
  detail::EnsureSodium();
  crypto_secretbox_easy(out.data(), plaintext.data(), plaintext.size(), nonce.data(), key.data());
}

bool SecretboxOpen(std::span<uint8_t> out, std::span<const uint8_t> ciphertext,
                   std::span<const uint8_t, kBoxNonceSize> nonce,
                   std::span<const uint8_t, kBoxKeySize> key) {
  // Same length rule as BoxOpen: input shorter than the authenticator gives false, not a fatal
  // error.
  if (ciphertext.size() < kBoxOverhead) return false;
  CheckOut("SecretboxOpen", out, ciphertext.size() - kBoxOverhead);
  detail::EnsureSodium();
  if (crypto_secretbox_open_easy(out.data(), ciphertext.data(), ciphertext.size(), nonce.data(),
                                 key.data()) != 0) {
    SecureZero(out);
    return false;
  }
  return true;
}

}  // namespace nyx::crypto
