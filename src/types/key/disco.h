#pragma once
// Disco keys: the key pair that authenticates disco messages between peers, made afresh each
// time the peer transport starts and never stored, and the NaCl box key two of them share.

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

class DiscoPublic;

// The secretbox key that one disco private key shares with one peer's disco public key.
class DiscoShared : public detail::SecretKey<DiscoShared, 32> {
 public:
  static constexpr std::string_view kRedacted = "[redacted]";

  // A 24-byte random nonce followed by the secretbox of cleartext (24 + 16 + cleartext bytes).
  // A zero key is a programming error.
  std::vector<uint8_t> Seal(std::span<const uint8_t> cleartext) const;
  // Opens what Seal made; nullopt when it is shorter than a nonce or fails authentication.
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> ciphertext) const;

  friend class DiscoPrivate;
};

// A Curve25519 private disco key. It has no text form.
class DiscoPrivate : public detail::SecretKey<DiscoPrivate, 32> {
 public:
  static constexpr std::string_view kRedacted = "[redacted]";

  // The public key. A zero key is a programming error (callers test IsZero first).
  DiscoPublic Public() const;

  // The key shared with peer: the NaCl box precomputation. A zero private key is a programming
  // error; a peer key that cannot agree a secret (zero or of small order) is an error.
  Result<DiscoShared> Shared(const DiscoPublic& peer) const;

  friend DiscoPrivate NewDisco();
  friend DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);
};

// "discokey:" + 64 hex digits.
class DiscoPublic : public detail::PublicKey<DiscoPublic, 32> {
 public:
  static constexpr std::string_view kPrefix = "discokey:";

  // "d:" + the hex of the first 8 bytes; empty for the zero key.
  std::string ShortString() const;

  const std::array<uint8_t, 32>& Raw32() const { return k_; }

  friend class DiscoPrivate;
  friend DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
};

// A fresh random, clamped private key.
DiscoPrivate NewDisco();

// Wrap 32 raw bytes; any other length is a programming error.
DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw);
DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw);

// Two disco public keys in ascending byte order, so that a pair is the same whichever side
// names it first.
class SortedPairOfDiscoPublic {
 public:
  SortedPairOfDiscoPublic() = default;

  const std::array<DiscoPublic, 2>& Get() const { return k_; }
  bool Equal(const SortedPairOfDiscoPublic& other) const { return k_ == other.k_; }
  // The two short forms, "%s <=> %s".
  std::string String() const;
  size_t Hash() const { return k_[0].Hash() * 31 + k_[1].Hash(); }

  friend bool operator==(const SortedPairOfDiscoPublic&, const SortedPairOfDiscoPublic&) = default;
  friend SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a,
                                                            const DiscoPublic& b);

 private:
  std::array<DiscoPublic, 2> k_;
};

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b);

}  // namespace nyx::key

template <>
struct std::hash<nyx::key::DiscoPublic> {
  size_t operator()(const nyx::key::DiscoPublic& k) const noexcept { return k.Hash(); }
};
template <>
struct std::hash<nyx::key::SortedPairOfDiscoPublic> {
  size_t operator()(const nyx::key::SortedPairOfDiscoPublic& p) const noexcept { return p.Hash(); }
};
