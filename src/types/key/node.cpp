/*
 * Implements node keys: NewNode makes a random clamped X25519 private key, and Public derives its
 * public key. A private key seals to and opens from a peer's public key with NaCl box, writing a
 * random nonce ahead of each box. Public keys also have short and log forms and a binary form
 * behind kBinaryPrefix. Keys can be built from bare hex or raw bytes.
 */
#include "types/key/node.h"

#include <algorithm>

#include "base/crypto/nacl.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "types/key/util.h"

namespace nyx::key {

NodePrivate NewNode() {
  NodePrivate k;
  crypto::RandomBytes(k.k_);
  crypto::X25519Clamp(k.k_);
  return k;
}

NodePublic NodePrivate::Public() const {
  if (IsZero()) Fatal("can't take the public key of a zero NodePrivate");
  NodePublic pub;
  crypto::X25519Base(pub.k_, k_);
  return pub;
}

std::string NodePrivate::UntypedHexString() const {
  std::string s;
  detail::AppendHex(s, "", k_);
  return s;
}

Result<std::vector<uint8_t>> NodePrivate::SealTo(const NodePublic& peer,
                                                 std::span<const uint8_t> cleartext) const {
  if (IsZero()) Fatal("can't seal with zero keys");
  // Nonce, authenticator and message share one buffer: 24 + 16 + n bytes.
  std::vector<uint8_t> out(crypto::kBoxNonceSize + crypto::kBoxOverhead + cleartext.size());
  const auto nonce = std::span(out).first<crypto::kBoxNonceSize>();
  crypto::RandomBytes(nonce);
  // The box goes after the nonce and is made with the peer's public key and this private key.
  if (Error err = crypto::BoxSeal(std::span(out).subspan(crypto::kBoxNonceSize), cleartext, nonce,
                                  peer.k_, k_)) {
    return Errorf("sealing to %v: %w", peer, err);
  }
  return out;
}

std::optional<std::vector<uint8_t>> NodePrivate::OpenFrom(
    const NodePublic& peer, std::span<const uint8_t> ciphertext) const {
  if (IsZero()) Fatal("can't open with zero keys");
  // Anything shorter than a nonce plus an authenticator cannot be a box, and the subtraction below
  // would wrap.
  if (ciphertext.size() < crypto::kBoxNonceSize + crypto::kBoxOverhead) return std::nullopt;
  const auto nonce = ciphertext.first<crypto::kBoxNonceSize>();
  const auto box = ciphertext.subspan(crypto::kBoxNonceSize);
  std::vector<uint8_t> out(box.size() - crypto::kBoxOverhead);
  if (!crypto::BoxOpen(out, box, nonce, peer.k_, k_)) return std::nullopt;
  return out;
}

std::string NodePublic::ShortString() const {
  if (IsZero()) return "";
  return "[" + detail::StdBase64(k_).substr(0, 5) + "]";
}

std::string NodePublic::WireGuardGoString() const {
  const std::string b64 = detail::StdBase64(k_);
  // Standard base64 of 32 bytes is 44 characters ending in one '=', so characters 39 to 42 are the
  // last four of the key text.
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

std::string NodePublic::UntypedHexString() const {
  std::string s;
  detail::AppendHex(s, "", k_);
  return s;
}

std::vector<uint8_t> NodePublic::MarshalBinary() const {
  std::vector<uint8_t> out(kBinaryPrefix.size() + kSize);
  std::copy(kBinaryPrefix.begin(), kBinaryPrefix.end(), out.begin());
  std::copy(k_.begin(), k_.end(), out.begin() + kBinaryPrefix.size());
  return out;
}

Error NodePublic::UnmarshalBinary(std::span<const uint8_t> b) {
  constexpr size_t kLen = kBinaryPrefix.size() + kSize;
  // The prefix is tested before the length, so a missing or wrong prefix is reported even when the
  // size is also wrong.
  if (b.size() < kBinaryPrefix.size() || !std::equal(kBinaryPrefix.begin(), kBinaryPrefix.end(), b.begin())) {
    return Errorf("missing/incorrect type prefix %s", kBinaryPrefix);
  }
  if (b.size() != kLen) return Errorf("incorrect len for NodePublic (%d != %d)", b.size(), kLen);
  // Reached only with exactly the prefix and 32 key bytes, so every error leaves the key
  // unchanged.
  std::copy(b.begin() + kBinaryPrefix.size(), b.end(), k_.begin());
  return {};
}

Result<NodePrivate> ParseNodePrivateUntyped(std::string_view hex) {
  NodePrivate k;
  if (Error err = detail::ParseHex(k.k_, hex, "")) return err;
  return k;
}

Result<NodePublic> ParseNodePublicUntyped(std::string_view hex) {
  NodePublic k;
  if (Error err = detail::ParseHex(k.k_, hex, "")) return err;
  return k;
}

NodePublic NodePublicFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != NodePublic::kSize) {
    Fatal(Sprintf("NodePublicFromRaw32: %d bytes, want %d", raw.size(), NodePublic::kSize));
  }
  NodePublic k;
  std::copy(raw.begin(), raw.end(), k.k_.begin());
  return k;
}

NodePublic NodePublicWithBadOldPrefix(const NodePublic& k) {
  NodePublic out = k;
  // Overwrites the leading bytes of a copy with kBadOldPrefix; the argument itself is unchanged.
  std::copy(kBadOldPrefix.begin(), kBadOldPrefix.end(), out.k_.begin());
  return out;
}

}  // namespace nyx::key
