/*
 * Checks a 65-byte P-256 public point. The prefix byte is checked by hand first. OpenSSL then
 * parses the bytes into a temporary point on a shared curve group, and that parse decides the
 * error returned.
 */
#include "base/crypto/p256.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "base/crypto/openssl_util.h"
#include "base/fmt.h"

namespace nyx::crypto {
namespace {

const EC_GROUP* Group() {
  // Built once, thread-safely, on first use and never freed, so every call shares one group.
  static EC_GROUP* const group = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) detail::OpenSslFatal("crypto: P-256 group");
    return g;
  }();
  return group;
}

}  // namespace

Error P256CheckUncompressed(std::span<const uint8_t, kP256UncompressedSize> point) {
  // OpenSSL would also take the "hybrid" forms 0x06 and 0x07.
  if (point[0] != 0x04) return Errorf("p256: not an uncompressed point (first byte 0x%02x)", point[0]);
  EC_POINT* p = EC_POINT_new(Group());
  if (p == nullptr) detail::OpenSslFatal("crypto: P-256 point");
  const bool ok = EC_POINT_oct2point(Group(), p, point.data(), point.size(), nullptr) == 1;
  EC_POINT_free(p);
  if (!ok) return Errorf("p256: invalid point: %s", detail::OpenSslErrorText());
  return {};
}

}  // namespace nyx::crypto
