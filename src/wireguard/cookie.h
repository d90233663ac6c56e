#pragma once
// The MAC fields of handshake messages and the cookie mechanism.
//
// mac1 = MAC(HASH("mac1----" || receiver's public key), message up to mac1) proves the sender
// knows whom it addresses. Under load a receiver also wants mac2 = MAC(cookie, message up to
// mac2), where the cookie = MAC(rotating secret, sender's address) was handed out in a cookie
// reply, sealed with XChaCha20-Poly1305 under HASH("cookie--" || receiver's public key) and the
// mac1 of the message it answers. MAC is keyed BLAKE2s with a 16-byte output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/mutex.h"
#include "wireguard/messages.h"
#include "wireguard/noise_types.h"

namespace nyx::wireguard {

using Mac = std::array<uint8_t, kMacSize>;

// The receiving side (this device): checks MACs of incoming handshake messages and makes
// cookie replies. Thread-safe.
class CookieChecker {
 public:
  CookieChecker(Clock& clock, Duration refresh);
  // Keys for this device's public key (zero key: every mac1 fails).
  void Init(const NoisePublicKey& local);

  // msg is a whole initiation or response.
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  // Fills a cookie reply to msg for the sender at src.
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiver_index,
                   std::span<const uint8_t> src, std::span<uint8_t, kMessageCookieReplySize> out);

 private:
  std::array<uint8_t, kCookieSize> CookieFor(std::span<const uint8_t> src) const
      NYX_REQUIRES(mu_);
  Clock& clock_;
  Duration refresh_;
  mutable Mutex mu_;
  KeyBytes mac1_key_ NYX_GUARDED_BY(mu_){};
  KeyBytes cookie_key_ NYX_GUARDED_BY(mu_){};
  mutable KeyBytes secret_ NYX_GUARDED_BY(mu_){};
  mutable MonoTime secret_set_ NYX_GUARDED_BY(mu_){};
  mutable bool have_secret_ NYX_GUARDED_BY(mu_) = false;
};

// The sending side, one per peer: adds MACs to outgoing handshake messages and takes cookie
// replies. Thread-safe.
class CookieGenerator {
 public:
  CookieGenerator(Clock& clock, Duration refresh);
  void Init(const NoisePublicKey& remote);
  // Writes mac1 and mac2 into msg (a whole initiation or response).
  void AddMacs(std::span<uint8_t> msg);
  // Opens a cookie reply to the last message sent; false when it does not authenticate.
  bool ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize> reply);
  // Whether a cookie from a reply is held.
  bool HaveCookie();

 private:
  Clock& clock_;
  Duration refresh_;
  Mutex mu_;
  KeyBytes mac1_key_ NYX_GUARDED_BY(mu_){};
  KeyBytes cookie_key_ NYX_GUARDED_BY(mu_){};
  std::array<uint8_t, kCookieSize> cookie_ NYX_GUARDED_BY(mu_){};
  MonoTime cookie_set_ NYX_GUARDED_BY(mu_){};
  bool have_cookie_ NYX_GUARDED_BY(mu_) = false;
  Mac last_mac1_ NYX_GUARDED_BY(mu_){};
  bool have_last_mac1_ NYX_GUARDED_BY(mu_) = false;
};

// mac1 of a whole message for the receiver's public key (for tests and the checker).
Mac ComputeMAC1(const NoisePublicKey& receiver, std::span<const uint8_t> msg);

}  // namespace nyx::wireguard
