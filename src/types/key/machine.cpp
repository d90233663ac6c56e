/*
 * Makes machine keys: a random clamped X25519 private key and its derived public key. Public keys
 * also get a short display form and can be built from raw bytes or from bare hex.
 */
#include "types/key/machine.h"

#include <algorithm>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "types/key/util.h"

namespace nyx::key {

MachinePrivate NewMachine() {
  MachinePrivate k;
  crypto::RandomBytes(k.k_);
  crypto::X25519Clamp(k.k_);
  return k;
}

MachinePublic MachinePrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero MachinePrivate");
  MachinePublic pub;
  crypto::X25519Base(pub.k_, k_);
  return pub;
}

std::string MachinePublic::ShortString() const {
  if (IsZero()) return "";
  // Five base64 characters encode the first 30 bits of the key.
  return "[" + detail::StdBase64(k_).substr(0, 5) + "]";
}

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != MachinePublic::kSize) {
    Fatal(Sprintf("MachinePublicFromRaw32: %d bytes, want %d", raw.size(), MachinePublic::kSize));
  }
  MachinePublic k;
  std::copy(raw.begin(), raw.end(), k.k_.begin());
  return k;
}

Result<MachinePublic> ParseMachinePublicUntyped(std::string_view hex) {
  MachinePublic k;
  // An empty prefix means the text must be exactly the 64 digits.
  if (Error err = detail::ParseHex(k.k_, hex, "")) return err;
  return k;
}

}  // namespace nyx::key
