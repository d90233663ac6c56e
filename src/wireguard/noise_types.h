#pragma once
// The device's keys: Curve25519 private and public keys and the optional pre-shared key, each
// 32 bytes, written in the configuration text as 64 hex digits.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::wireguard {

inline constexpr size_t kNoiseKeySize = 32;
using KeyBytes = std::array<uint8_t, kNoiseKeySize>;

struct NoisePublicKey {
  KeyBytes b{};

  bool IsZero() const;
  std::string Hex() const;  // 64 lowercase hex digits
  static Result<NoisePublicKey> FromHex(std::string_view text);
  friend bool operator==(const NoisePublicKey&, const NoisePublicKey&) = default;
  friend auto operator<=>(const NoisePublicKey&, const NoisePublicKey&) = default;
};

// Secrets: zeroed when destroyed, compared in constant time.
struct NoisePrivateKey {
  KeyBytes b{};

  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;
  ~NoisePrivateKey();

  bool IsZero() const;
  bool Equal(const NoisePrivateKey& o) const;
  std::string Hex() const;
  static Result<NoisePrivateKey> FromHex(std::string_view text);
  // A fresh random key (clamped).
  static NoisePrivateKey Generate();
  NoisePublicKey PublicKey() const;
};

struct NoisePresharedKey {
  KeyBytes b{};

  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;
  ~NoisePresharedKey();

  bool IsZero() const;
  std::string Hex() const;
  static Result<NoisePresharedKey> FromHex(std::string_view text);
};

}  // namespace nyx::wireguard

template <>
struct std::hash<nyx::wireguard::NoisePublicKey> {
  size_t operator()(const nyx::wireguard::NoisePublicKey& k) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.b.data()), k.b.size()));
  }
};
