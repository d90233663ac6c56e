#pragma once
// The handshake's symmetric state (chaining key and hash) and its single-use keys, shared by
// the initiator here and the test responder under testing/; and the small wire helpers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/x25519.h"
#include "base/error.h"
#include "base/fmt.h"
#include "control/controlbase/conn.h"  // kErrAuthFailed

namespace nyx::controlbase {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The error for a message whose header announces more than kMaxMessageSize bytes in all.
inline Error ReadTooBig(size_t frame_size) {
  return Error::Of(kErrReadTooBig,
                   Sprintf("requested read of %d bytes exceeds max allowed Noise frame size", frame_size));
}

// A record's nonce: four zero bytes, then the counter in big-endian order.
inline std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> RecordNonce(uint64_t counter) {
  std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// A key derived during the handshake: good for exactly one seal or open, under the zero nonce.
class SingleUseCHP {
 public:
  using Key = std::array<uint8_t, crypto::kAeadKeySize>;

  explicit SingleUseCHP(std::span<const uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }
  ~SingleUseCHP() { crypto::SecureZero(key_); }
  SingleUseCHP(const SingleUseCHP&) = delete;
  SingleUseCHP& operator=(const SingleUseCHP&) = delete;
  SingleUseCHP(SingleUseCHP&& o) noexcept : key_(o.key_), used_(o.used_) { crypto::SecureZero(o.key_); }

  void Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
    Use();
    crypto::ChaCha20Poly1305Seal(out, key_, kZeroNonce, plaintext, ad);
  }
  bool Open(std::span<uint8_t> out, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
    Use();
    return crypto::ChaCha20Poly1305Open(out, key_, kZeroNonce, ciphertext, ad);
  }

 private:
  static constexpr std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> kZeroNonce{};
  void Use() {
    if (used_) Fatal("Attempted reuse of singleUseAEAD");
    used_ = true;
  }
  Key key_{};
  bool used_ = false;
};

// The handshake's chaining key and hash. Any use after Split is a programming error.
class SymmetricState {
 public:
  using Key = std::array<uint8_t, crypto::kAeadKeySize>;
  using Hash = std::array<uint8_t, crypto::kBlake2sSize>;

  SymmetricState() {
    h_ = crypto::Blake2s({AsBytes(kProtocolName)});
    ck_ = h_;
  }
  ~SymmetricState() {
    crypto::SecureZero(ck_);
    crypto::SecureZero(h_);
  }
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void MixHash(std::span<const uint8_t> data) {
    CheckNotFinished();
    h_ = crypto::Blake2s({h_, data});
  }

  // d = X25519(priv, pub); (ck, k) = HKDF(ck, d).
  Result<SingleUseCHP> MixDH(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> pub) {
    CheckNotFinished();
    std::array<uint8_t, 32> d{};
    if (Error err = crypto::X25519(d, priv, pub)) return Errorf("computing X25519: %w", err);
    std::array<uint8_t, 64> out{};
    crypto::HkdfBlake2s(out, ck_, d);
    std::copy_n(out.begin(), 32, ck_.begin());
    SingleUseCHP cipher(std::span<const uint8_t, 32>(out.data() + 32, 32));
    crypto::SecureZero(d);
    crypto::SecureZero(out);
    return cipher;
  }

  void EncryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
    CheckNotFinished();
    if (out.size() != plaintext.size() + crypto::kAeadTagSize) {
      Fatal("ciphertext is wrong size for given plaintext");
    }
    cipher.Seal(out, plaintext, h_);
    MixHash(out);
  }

  Error DecryptAndHash(SingleUseCHP& cipher, std::span<uint8_t> out, std::span<const uint8_t> ciphertext) {
    CheckNotFinished();
    if (ciphertext.size() != out.size() + crypto::kAeadTagSize) {
      Fatal("plaintext is wrong size for given ciphertext");
    }
    if (!cipher.Open(out, ciphertext, h_)) return Error::Of(kErrAuthFailed);
    MixHash(ciphertext);
    return Error();
  }

  // The transport keys: k1 for what the initiator sends, k2 for what it receives.
  void Split(Key& k1, Key& k2) {
    CheckNotFinished();
    finished_ = true;
    std::array<uint8_t, 64> out{};
    crypto::HkdfBlake2s(out, ck_, {});
    std::copy_n(out.begin(), 32, k1.begin());
    std::copy_n(out.begin() + 32, 32, k2.begin());
    crypto::SecureZero(out);
  }

  const Hash& h() const { return h_; }

 private:
  void CheckNotFinished() const {
    if (finished_) Fatal("attempted to use symmetricState after Split was called");
  }
  bool finished_ = false;
  Hash h_{};
  Hash ck_{};
};

}  // namespace nyx::controlbase
