#pragma once
// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake: building and opening initiation and
// response messages, and deriving the transport keys. The MAC fields are left to cookie.h.
//
//   initiator                                responder
//   CreateInitiation(hs, ...)       ->       ConsumeInitiation(...) -> the initiator's key;
//                                            the peer's Handshake takes it (AcceptInitiation)
//                                   <-       CreateResponse(hs, ...)
//   ConsumeResponse(hs, ...)
//   DeriveSession(hs)                        DeriveSession(hs)
//
// Every Consume checks everything before it changes the handshake state: a message that fails
// leaves the state as it was.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"
#include "wireguard/messages.h"
#include "wireguard/noise_types.h"

namespace nyx::wireguard {

inline constexpr const char* kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr const char* kWGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr const char* kWGLabelMAC1 = "mac1----";
inline constexpr const char* kWGLabelCookie = "cookie--";

using Tai64n = std::array<uint8_t, kTai64nSize>;

// The TAI64N label of a wall time, its nanoseconds rounded down to 2^24 ns so the exact clock
// does not leak. Later times give bytewise greater labels.
Tai64n Tai64nOf(Time t);
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

// This side's static key pair.
struct StaticIdentity {
  NoisePrivateKey private_key;
  NoisePublicKey public_key;
};

enum class HandshakeState : uint8_t {
  kZeroed,
  kInitiationCreated,
  kInitiationConsumed,
  kResponseCreated,
  kResponseConsumed,
};

// A peer's handshake in progress. Its secrets are zeroed by Clear and on destruction.
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  KeyBytes hash{};
  KeyBytes chain_key{};
  NoisePrivateKey local_ephemeral;
  NoisePublicKey remote_ephemeral;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  NoisePublicKey remote_static;
  NoisePresharedKey preshared_key;
  // DH(local static, remote static); all zero when the remote key is unusable.
  KeyBytes precomputed_static_static{};
  // The newest initiation timestamp accepted from this peer.
  Tai64n last_timestamp{};

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();
  // Back to kZeroed, secrets wiped (keys and last_timestamp stay).
  void Clear();
};

// Fills `msg` (the 148-byte initiation) except mac1 and mac2, for hs.remote_static, and moves
// hs to kInitiationCreated. Fails when no static-static secret can be agreed.
Error CreateInitiation(Handshake& hs, const StaticIdentity& local, uint32_t local_index,
                       const Tai64n& now, std::span<uint8_t, kMessageInitiationSize> msg);

// What a valid initiation says, before it is bound to a peer.
struct ConsumedInitiation {
  NoisePublicKey remote_static;
  NoisePublicKey remote_ephemeral;
  uint32_t sender_index = 0;
  Tai64n timestamp{};
  KeyBytes hash{};
  KeyBytes chain_key{};
  ~ConsumedInitiation();
};

// Opens an initiation addressed to `local`. `static_static` gives DH(local, remote static) for
// a remote key (precomputed per peer); it returns false for an unknown key, which fails the
// message. Fails on any authentication error.
template <class F>
Result<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& local,
                                             std::span<const uint8_t, kMessageInitiationSize> msg,
                                             F&& static_static);
// The same with a plain function pointer (the template calls it).
using StaticStaticFn = bool (*)(void* ctx, const NoisePublicKey& remote, KeyBytes& out);
Result<ConsumedInitiation> ConsumeInitiationRaw(const StaticIdentity& local,
                                                std::span<const uint8_t, kMessageInitiationSize> msg,
                                                StaticStaticFn fn, void* ctx);

// Takes a consumed initiation into the peer's handshake (state kInitiationConsumed).
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& c);

// Fills `msg` (the 92-byte response) except the MACs, from kInitiationConsumed, and moves hs
// to kResponseCreated.
Error CreateResponse(Handshake& hs, uint32_t local_index,
                     std::span<uint8_t, kMessageResponseSize> msg);

// Opens a response to hs's initiation (state kInitiationCreated, receiver index already
// matched) and moves hs to kResponseConsumed.
Error ConsumeResponse(Handshake& hs, const StaticIdentity& local,
                      std::span<const uint8_t, kMessageResponseSize> msg);

// Transport keys of a finished handshake (kResponseCreated or kResponseConsumed); clears hs.
struct SessionKeys {
  KeyBytes send{};
  KeyBytes receive{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~SessionKeys();
};
Result<SessionKeys> DeriveSession(Handshake& hs);

template <class F>
Result<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& local,
                                             std::span<const uint8_t, kMessageInitiationSize> msg,
                                             F&& static_static) {
  return ConsumeInitiationRaw(
      local, msg,
      [](void* ctx, const NoisePublicKey& remote, KeyBytes& out) -> bool {
        return (*static_cast<std::remove_reference_t<F>*>(ctx))(remote, out);
      },
      &static_static);
}

}  // namespace nyx::wireguard
