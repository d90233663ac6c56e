/*
 * Parses, prints and generates the three key types. All three use one hex parser, and zero checks
 * run in constant time. Private and pre-shared keys are wiped when destroyed, and a private key
 * derives its public key through X25519.
 */
#include "wireguard/noise_types.h"

#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "base/hex.h"

namespace nyx::wireguard {
namespace {

// The length is checked first, so hex::Decode fills all 32 bytes. Decoding goes into a scratch
// copy, so a failed parse leaves `out` unchanged, and the copy is wiped afterwards.
Error ParseKeyHex(KeyBytes& out, std::string_view text) {
  if (text.size() != 2 * kNoiseKeySize) {
    return Errorf("invalid key length %d: want %d hex digits", text.size(), 2 * kNoiseKeySize);
  }
  KeyBytes tmp{};
  Result<size_t> n = hex::Decode(tmp, text);
  if (!n.ok()) return Errorf("invalid key: %w", n.error());
  out = tmp;
  crypto::SecureZero(tmp);
  return {};
}

// Constant time, so checking a secret key for zero does not depend on where its first nonzero byte
// is.
bool AllZero(const KeyBytes& b) { return crypto::ConstantTimeIsZero(b); }

}  // namespace

bool NoisePublicKey::IsZero() const { return AllZero(b); }
std::string NoisePublicKey::Hex() const { return hex::EncodeToString(b); }
Result<NoisePublicKey> NoisePublicKey::FromHex(std::string_view text) {
  NoisePublicKey k;
  if (Error err = ParseKeyHex(k.b, text)) return err;
  return k;
}

NoisePrivateKey::~NoisePrivateKey() { crypto::SecureZero(b); }
bool NoisePrivateKey::IsZero() const { return AllZero(b); }
bool NoisePrivateKey::Equal(const NoisePrivateKey& o) const {
  return crypto::ConstantTimeEqual(b, o.b);
}
std::string NoisePrivateKey::Hex() const { return hex::EncodeToString(b); }
Result<NoisePrivateKey> NoisePrivateKey::FromHex(std::string_view text) {
  NoisePrivateKey k;
  if (Error err = ParseKeyHex(k.b, text)) return err;
  return k;
}
NoisePrivateKey NoisePrivateKey::Generate() {
  NoisePrivateKey k;
  crypto::RandomBytes(k.b);
  // Clamps the random bytes before use, so the stored key already has the X25519 form.
  crypto::X25519Clamp(k.b);
  return k;
}
NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey p;
  crypto::X25519Base(p.b, b);
  return p;
}

NoisePresharedKey::~NoisePresharedKey() { crypto::SecureZero(b); }
bool NoisePresharedKey::IsZero() const { return AllZero(b); }
std::string NoisePresharedKey::Hex() const { return hex::EncodeToString(b); }
Result<NoisePresharedKey> NoisePresharedKey::FromHex(std::string_view text) {
  NoisePresharedKey k;
  if (Error err = ParseKeyHex(k.b, text)) return err;
  return k;
}

}  // namespace nyx::wireguard
