/*
 * Builds and checks the two handshake messages and turns a finished handshake into a pair of
 * session keys. Each side starts from the same cached chaining key and hash, then feeds the same
 * values into both in the same order: public keys, Diffie-Hellman outputs, sealed fields and the
 * preshared key. An initiator calls CreateInitiation, then ConsumeResponse, ending in
 * kResponseConsumed. A responder calls ConsumeInitiationRaw, AcceptInitiation and then
 * CreateResponse, ending in kResponseCreated. DeriveSession accepts only those two end states,
 * splits the chaining key into send and receive keys, and clears the handshake. The Handshake is
 * written only after every step has passed, so a failed call leaves it as it was.
 */
#include "wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/x25519.h"

namespace nyx::wireguard {
namespace {

using crypto::Blake2s;

// A view of the string's characters, without any terminator, so the hashed input is exactly
// s.size() bytes.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct InitialState {
  KeyBytes chain_key;
  KeyBytes hash;  // HASH(HASH(construction) || identifier)
};

// Computed once, on first use; the language makes this static's initialisation thread-safe. Each
// handshake copies the result and never changes the shared values.
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState st;
    st.chain_key = Blake2s({Bytes(kNoiseConstruction)});
    st.hash = Blake2s({st.chain_key, Bytes(kWGIdentifier)});
    return st;
  }();
  return s;
}

// h becomes BLAKE2s(h || data). Both sides must call this with the same data in the same order, or
// their hashes differ and the AEAD checks fail.
void MixHash(KeyBytes& h, std::span<const uint8_t> data) { h = Blake2s({h, data}); }

// KDF_n(C, input): n 32-byte outputs; the first replaces the chaining key.
void Kdf1(KeyBytes& c, std::span<const uint8_t> input) {
  // The full HKDF output goes to the stack first and is wiped after it is split, so no copy of the
  // key material is left behind.
  uint8_t out[32];
  crypto::HkdfBlake2s(out, c, input);
  std::memcpy(c.data(), out, 32);
  crypto::SecureZero(out);
}
void Kdf2(KeyBytes& c, KeyBytes& t1, std::span<const uint8_t> input) {
  uint8_t out[64];
  crypto::HkdfBlake2s(out, c, input);
  std::memcpy(c.data(), out, 32);
  std::memcpy(t1.data(), out + 32, 32);
  crypto::SecureZero(out);
}
void Kdf3(KeyBytes& c, KeyBytes& t1, KeyBytes& t2, std::span<const uint8_t> input) {
  uint8_t out[96];
  crypto::HkdfBlake2s(out, c, input);
  std::memcpy(c.data(), out, 32);
  std::memcpy(t1.data(), out + 32, 32);
  std::memcpy(t2.data(), out + 64, 32);
  crypto::SecureZero(out);
}

// Sealing with a zero nonce is sound here because each key from Kdf2 or Kdf3 seals or opens
// exactly one field before it is replaced.
constexpr std::array<uint8_t, 12> kZeroNonce{};

// Wipes the listed secrets when the scope ends.
template <size_t N>
struct Wipe {
  // Each function below lists its local secrets here. The destructor runs on every return, error
  // returns included, so those locals are wiped on all paths.
  std::array<std::span<uint8_t>, N> parts;
  ~Wipe() {
    for (auto p : parts) crypto::SecureZero(p);
  }
};
// Lets `Wipe wipe{a, b, c}` infer N from the number of spans.
template <class... S>
Wipe(S...) -> Wipe<sizeof...(S)>;

}  // namespace

Tai64n Tai64nOf(Time t) {
  constexpr uint64_t kBase = 0x400000000000000aull;
  constexpr int32_t kWhitener = 0x1000000;
  const uint64_t sec = kBase + static_cast<uint64_t>(t.Unix());
  // Rounds the nanoseconds down to a multiple of kWhitener. For example, 0x1234567 becomes
  // 0x1000000.
  const uint32_t nsec = static_cast<uint32_t>(t.Nanosecond() - t.Nanosecond() % kWhitener);
  Tai64n out;
  // Both fields are stored most significant byte first, so that byte order matches numeric order.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  return out;
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) {
  // Because of that big-endian layout, a bytewise memcmp orders timestamps by time.
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

// precomputed_static_static belongs to the peer rather than to one handshake, so Clear keeps it
// and only the destructor wipes it.
Handshake::~Handshake() {
  Clear();
  crypto::SecureZero(precomputed_static_static);
}

// Resets the per-handshake state only. remote_static, preshared_key and last_timestamp are left
// alone.
void Handshake::Clear() {
  crypto::SecureZero(hash);
  crypto::SecureZero(chain_key);
  crypto::SecureZero(local_ephemeral.b);
  remote_ephemeral = {};
  local_index = 0;
  remote_index = 0;
  state = HandshakeState::kZeroed;
}

ConsumedInitiation::~ConsumedInitiation() {
  crypto::SecureZero(hash);
  crypto::SecureZero(chain_key);
}

SessionKeys::~SessionKeys() {
  crypto::SecureZero(send);
  crypto::SecureZero(receive);
}

Error CreateInitiation(Handshake& hs, const StaticIdentity& local, uint32_t local_index,
                       const Tai64n& now, std::span<uint8_t, kMessageInitiationSize> msg) {
  // This check comes before msg is touched, so a refused call leaves both msg and hs unchanged.
  if (crypto::ConstantTimeIsZero(hs.precomputed_static_static)) {
    return Error::New("handshake: no shared static secret with the peer");
  }
  KeyBytes c = Initial().chain_key;
  KeyBytes h = Initial().hash;
  KeyBytes key{};
  KeyBytes ss{};
  Wipe wipe{std::span<uint8_t>(c), std::span<uint8_t>(h), std::span<uint8_t>(key),
            std::span<uint8_t>(ss)};
  // The responder's static key is mixed in first. ConsumeInitiationRaw mixes its own public key at
  // the same point.
  MixHash(h, hs.remote_static.b);

  NoisePrivateKey eph = NoisePrivateKey::Generate();
  NoisePublicKey eph_pub = eph.PublicKey();

  // Clears the reserved bytes and the last 32 bytes (mac1 and mac2). This function does not write
  // those MACs.
  std::memset(msg.data(), 0, msg.size());
  StoreLE32(msg.data(), kMessageInitiationType);
  StoreLE32(msg.data() + 4, local_index);
  // Layout: ephemeral 8..40, sealed static 40..88 (32 plus a 16-byte tag), sealed timestamp
  // 88..116. mac1 and mac2 fill 116..148.
  uint8_t* ephemeral = msg.data() + 8;
  uint8_t* sealed_static = msg.data() + 40;
  uint8_t* sealed_ts = msg.data() + 88;
  std::memcpy(ephemeral, eph_pub.b.data(), 32);
  Kdf1(c, eph_pub.b);
  MixHash(h, eph_pub.b);

  if (Error err = crypto::X25519(ss, eph.b, hs.remote_static.b)) return err;
  Kdf2(c, key, ss);
  crypto::ChaCha20Poly1305Seal(std::span<uint8_t>(sealed_static, 48), key, kZeroNonce,
                               local.public_key.b, h);
  MixHash(h, std::span<const uint8_t>(sealed_static, 48));

  // The timestamp key comes from the peer's precomputed static-static secret, not from a fresh
  // X25519 call.
  Kdf2(c, key, hs.precomputed_static_static);
  crypto::ChaCha20Poly1305Seal(std::span<uint8_t>(sealed_ts, 28), key, kZeroNonce, now, h);
  MixHash(h, std::span<const uint8_t>(sealed_ts, 28));

  // State is stored only here, after every step has succeeded.
  hs.hash = h;
  hs.chain_key = c;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.remote_index = 0;
  hs.state = HandshakeState::kInitiationCreated;
  return {};
}

Result<ConsumedInitiation> ConsumeInitiationRaw(const StaticIdentity& local,
                                                std::span<const uint8_t, kMessageInitiationSize> msg,
                                                StaticStaticFn fn, void* ctx) {
  if (MessageType(msg) != kMessageInitiationType) return Error::New("handshake: not an initiation");
  if (local.private_key.IsZero()) return Error::New("handshake: no private key");
  KeyBytes c = Initial().chain_key;
  KeyBytes h = Initial().hash;
  KeyBytes key{};
  KeyBytes ss{};
  Wipe wipe{std::span<uint8_t>(c), std::span<uint8_t>(h), std::span<uint8_t>(key),
            std::span<uint8_t>(ss)};
  MixHash(h, local.public_key.b);

  ConsumedInitiation out;
  out.sender_index = LoadLE32(msg.data() + 4);
  const uint8_t* ephemeral = msg.data() + 8;
  const uint8_t* sealed_static = msg.data() + 40;
  const uint8_t* sealed_ts = msg.data() + 88;
  std::memcpy(out.remote_ephemeral.b.data(), ephemeral, 32);
  Kdf1(c, out.remote_ephemeral.b);
  MixHash(h, out.remote_ephemeral.b);

  // A failed X25519 call is turned into a rejection, so a bad ephemeral key never reaches the KDF.
  if (crypto::X25519(ss, local.private_key.b, out.remote_ephemeral.b)) {
    return Error::New("handshake: bad ephemeral key");
  }
  Kdf2(c, key, ss);
  if (!crypto::ChaCha20Poly1305Open(out.remote_static.b, key, kZeroNonce,
                                    std::span<const uint8_t>(sealed_static, 48), h)) {
    return Error::New("handshake: initiation does not authenticate");
  }
  MixHash(h, std::span<const uint8_t>(sealed_static, 48));

  // The callback looks up the decrypted static key and must write the static-static secret into
  // ss. It returns false for a peer it does not know. The sender's identity is therefore known
  // only after the first AEAD open succeeds.
  if (!fn(ctx, out.remote_static, ss)) return Error::New("handshake: unknown peer");
  Kdf2(c, key, ss);
  if (!crypto::ChaCha20Poly1305Open(out.timestamp, key, kZeroNonce,
                                    std::span<const uint8_t>(sealed_ts, 28), h)) {
    return Error::New("handshake: initiation timestamp does not authenticate");
  }
  MixHash(h, std::span<const uint8_t>(sealed_ts, 28));
  // The timestamp is returned without a freshness check; this function has no Handshake to compare
  // it with.
  out.hash = h;
  out.chain_key = c;
  return out;
}

// Wipes any ephemeral this side created for its own initiation, which abandons that attempt.
// local_index stays 0 until CreateResponse sets it.
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& c) {
  hs.hash = c.hash;
  hs.chain_key = c.chain_key;
  hs.remote_ephemeral = c.remote_ephemeral;
  hs.remote_index = c.sender_index;
  hs.last_timestamp = c.timestamp;
  crypto::SecureZero(hs.local_ephemeral.b);
  hs.local_index = 0;
  hs.state = HandshakeState::kInitiationConsumed;
}

Error CreateResponse(Handshake& hs, uint32_t local_index,
                     std::span<uint8_t, kMessageResponseSize> msg) {
  if (hs.state != HandshakeState::kInitiationConsumed) {
    return Error::New("handshake: no initiation to answer");
  }
  KeyBytes c = hs.chain_key;
  KeyBytes h = hs.hash;
  KeyBytes key{};
  KeyBytes tau{};
  KeyBytes ss{};
  Wipe wipe{std::span<uint8_t>(c), std::span<uint8_t>(h), std::span<uint8_t>(key),
            std::span<uint8_t>(tau), std::span<uint8_t>(ss)};

  NoisePrivateKey eph = NoisePrivateKey::Generate();
  NoisePublicKey eph_pub = eph.PublicKey();
  std::memset(msg.data(), 0, msg.size());
  StoreLE32(msg.data(), kMessageResponseType);
  StoreLE32(msg.data() + 4, local_index);
  StoreLE32(msg.data() + 8, hs.remote_index);
  // Layout: sender index at 4, receiver index at 8, ephemeral 12..44, sealed empty payload 44..60.
  // mac1 and mac2 fill 60..92.
  std::memcpy(msg.data() + 12, eph_pub.b.data(), 32);
  Kdf1(c, eph_pub.b);
  MixHash(h, eph_pub.b);

  // The shared secrets are mixed in the order ephemeral-ephemeral, then ephemeral-static.
  // ConsumeResponse must follow the same order.
  if (crypto::X25519(ss, eph.b, hs.remote_ephemeral.b)) {
    return Error::New("handshake: bad remote ephemeral key");
  }
  Kdf1(c, ss);
  if (crypto::X25519(ss, eph.b, hs.remote_static.b)) {
    return Error::New("handshake: bad remote static key");
  }
  Kdf1(c, ss);
  // The preshared key gives three outputs. tau is mixed into the hash, and key seals an empty
  // payload, which leaves only the 16-byte tag.
  Kdf3(c, tau, key, hs.preshared_key.b);
  MixHash(h, tau);
  crypto::ChaCha20Poly1305Seal(std::span<uint8_t>(msg.data() + 44, 16), key, kZeroNonce,
                               std::span<const uint8_t>(), h);
  MixHash(h, std::span<const uint8_t>(msg.data() + 44, 16));

  hs.hash = h;
  hs.chain_key = c;
  hs.local_ephemeral = eph;
  hs.local_index = local_index;
  hs.state = HandshakeState::kResponseCreated;
  return {};
}

Error ConsumeResponse(Handshake& hs, const StaticIdentity& local,
                      std::span<const uint8_t, kMessageResponseSize> msg) {
  if (MessageType(msg) != kMessageResponseType) return Error::New("handshake: not a response");
  if (hs.state != HandshakeState::kInitiationCreated) {
    return Error::New("handshake: no initiation outstanding");
  }
  KeyBytes c = hs.chain_key;
  KeyBytes h = hs.hash;
  KeyBytes key{};
  KeyBytes tau{};
  KeyBytes ss{};
  Wipe wipe{std::span<uint8_t>(c), std::span<uint8_t>(h), std::span<uint8_t>(key),
            std::span<uint8_t>(tau), std::span<uint8_t>(ss)};
  NoisePublicKey eph;
  std::memcpy(eph.b.data(), msg.data() + 12, 32);
  Kdf1(c, eph.b);
  MixHash(h, eph.b);
  if (crypto::X25519(ss, hs.local_ephemeral.b, eph.b)) {
    return Error::New("handshake: bad response ephemeral key");
  }
  Kdf1(c, ss);
  // Pairs this side's static private key with the responder's ephemeral. This gives the same
  // secret as the responder's eph times remote_static.
  if (crypto::X25519(ss, local.private_key.b, eph.b)) {
    return Error::New("handshake: bad response ephemeral key");
  }
  Kdf1(c, ss);
  Kdf3(c, tau, key, hs.preshared_key.b);
  MixHash(h, tau);
  // A zero-length array is not allowed, so a one-byte buffer provides a pointer for the
  // zero-length span.
  uint8_t empty[1];
  if (!crypto::ChaCha20Poly1305Open(std::span<uint8_t>(empty, 0), key, kZeroNonce,
                                    std::span<const uint8_t>(msg.data() + 44, 16), h)) {
    return Error::New("handshake: response does not authenticate");
  }
  MixHash(h, std::span<const uint8_t>(msg.data() + 44, 16));

  hs.hash = h;
  hs.chain_key = c;
  hs.remote_ephemeral = eph;
  hs.remote_index = LoadLE32(msg.data() + 4);
  hs.state = HandshakeState::kResponseConsumed;
  return {};
}

Result<SessionKeys> DeriveSession(Handshake& hs) {
  SessionKeys k;
  if (hs.state == HandshakeState::kResponseConsumed) {
    k.is_initiator = true;
  } else if (hs.state != HandshakeState::kResponseCreated) {
    return Error::New("handshake: not finished");
  }
  KeyBytes c = hs.chain_key;
  KeyBytes t1{};
  // Empty input. Afterwards c holds the first output and t1 the second.
  Kdf2(c, t1, std::span<const uint8_t>());
  // c now holds the first output (initiator's sending key), t1 the second.
  if (k.is_initiator) {
    // The initiator sends with the first output and the responder receives with it, so each side's
    // send key is the other side's receive key.
    k.send = c;
    k.receive = t1;
  } else {
    k.send = t1;
    k.receive = c;
  }
  crypto::SecureZero(c);
  crypto::SecureZero(t1);
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  // The handshake state becomes kZeroed, so a second DeriveSession call on the same handshake
  // returns "not finished".
  hs.Clear();
  return k;
}

}  // namespace nyx::wireguard
