#pragma once
// The node's side of the coordination server's encrypted control channel: a Noise IK handshake
// (Noise_IK_25519_ChaChaPoly_BLAKE2s) in which the node proves its machine key and the server
// its Noise key, then a byte stream carried in length-prefixed ChaCha20-Poly1305 records.
//
//   auto start = ClientDeferred(131, machine_key, server_noise_key);
//   ... send start->initiation in the HTTP upgrade request, then on the upgraded stream:
//   Result<std::unique_ptr<Conn>> conn = start->cont(ctx, std::move(stream));
//
// Wire format. Initiation (101 bytes): version (2, big-endian), type 1, length 96 (2), the
// ephemeral public key (32), the sealed machine public key (48), the tag of an empty payload
// (16). Answer: type 2, length 48, the server's ephemeral key (32) and a tag (16); or type 3, a
// length and that much error text. Records: type 4, a 2-byte length L, L bytes of ciphertext.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "control/controlbase/conn.h"
#include "platform/sockets.h"
#include "types/key/machine.h"

namespace nyx::controlbase {

inline constexpr size_t kInitiationMessageLen = 101;
inline constexpr size_t kResponseMessageLen = 51;

// Finishes the handshake on the stream the server answers on: reads the answer (the context's
// deadline, if any, bounds the wait) and returns the established channel. The stream is owned
// from then on: on failure it is closed and destroyed, so no partial channel or stream is left.
// A continuation runs at most once (a second call is a programming error).
using HandshakeContinuation =
    std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, std::unique_ptr<platform::Conn> stream)>;

struct ClientHandshake {
  std::array<uint8_t, kInitiationMessageLen> initiation;  // sent by the caller's own means
  HandshakeContinuation cont;
};

// Starts the handshake for protocol version `version` with a fresh ephemeral key. Fails when a
// Diffie-Hellman step has no shared secret (a low-order server key).
Result<ClientHandshake> ClientDeferred(uint16_t version, const key::MachinePrivate& machine_key,
                                       const key::MachinePublic& server_key);

// The handshake prologue: "Corvane Control Protocol v" and the version in decimal.
std::string ProtocolVersionPrologue(uint16_t version);

}  // namespace nyx::controlbase
