#pragma once
// The shapes most key types share, as bases of the concrete types (which name their text
// prefix in kPrefix):
//   - PublicKey: an ordinary value, compared and ordered bytewise, written as kPrefix + hex.
//   - SecretKey: compared only in constant time (operator== is deleted: use Equal), zeroed on
//     destruction, printed redacted (String, and so %v, never show the bytes).
//   - TextSecretKey: a SecretKey that also has the full text form, MarshalText/AppendText, for
//     storage.
// Parsing goes into a temporary and replaces the key only on success.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto/secure_mem.h"
#include "base/error.h"
#include "types/key/util.h"

namespace nyx::key::detail {

template <class Derived, size_t N>
class PublicKey {
 public:
  static constexpr size_t kSize = N;

  bool IsZero() const { return k_ == std::array<uint8_t, N>{}; }

  // The text form: the type's prefix and lowercase hex.
  std::string String() const {
    std::string s;
    AppendText(s);
    return s;
  }
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { AppendHex(out, Derived::kPrefix, k_); }

  static Result<Derived> ParseText(std::string_view text) {
    Derived k;
    if (Error err = ParseHex(k.k_, text, Derived::kPrefix)) return err;
    return k;
  }
  Error UnmarshalText(std::string_view text) {
    Result<Derived> k = Derived::ParseText(text);
    if (!k.ok()) return k.error();
    k_ = k->k_;
    return {};
  }

  // Bytewise order of the keys as unsigned values: -1, 0 or +1.
  int Compare(const Derived& other) const {
    const auto c = k_ <=> other.k_;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  bool Less(const Derived& other) const { return k_ < other.k_; }

  size_t Hash() const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k_.data()), k_.size()));
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.k_ == b.k_; }
  friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) {
    return a.k_ <=> b.k_;
  }

 protected:
  std::array<uint8_t, N> k_{};
};

template <class Derived, size_t N>
class SecretKey {
 public:
  static constexpr size_t kSize = N;

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { crypto::SecureZero(k_); }

  // Constant-time tests.
  bool IsZero() const { return crypto::ConstantTimeIsZero(k_); }
  bool Equal(const Derived& other) const { return crypto::ConstantTimeEqual(k_, other.k_); }

  // Redacted: what logs and %v show.
  std::string String() const { return std::string(Derived::kRedacted); }

  friend bool operator==(const Derived&, const Derived&) = delete;

 protected:
  std::array<uint8_t, N> k_{};
};

// A secret key with a full text form, kPrefix + hex, for storage only.
template <class Derived, size_t N>
class TextSecretKey : public SecretKey<Derived, N> {
 public:
  std::string MarshalText() const {
    std::string s;
    AppendText(s);
    return s;
  }
  void AppendText(std::string& out) const { AppendHex(out, Derived::kPrefix, this->k_); }
  static Result<Derived> ParseText(std::string_view text) {
    Derived k;
    if (Error err = ParseHex(k.k_, text, Derived::kPrefix)) return err;
    return k;
  }
  Error UnmarshalText(std::string_view text) {
    Result<Derived> k = Derived::ParseText(text);
    if (!k.ok()) return k.error();
    this->k_ = k->k_;
    return {};
  }
};

}  // namespace nyx::key::detail
