#pragma once
// An established control channel: a byte stream whose bytes travel in encrypted records over
// another stream. It is itself a platform::Conn, so HTTP/2 and the rest run on it as on a socket.
//
// One thread may read while another writes; concurrent writers are serialised so records never
// interleave. A record that fails authentication ends reading for good (writing goes on); a
// failed write ends writing for good (the peer's cipher state no longer matches ours). Close
// closes the underlying stream first, which wakes blocked readers and writers, then wipes the
// keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/crypto/aead.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "control/controlbase/buffer_pool.h"
#include "platform/sockets.h"
#include "types/key/machine.h"

namespace nyx::controlbase {

// Message types: the first byte of every message after the initiation's version field.
inline constexpr uint8_t kMsgTypeInitiation = 1;
inline constexpr uint8_t kMsgTypeResponse = 2;
inline constexpr uint8_t kMsgTypeError = 3;
inline constexpr uint8_t kMsgTypeRecord = 4;

inline constexpr size_t kHeaderLen = 3;
inline constexpr size_t kMaxMessageSize = kFrameBufferSize;  // header included
inline constexpr size_t kMaxCiphertextSize = kMaxMessageSize - kHeaderLen;
inline constexpr size_t kMaxPlaintextSize = kMaxCiphertextSize - crypto::kAeadTagSize;

// Either direction has used its last nonce (2^64 - 1 records); there is no rekeying.
inline constexpr ErrorKind kErrCipherExhausted{
    "cipher exhausted, no more nonces available for current key"};
// A write to the stream failed part way: the text names the cause, which the error wraps.
inline constexpr ErrorKind kErrPartialWrite{"cipher state desynchronized due to partial write"};
// The peer announced a frame larger than kMaxMessageSize (the text gives its size).
inline constexpr ErrorKind kErrReadTooBig{"requested read exceeds max allowed Noise frame size"};
// A record failed authentication.
inline constexpr ErrorKind kErrAuthFailed{"chacha20poly1305: message authentication failed"};

namespace testing {
struct ConnInternals;  // tests reach the nonce counters through it
}

class Conn final : public platform::Conn {
 public:
  using Key = std::array<uint8_t, crypto::kAeadKeySize>;
  // Built by the handshake: tx_key seals what we send, rx_key opens what we receive.
  Conn(std::unique_ptr<platform::Conn> stream, uint16_t version, key::MachinePublic peer,
       std::array<uint8_t, 32> handshake_hash, const Key& tx_key, const Key& rx_key);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Returns decrypted bytes (at least one; an empty buffer returns 0 at once): one record, and
  // the records behind it that are already buffered and fit whole. Bytes of a record that do not
  // fit stay for the next call, which returns them without touching the stream.
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx = Context()) override;
  // Sends buf in records of at most kMaxPlaintextSize bytes. Whole records go to the stream
  // several at a time (up to kBatchBufferSize bytes per stream write), never split across
  // writes. Writing nothing sends nothing.
  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx = Context()) override;
  Error Close() override;
  AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return stream_->RemoteAddr(); }
  std::string Network() const override { return stream_->Network(); }

  uint16_t ProtocolVersion() const { return version_; }
  // The server's Noise public key.
  const key::MachinePublic& Peer() const { return peer_; }
  // The handshake's final hash, the same on both sides.
  const std::array<uint8_t, 32>& HandshakeHash() const { return handshake_hash_; }

 private:
  friend struct testing::ConnInternals;

  // A transport key with its nonce: 12 bytes, four zeros and a big-endian counter from 0.
  struct Cipher {
    explicit Cipher(const Key& k) : key(k) {}
    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    Key key;
    uint64_t counter = 0;
    bool Valid() const { return counter != UINT64_MAX; }
    std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> NextNonce();
  };

  // The next whole frame (inside rx_buf_), reading from the stream when none is buffered.
  Result<std::span<uint8_t>> NextFrame(const Context& ctx) NYX_REQUIRES(rx_mu_);
  // Opens a frame into `out` (its plaintext's exact size), or in place into rx_plaintext_ when
  // `out` is empty.
  Error DecryptFrame(std::span<uint8_t> frame, std::span<uint8_t> out) NYX_REQUIRES(rx_mu_);
  void ReleaseRxBuffer() NYX_REQUIRES(rx_mu_);

  const std::unique_ptr<platform::Conn> stream_;
  const uint16_t version_;
  const key::MachinePublic peer_;
  const std::array<uint8_t, 32> handshake_hash_;

  // Receive side. The lock is held across the stream's Read, which Close (and the caller's
  // context) wake: it only orders readers among themselves.
  Mutex rx_mu_;
  std::optional<Cipher> rx_ NYX_GUARDED_BY(rx_mu_);
  BatchBuffer rx_buf_ NYX_GUARDED_BY(rx_mu_);  // absent while nothing is buffered
  size_t rx_used_ NYX_GUARDED_BY(rx_mu_) = 0;  // bytes of rx_buf_ ever written (to wipe)
  size_t rx_n_ NYX_GUARDED_BY(rx_mu_) = 0;     // bytes held in rx_buf_
  size_t rx_next_ NYX_GUARDED_BY(rx_mu_) = 0;  // first unconsumed frame in rx_buf_
  std::span<const uint8_t> rx_plaintext_ NYX_GUARDED_BY(rx_mu_);  // inside rx_buf_
  std::array<uint8_t, kHeaderLen> rx_hdr_ NYX_GUARDED_BY(rx_mu_){};
  // A failure met while opening records ahead for a read that already had bytes to return.
  Error rx_pending_err_ NYX_GUARDED_BY(rx_mu_);

  // Transmit side; the lock is held across the stream's Write for the same reason.
  Mutex tx_mu_;
  std::optional<Cipher> tx_ NYX_GUARDED_BY(tx_mu_);
  Error tx_err_ NYX_GUARDED_BY(tx_mu_);  // sticky
};

}  // namespace nyx::controlbase
