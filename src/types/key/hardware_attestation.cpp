/*
 * Reads and writes the text form of a P-256 attestation public key and reports that no platform
 * key can be made.
 */
#include "types/key/hardware_attestation.h"

#include "base/crypto/p256.h"
#include "types/key/util.h"

namespace nyx::key {

std::string HardwareAttestationPublic::String() const {
  std::string s;
  AppendText(s);
  return s;
}

void HardwareAttestationPublic::AppendText(std::string& out) const {
  if (!IsZero()) detail::AppendHex(out, kPrefix, k_);
}

Result<HardwareAttestationPublic> HardwareAttestationPublic::ParseText(std::string_view text) {
  HardwareAttestationPublic k;
  // Empty text is the zero key, matching AppendText, which writes nothing for it.
  if (text.empty()) return k;
  if (Error err = detail::ParseHex(k.k_, text, kPrefix)) return err;
  // Hex of the right length is still refused unless it is an uncompressed point on the curve.
  if (Error err = crypto::P256CheckUncompressed(k.k_)) return err;
  return k;
}

Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  Result<HardwareAttestationPublic> k = ParseText(text);
  if (!k.ok()) return k.error();
  *this = *k;
  return {};
}

Result<std::unique_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey() {
  return Error::Of(kErrUnsupported);
}

}  // namespace nyx::key
