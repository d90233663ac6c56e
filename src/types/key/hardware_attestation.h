#pragma once
// Hardware attestation keys: an ECDSA P-256 key held by the platform, which signs the node key
// in map requests. This build has no platform provider, so no such key is ever created; the
// public key's text form is still read and written, as records carry it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nyx::key {

// No key of this type exists on this platform.
inline constexpr ErrorKind kErrUnsupported{"key type not supported on this platform"};

// An uncompressed P-256 point: 0x04, then X and Y, 32 bytes each, big-endian. The zero key is
// written as the empty text, and the empty text reads as the zero key; otherwise the text is
// "hwattestpub:" + 130 hex digits holding a point on the curve.
class HardwareAttestationPublic {
 public:
  static constexpr std::string_view kPrefix = "hwattestpub:";
  static constexpr size_t kSize = 65;

  bool IsZero() const { return k_ == std::array<uint8_t, kSize>{}; }

  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const;
  static Result<HardwareAttestationPublic> ParseText(std::string_view text);
  Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, kSize>& Raw() const { return k_; }

  friend bool operator==(const HardwareAttestationPublic&,
                         const HardwareAttestationPublic&) = default;

 private:
  std::array<uint8_t, kSize> k_{};
};

// A platform signing key.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;
  virtual HardwareAttestationPublic Public() const = 0;
  // An ASN.1 ECDSA signature of a SHA-256 digest.
  virtual Result<std::vector<uint8_t>> Sign(std::span<const uint8_t, 32> digest) = 0;
};

// A new platform key from the registered provider. None is registered in this build: always
// kErrUnsupported, which callers take as "no attestation key".
Result<std::unique_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey();

}  // namespace nyx::key
