#pragma once
// Machine keys: the long-lived key pair that identifies the device to the coordination server
// and is the static key of the Noise control channel. MachinePublic is also the type of the
// server's own public keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/key/key_base.h"

namespace nyx::key {

class MachinePublic;

// The machine's Curve25519 private key. Shares the "privkey:" prefix with NodePrivate: the
// field that holds a key says which one it is.
class MachinePrivate : public detail::TextSecretKey<MachinePrivate, 32> {
 public:
  static constexpr std::string_view kPrefix = "privkey:";
  static constexpr std::string_view kRedacted = "privkey:[redacted]";

  // The public key. A zero key is a programming error (callers test IsZero first).
  MachinePublic Public() const;

  // The raw scalar, for the Noise channel.
  const std::array<uint8_t, 32>& UntypedBytes() const { return k_; }

  friend MachinePrivate NewMachine();
};

// "mkey:" + 64 hex digits.
class MachinePublic : public detail::PublicKey<MachinePublic, 32> {
 public:
  static constexpr std::string_view kPrefix = "mkey:";

  // "[" + the first five characters of the standard base64 text + "]"; empty for the zero key.
  std::string ShortString() const;

  const std::array<uint8_t, 32>& UntypedBytes() const { return k_; }

  friend class MachinePrivate;
  friend MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
  friend Result<MachinePublic> ParseMachinePublicUntyped(std::string_view hex);
};

// A fresh random, clamped private key.
MachinePrivate NewMachine();

// Wraps 32 raw bytes; any other length is a programming error.
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);

// A key from exactly 64 hex digits without prefix; the errors of the typed text form.
Result<MachinePublic> ParseMachinePublicUntyped(std::string_view hex);

}  // namespace nyx::key

template <>
struct std::hash<nyx::key::MachinePublic> {
  size_t operator()(const nyx::key::MachinePublic& k) const noexcept { return k.Hash(); }
};
