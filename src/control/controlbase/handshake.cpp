// The initiator's half of the Noise IK handshake (Noise_IK_25519_ChaChaPoly_BLAKE2s):
//   -> e, es, s, ss     (the initiation, built by ClientDeferred)
//   <- e, ee, se        (the server's answer, read by the continuation)
// and the split into the two transport keys.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "control/controlbase/noise.h"
#include "control/controlbase/symmetric.h"

namespace nyx::controlbase {
namespace {

constexpr size_t kInitiationPayloadLen = kInitiationMessageLen - 5;  // 96
constexpr size_t kResponsePayloadLen = kResponseMessageLen - kHeaderLen;  // 48

using Key = Conn::Key;
using Hash = SymmetricState::Hash;

// Loops until buf is completely filled, returning the stream's first error. Bytes already read by
// then stay in buf but are dropped by every caller here, so any failure ends the handshake.
Error ReadFull(platform::Conn& stream, std::span<uint8_t> buf, const Context& ctx) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> r = stream.Read(buf.subspan(got), ctx);
    if (!r.ok()) return r.error();
    got += *r;
  }
  return Error();
}

// What the continuation keeps between the two messages.
struct Pending {
  SymmetricState s;
  key::MachinePrivate ephemeral;
  key::MachinePrivate machine_key;
  key::MachinePublic server_key;
  uint16_t version = 0;
  // Set on the first call of the continuation; a second call is fatal because the symmetric state
  // has already moved on.
  bool used = false;
};

std::span<const uint8_t, 32> Raw(const key::MachinePrivate& k) { return k.UntypedBytes(); }
std::span<const uint8_t, 32> Raw(const key::MachinePublic& k) { return k.UntypedBytes(); }

// The outcome of a finished handshake; the keys are wiped when it goes.
struct Established {
  Hash h{};
  Key k1{}, k2{};
  ~Established() {
    crypto::SecureZero(k1);
    crypto::SecureZero(k2);
  }
};

// Reads the header, then handles an error frame, then checks the type and exact length, and only
// then reads and mixes the payload. On success out holds the final hash and both transport keys.
Error ContinueClientHandshake(Pending& p, const Context& ctx, platform::Conn& stream, Established& out) {
  // The context bounds every read of the stream below.
  std::array<uint8_t, kHeaderLen> hdr{};
  if (Error err = ReadFull(stream, hdr, ctx)) return Errorf("reading response header: %w", err);
  const uint8_t type = hdr[0];
  const uint16_t len = BE16(&hdr[1]);

  if (type == kMsgTypeError) {
    // The text is bounded like any frame before anything is allocated for it.
    if (kHeaderLen + len > kMaxMessageSize) return ReadTooBig(kHeaderLen + len);
    // The announced length is at most kMaxMessageSize minus the header by now, so this allocation
    // is bounded.
    std::string text(len, '\0');
    if (Error err = ReadFull(stream, {reinterpret_cast<uint8_t*>(text.data()), text.size()}, ctx)) {
      return Errorf("reading server error: %w", err);
    }
    return Errorf("server error: %q", text);
  }
  if (type != kMsgTypeResponse) return Errorf("unexpected response message type %d", type);
  // Only the exact size is accepted: 32 bytes of server ephemeral plus the tag. This lets the
  // payload live in a fixed array.
  if (len != kResponsePayloadLen) {
    return Errorf("wrong length %d received for handshake response", len);
  }

  std::array<uint8_t, kResponsePayloadLen> payload{};
  if (Error err = ReadFull(stream, payload, ctx)) return Errorf("reading response payload: %w", err);
  const std::span<const uint8_t, 32> server_ephemeral(payload.data(), 32);
  const std::span<const uint8_t> tag(payload.data() + 32, crypto::kAeadTagSize);

  // The order must match the responder's: e is hashed, then ee and se are mixed. Swapping them
  // yields different keys and the tag check below fails.
  p.s.MixHash(server_ephemeral);
  Result<SingleUseCHP> ee = p.s.MixDH(Raw(p.ephemeral), server_ephemeral);
  if (!ee.ok()) return Errorf("computing ee: %w", ee.error());
  Result<SingleUseCHP> se = p.s.MixDH(Raw(p.machine_key), server_ephemeral);
  if (!se.ok()) return Errorf("computing se: %w", se.error());
  // The payload is empty, so this only checks the tag over the whole transcript. It fails when the
  // server does not hold the private half of server_key or the bytes were altered.
  if (Error err = p.s.DecryptAndHash(*se, {}, tag)) return Errorf("decrypting payload: %w", err);

  // The hash is taken before Split.
  out.h = p.s.h();
  // k1 becomes Conn's tx key and k2 its rx key, following the constructor's argument order.
  p.s.Split(out.k1, out.k2);
  return Error();
}

}  // namespace

std::string ProtocolVersionPrologue(uint16_t version) {
  return Sprintf("Corvane Control Protocol v%d", version);
}

Result<ClientHandshake> ClientDeferred(uint16_t version, const key::MachinePrivate& machine_key,
                                       const key::MachinePublic& server_key) {
  auto p = std::make_shared<Pending>();
  p->machine_key = machine_key;
  p->server_key = server_key;
  p->version = version;
  p->ephemeral = key::NewMachine();

  ClientHandshake out{};
  std::array<uint8_t, kInitiationMessageLen>& init = out.initiation;
  PutBE16(&init[0], version);
  init[2] = kMsgTypeInitiation;
  PutBE16(&init[3], kInitiationPayloadLen);

  SymmetricState& s = p->s;
  // Both sides must mix the same prologue and the server's static key before any message bytes. A
  // version mismatch therefore surfaces as a failed tag.
  s.MixHash(AsBytes(ProtocolVersionPrologue(version)));
  s.MixHash(Raw(server_key));

  const key::MachinePublic ephemeral_pub = p->ephemeral.Public();
  std::copy_n(Raw(ephemeral_pub).begin(), 32, init.begin() + 5);
  s.MixHash(Raw(ephemeral_pub));

  Result<SingleUseCHP> es = s.MixDH(Raw(p->ephemeral), Raw(server_key));
  if (!es.ok()) return Errorf("computing es: %w", es.error());
  // Seals our static public key into bytes 37..85: 32 bytes of ciphertext plus a 16-byte tag.
  s.EncryptAndHash(*es, std::span(init).subspan(37, 48), Raw(machine_key.Public()));

  Result<SingleUseCHP> ss = s.MixDH(Raw(machine_key), Raw(server_key));
  if (!ss.ok()) return Errorf("computing ss: %w", ss.error());
  // Empty plaintext, so only the 16-byte tag is written, filling bytes 85..101, the end of the
  // 101-byte message.
  s.EncryptAndHash(*ss, std::span(init).subspan(85, 16), {});

  out.cont = [p](const Context& ctx,
                 std::unique_ptr<platform::Conn> stream) -> Result<std::unique_ptr<Conn>> {
    if (p->used) Fatal("handshake continuation called twice");
    p->used = true;
    if (stream == nullptr) Fatal("handshake continuation given no stream");
    Established est;
    if (Error err = ContinueClientHandshake(*p, ctx, *stream, est)) {
      (void)stream->Close();
      return err;
    }
    // Conn copies the keys into its ciphers; est's destructor then wipes its own copies.
    return std::make_unique<Conn>(std::move(stream), p->version, p->server_key, est.h, est.k1, est.k2);
  };
  return out;
}

}  // namespace nyx::controlbase
