#pragma once
// The server's side of the control channel, for tests, fuzzing and benchmarks: the responder of
// the handshake, record sealing and opening with the server's keys, and a scripted stream.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "control/controlbase/noise.h"
#include "types/key/machine.h"

namespace nyx::controlbase::testing {

using Key = Conn::Key;

struct Responded {
  std::array<uint8_t, kResponseMessageLen> response{};
  key::MachinePublic client;  // the initiator's machine key
  uint16_t version = 0;
  Key client_tx{};  // the key the client seals with (the server opens with it)
  Key client_rx{};  // the key the server seals with
  std::array<uint8_t, 32> handshake_hash{};
};

// Accepts an initiation for the server key `server`, answering with `ephemeral`.
Result<Responded> Respond(std::span<const uint8_t> initiation, const key::MachinePrivate& server,
                          const key::MachinePrivate& ephemeral);

// A raw message: type, big-endian length, payload.
std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> payload);

// One direction's key and nonce counter, as the server keeps them.
class RecordCipher {
 public:
  explicit RecordCipher(const Key& key, uint64_t counter = 0) : key_(key), counter_(counter) {}
  // A type-4 record carrying plaintext.
  std::vector<uint8_t> Seal(std::span<const uint8_t> plaintext);
  // The plaintext of one whole record, or an error if it is not one or fails to open.
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> frame);

 private:
  std::array<uint8_t, 12> Nonce();
  Key key_;
  uint64_t counter_;
};

// Reaches into a Conn for what a test cannot provoke in reasonable time.
struct ConnInternals {
  static void SetNonceCounters(Conn& c, uint64_t tx, uint64_t rx);
  // Whether the receive side holds a pooled buffer.
  static bool HoldsRxBuffer(Conn& c);
};

// A stream whose reads are served from chunks the test feeds, one chunk (or the part of it that
// fits) per Read, and whose writes are recorded one entry per Write. With nothing to read, Read
// waits for Feed, EndInput, Close or the context.
class Script {
 public:
  void Feed(std::span<const uint8_t> chunk);
  void EndInput();  // reads past the fed chunks give EOF
  // The next writes fail with err, after `ok_writes` more succeed.
  void FailWrites(size_t ok_writes, Error err);
  std::vector<std::vector<uint8_t>> Writes() const;
  size_t Reads() const;
  bool Closed() const;

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx);
  Result<size_t> Write(std::span<const uint8_t> buf);
  void Close();

 private:
  mutable Mutex mu_;
  StoppableCondVar cv_;
  std::deque<std::vector<uint8_t>> input_ NYX_GUARDED_BY(mu_);
  bool eof_ NYX_GUARDED_BY(mu_) = false;
  bool closed_ NYX_GUARDED_BY(mu_) = false;
  size_t reads_ NYX_GUARDED_BY(mu_) = 0;
  std::vector<std::vector<uint8_t>> writes_ NYX_GUARDED_BY(mu_);
  size_t ok_writes_ NYX_GUARDED_BY(mu_) = SIZE_MAX;
  Error write_err_ NYX_GUARDED_BY(mu_);
};

// A platform::Conn over a Script that the test keeps.
std::unique_ptr<platform::Conn> ScriptedConn(std::shared_ptr<Script> script);

// A finished handshake over a Script: the client's Conn and the server's two ciphers.
struct ScriptedChannel {
  std::shared_ptr<Script> script;
  std::unique_ptr<Conn> conn;
  RecordCipher server_tx;  // seals what the client reads
  RecordCipher server_rx;  // opens what the client writes
  Responded server;
};
ScriptedChannel MustHandshake(const key::MachinePrivate& client, const key::MachinePrivate& server,
                              uint16_t version = 131);

// Both ends of a channel over a real loopback TCP connection: the client's Conn from the
// handshake, and the server's end as a Conn with the keys swapped.
struct LoopbackPair {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};
Result<LoopbackPair> MakeLoopbackPair(const key::MachinePrivate& client, const key::MachinePrivate& server);

}  // namespace nyx::controlbase::testing
