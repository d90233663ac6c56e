/*
 * Hashes the parts with a SHA-256 digest fetched from OpenSSL once per process and shared by every
 * call.
 */
#include "base/crypto/sha256.h"

#include "base/crypto/openssl_util.h"

namespace nyx::crypto {

std::array<uint8_t, kSha256Size> Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  static EVP_MD* const md = detail::FetchMd("SHA2-256");
  std::array<uint8_t, kSha256Size> out;
  detail::Digest(md, parts, out);
  return out;
}

}  // namespace nyx::crypto
