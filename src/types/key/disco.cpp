/*
 * Implements disco keys. NewDisco or DiscoPrivateFromRaw32 makes a private key, Public derives its
 * X25519 public key, and Shared combines it with a peer's public key into a DiscoShared that seals
 * and opens messages. A sealed message is a fresh random nonce followed by the secretbox output,
 * so Open reads the nonce back from the front.
 */
#include "types/key/disco.h"

#include <algorithm>

#include "base/crypto/nacl.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "types/key/util.h"

namespace nyx::key {

std::vector<uint8_t> DiscoShared::Seal(std::span<const uint8_t> cleartext) const {
  if (IsZero()) Fatal("can't seal with zero key");
  // Room for the 24-byte nonce, the 16-byte authenticator and the message: a 5-byte message gives
  // 45 bytes.
  std::vector<uint8_t> out(crypto::kBoxNonceSize + crypto::kBoxOverhead + cleartext.size());
  const auto nonce = std::span(out).first<crypto::kBoxNonceSize>();
  crypto::RandomBytes(nonce);
  crypto::SecretboxSeal(std::span(out).subspan(crypto::kBoxNonceSize), cleartext, nonce, k_);
  return out;
}

std::optional<std::vector<uint8_t>> DiscoShared::Open(std::span<const uint8_t> ciphertext) const {
  if (IsZero()) Fatal("can't open with zero key");
  // Under 40 bytes there is no room for a nonce and an authenticator, and the size computed below
  // would wrap around. Exactly 40 bytes opens to an empty message.
  if (ciphertext.size() < crypto::kBoxNonceSize + crypto::kBoxOverhead) return std::nullopt;
  const auto nonce = ciphertext.first<crypto::kBoxNonceSize>();
  const auto box = ciphertext.subspan(crypto::kBoxNonceSize);
  std::vector<uint8_t> out(box.size() - crypto::kBoxOverhead);
  if (!crypto::SecretboxOpen(out, box, nonce, k_)) return std::nullopt;
  return out;
}

DiscoPublic DiscoPrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero DiscoPrivate");
  DiscoPublic pub;
  crypto::X25519Base(pub.k_, k_);
  return pub;
}

Result<DiscoShared> DiscoPrivate::Shared(const DiscoPublic& peer) const {
  if (IsZero()) Fatal("can't compute shared secret with zero keys");
  DiscoShared shared;
  // Fails for a peer key that cannot agree a secret, such as the zero key or a low-order point,
  // and the error names the peer.
  if (Error err = crypto::BoxBeforeNm(shared.k_, peer.k_, k_)) {
    return Errorf("shared key with %v: %w", peer, err);
  }
  return shared;
}

std::string DiscoPublic::ShortString() const {
  if (IsZero()) return "";
  std::string s;
  detail::AppendHex(s, "d:", std::span(k_).first<8>());
  return s;
}

DiscoPrivate NewDisco() {
  DiscoPrivate k;
  crypto::RandomBytes(k.k_);
  // Clamping turns the random bytes into a valid X25519 scalar.
  crypto::X25519Clamp(k.k_);
  return k;
}

DiscoPublic DiscoPublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != DiscoPublic::kSize) {
    Fatal(Sprintf("DiscoPublicFromRaw32: %d bytes, want %d", raw.size(), DiscoPublic::kSize));
  }
  DiscoPublic k;
  std::copy(raw.begin(), raw.end(), k.k_.begin());
  return k;
}

DiscoPrivate DiscoPrivateFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != DiscoPrivate::kSize) {
    Fatal(Sprintf("DiscoPrivateFromRaw32: %d bytes, want %d", raw.size(), DiscoPrivate::kSize));
  }
  DiscoPrivate k;
  std::copy(raw.begin(), raw.end(), k.k_.begin());
  return k;
}

std::string SortedPairOfDiscoPublic::String() const {
  return k_[0].ShortString() + " <=> " + k_[1].ShortString();
}

SortedPairOfDiscoPublic NewSortedPairOfDiscoPublic(const DiscoPublic& a, const DiscoPublic& b) {
  SortedPairOfDiscoPublic p;
  // Equal keys take the else branch, which gives the same pair either way.
  if (a.Less(b)) {
    p.k_ = {a, b};
  } else {
    p.k_ = {b, a};
  }
  return p;
}

}  // namespace nyx::key
