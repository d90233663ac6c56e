/*
 * Computes and checks the two MACs that end each handshake message, and runs the cookie exchange
 * between the receiving device's CookieChecker and a CookieGenerator per peer. The checker derives
 * its keys from the local public key and keeps a rotating secret that turns a sender's source
 * bytes into a cookie, which it seals into a reply. The generator derives the same keys from the
 * remote key and remembers the mac1 of its last message, which is needed to open that reply; the
 * cookie it gets then feeds mac2. Each class guards its state with its own mutex.
 */
#include "wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/random.h"
#include "base/crypto/secure_mem.h"
#include "wireguard/noise.h"

namespace nyx::wireguard {
namespace {

// A label given as const char* goes through string_view here, so its length stops before the
// terminating null.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Unkeyed BLAKE2s over the label's bytes followed by the public key.
KeyBytes LabelKey(const char* label, const NoisePublicKey& pub) {
  return crypto::Blake2s({Bytes(label), pub.b});
}

// The parts of a handshake message covered by mac1 and by mac2.
std::span<const uint8_t> BeforeMac1(std::span<const uint8_t> msg) {
  // mac1 and mac2 are the last two kMacSize-byte fields, so for a 148-byte initiation mac1 covers
  // bytes 0..115 and mac2 covers 0..131, mac1 included. Callers pass at least 2 * kMacSize bytes.
  return msg.first(msg.size() - 2 * kMacSize);
}
std::span<const uint8_t> BeforeMac2(std::span<const uint8_t> msg) {
  return msg.first(msg.size() - kMacSize);
}
std::span<const uint8_t> Mac1Of(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
}
std::span<const uint8_t> Mac2Of(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - kMacSize, kMacSize);
}

Mac MacOf(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac m;
  crypto::Blake2sKeyed(m, key, {data});
  return m;
}

}  // namespace

Mac ComputeMAC1(const NoisePublicKey& receiver, std::span<const uint8_t> msg) {
  const KeyBytes k = LabelKey(kWGLabelMAC1, receiver);
  return MacOf(k, BeforeMac1(msg));
}

CookieChecker::CookieChecker(Clock& clock, Duration refresh) : clock_(clock), refresh_(refresh) {}

void CookieChecker::Init(const NoisePublicKey& local) {
  MutexLock lock(mu_);
  mac1_key_ = LabelKey(kWGLabelMAC1, local);
  cookie_key_ = LabelKey(kWGLabelCookie, local);
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  KeyBytes key;
  {
    MutexLock lock(mu_);
    key = mac1_key_;
  }
  // The key is copied under the lock and the hash runs outside it; the comparison is
  // constant-time.
  const Mac m = MacOf(key, BeforeMac1(msg));
  return crypto::ConstantTimeEqual(m, Mac1Of(msg));
}

std::array<uint8_t, kCookieSize> CookieChecker::CookieFor(std::span<const uint8_t> src) const {
  const MonoTime now = clock_.Now();
  // A missing secret, or one older than refresh_, is replaced with fresh random bytes, so cookies
  // handed out earlier stop matching.
  if (!have_secret_ || now - secret_set_ > refresh_) {
    crypto::RandomBytes(secret_);
    secret_set_ = now;
    have_secret_ = true;
  }
  std::array<uint8_t, kCookieSize> c;
  crypto::Blake2sKeyed(c, secret_, {src});
  return c;
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < 2 * kMacSize) return false;
  std::array<uint8_t, kCookieSize> cookie;
  {
    MutexLock lock(mu_);
    // With no secret or a stale one no valid cookie can exist, so this returns false; it also
    // means CookieFor below never rotates the secret here.
    if (!have_secret_ || clock_.Now() - secret_set_ > refresh_) return false;
    cookie = CookieFor(src);
  }
  const Mac m = MacOf(cookie, BeforeMac2(msg));
  return crypto::ConstantTimeEqual(m, Mac2Of(msg));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                                std::span<const uint8_t> src,
                                std::span<uint8_t, kMessageCookieReplySize> out) {
  std::array<uint8_t, kCookieSize> cookie;
  KeyBytes key;
  {
    MutexLock lock(mu_);
    // Unlike CheckMAC2, this may create or rotate the secret.
    cookie = CookieFor(src);
    key = cookie_key_;
  }
  std::memset(out.data(), 0, out.size());
  StoreLE32(out.data(), kMessageCookieReplyType);
  StoreLE32(out.data() + 4, receiver_index);
  std::span<uint8_t, kCookieNonceSize> nonce(out.data() + 8, kCookieNonceSize);
  crypto::RandomBytes(nonce);
  // The mac1 of msg is the associated data, so only a generator whose last sent message carried
  // that mac1 can open the reply.
  crypto::XChaCha20Poly1305Seal(std::span<uint8_t>(out.data() + 32, kCookieSize + 16), key, nonce,
                                cookie, Mac1Of(msg));
  crypto::SecureZero(cookie);
}

CookieGenerator::CookieGenerator(Clock& clock, Duration refresh)
    : clock_(clock), refresh_(refresh) {}

void CookieGenerator::Init(const NoisePublicKey& remote) {
  MutexLock lock(mu_);
  mac1_key_ = LabelKey(kWGLabelMAC1, remote);
  cookie_key_ = LabelKey(kWGLabelCookie, remote);
  have_cookie_ = false;
  have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  MutexLock lock(mu_);
  const Mac m1 = MacOf(mac1_key_, BeforeMac1(msg));
  // mac1 is written before mac2 is computed because mac2's span covers the mac1 field.
  std::memcpy(msg.data() + msg.size() - 2 * kMacSize, m1.data(), kMacSize);
  last_mac1_ = m1;
  have_last_mac1_ = true;
  uint8_t* mac2 = msg.data() + msg.size() - kMacSize;
  // A cookie is good for a little less than the receiver keeps its secret.
  if (have_cookie_ && clock_.Now() - cookie_set_ < refresh_ - 5 * kSecond) {
    const Mac m2 = MacOf(cookie_, BeforeMac2(msg));
    std::memcpy(mac2, m2.data(), kMacSize);
  } else {
    std::memset(mac2, 0, kMacSize);
  }
}

bool CookieGenerator::HaveCookie() {
  MutexLock lock(mu_);
  return have_cookie_;
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize> reply) {
  if (MessageType(reply) != kMessageCookieReplyType) return false;
  MutexLock lock(mu_);
  // No message sent since the last accepted reply leaves no mac1 to open a reply with.
  if (!have_last_mac1_) return false;
  std::array<uint8_t, kCookieSize> cookie;
  std::span<const uint8_t, kCookieNonceSize> nonce(reply.data() + 8, kCookieNonceSize);
  if (!crypto::XChaCha20Poly1305Open(cookie, cookie_key_, nonce,
                                     std::span<const uint8_t>(reply.data() + 32, kCookieSize + 16),
                                     last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = clock_.Now();
  have_cookie_ = true;
  // Each sent message yields at most one cookie; a replayed reply fails here until AddMacs runs
  // again.
  have_last_mac1_ = false;
  crypto::SecureZero(cookie);
  return true;
}

}  // namespace nyx::wireguard
