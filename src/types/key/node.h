#pragma once
// Node keys: the node's WireGuard key pair. The coordination server knows a node by its public
// node key; the pair is replaced on re-registration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/key/key_base.h"

namespace nyx::key {

class NodePublic;

// The node's Curve25519 private key.
class NodePrivate : public detail::TextSecretKey<NodePrivate, 32> {
 public:
  static constexpr std::string_view kPrefix = "privkey:";
  static constexpr std::string_view kRedacted = "privkey:[redacted]";

  // The public key. A zero key is a programming error (callers test IsZero first).
  NodePublic Public() const;

  // The 64 lowercase hex digits without prefix (the WireGuard configuration's form).
  std::string UntypedHexString() const;

  // A 24-byte random nonce followed by the NaCl box of cleartext from this key to peer
  // (24 + 16 + cleartext bytes). A zero private key is a programming error; a peer key that
  // cannot agree a secret (zero or of small order) is an error.
  Result<std::vector<uint8_t>> SealTo(const NodePublic& peer,
                                      std::span<const uint8_t> cleartext) const;

  // Opens what peer sealed to this key; nullopt when it is shorter than a nonce, fails
  // authentication or the peer key cannot agree a secret. A zero private key is a programming
  // error.
  std::optional<std::vector<uint8_t>> OpenFrom(const NodePublic& peer,
                                               std::span<const uint8_t> ciphertext) const;

  friend NodePrivate NewNode();
  friend Result<NodePrivate> ParseNodePrivateUntyped(std::string_view hex);
};

// The node's Curve25519 public key, "nodekey:" + 64 hex digits.
class NodePublic : public detail::PublicKey<NodePublic, 32> {
 public:
  static constexpr std::string_view kPrefix = "nodekey:";
  // The byte form: "np", then the 32 key bytes.
  static constexpr std::string_view kBinaryPrefix = "np";

  // "[" + the first five characters of the standard base64 text + "]"; empty for the zero key.
  std::string ShortString() const;
  // The name the WireGuard implementation logs a peer by: "peer(" + base64 characters 1-4 +
  // "…" + characters 40-43 + ")".
  std::string WireGuardGoString() const;
  std::string UntypedHexString() const;

  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> b);

  const std::array<uint8_t, 32>& Raw32() const { return k_; }

  friend class NodePrivate;
  friend NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);
  friend Result<NodePublic> ParseNodePublicUntyped(std::string_view hex);
  friend NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);
};

// A fresh random, clamped private key.
NodePrivate NewNode();

// Keys from exactly 64 hex digits without prefix; the errors of the typed text form.
Result<NodePrivate> ParseNodePrivateUntyped(std::string_view hex);
Result<NodePublic> ParseNodePublicUntyped(std::string_view hex);

// Wraps 32 raw bytes; any other length is a programming error.
NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw);

// The six bytes that, written over the start of a key, make its base64 text begin "bad01dd0".
inline constexpr std::array<uint8_t, 6> kBadOldPrefix = {0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74};

// A copy of k whose first six bytes are kBadOldPrefix: the key of an expired peer, with which
// no tunnel can form.
NodePublic NodePublicWithBadOldPrefix(const NodePublic& k);

}  // namespace nyx::key

template <>
struct std::hash<nyx::key::NodePublic> {
  size_t operator()(const nyx::key::NodePublic& k) const noexcept { return k.Hash(); }
};
