#pragma once
// Device: a userspace WireGuard interface over a Tun (plaintext IP packets) and a Bind
// (encrypted datagrams), configured with the configuration text that `wg` speaks.
//
// Usage:
//
//   auto dev = std::make_unique<wireguard::Device>(tun, bind, wireguard::DeviceOptions{
//       .log = {.verbose = WithPrefix(logf, "[v2] "), .error = logf}});
//   if (Error err = dev->IpcSet("private_key=...\nlisten_port=51820\n")) ...;  // or IpcHandle
//   if (Error err = dev->Up()) ...;        // opens the bind, starts the packet threads
//   ... dev->Done().Wait();                // until closed (or the Tun went away)
//   dev->Close();                          // joins every thread; idempotent
//
//   IpcHandle(request) answers one request of the configuration socket protocol: "get=1\n\n"
//   gives the configuration followed by "errno=0\n\n"; "set=1\n<lines>\n\n" applies the lines
//   and answers "errno=N\n\n" (0 on success). A socket server reads one request up to the
//   empty line and writes the answer.
//
// The device follows the Tun's events: up brings it up, down takes it down, an MTU change is
// picked up. Packets read from the Tun carry kTunReadOffset free bytes in front; decrypted
// packets are written at kTunWriteOffset; messages go to the Bind with kBindHeadroom in front.
//
// Threads and locks. The device owns one thread for Tun reads, one per receive function of
// the Bind (with a Tun writer thread beside each where DeviceOptions::tun_writer_thread says
// so), and one for Tun events; Close joins them. Configuration operations (IpcSet, IpcGet,
// Up, Down, SetRoaming, PeerStats) never wait for those threads, so they may be called from
// inside Tun Read/Write, Bind receive functions, Bind Send or an Endpoint callback. Close must
// not be called from those threads (nor from a timer of the device's Clock).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "wireguard/conn.h"
#include "wireguard/noise_types.h"
#include "wireguard/timings.h"
#include "wireguard/tun.h"

namespace nyx::wireguard {

// Where decrypted packets start in the buffers given to Tun::Write.
inline constexpr size_t kTunWriteOffset = 16;
// Where the device asks Tun::Read to put packets: transport header plus bind headroom.
inline constexpr size_t kTunReadOffset = kBindHeadroom + 16;

// The device's two log functions: verbose lines and error lines.
struct Logger {
  Logf verbose;
  Logf error;
};

struct DeviceOptions {
  Logger log;
  Clock* clock = nullptr;  // nullptr: RealClock()
  // Off: a peer's endpoint is only what the configuration set; it is not learned from the
  // source of authenticated packets.
  bool roaming = true;
  // The protocol's timers; DefaultTimings() reads the test-only environment overrides.
  Timings timings = DefaultTimings();
  // Handshake messages per second above which the device is under load and answers
  // handshakes without a valid mac2 with a cookie reply only.
  int handshake_load_threshold = 128;
  // A receive function that returns few datagrams per call (a bind's BatchSize() below 8)
  // hands its decrypted packets to a thread of its own that writes them to the Tun in batches
  // while the receive function goes on. Off, or with larger batches: the receive thread writes
  // each batch itself before it receives again, so a batch's packets are on the Tun when the
  // receive function is called next (deterministic drivers want that).
  bool tun_writer_thread = true;
};

// A peer's counters, readable without the configuration text.
struct PeerStats {
  int64_t last_handshake_unix_nano = 0;  // 0: no handshake yet
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

class Device {
 public:
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts);
  ~Device();  // Close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the receive threads. Idempotent.
  Error Up();
  // Closes the bind; peers keep their configuration, sessions are dropped.
  Error Down();
  // Closes the Tun and the Bind and joins every thread and timer. Idempotent.
  void Close();
  // Done once the device is closed or its Tun has gone away.
  Context Done() const;

  // The configuration text protocol (see the top of this file).
  Error IpcSet(std::string_view text);
  Result<std::string> IpcGet();
  std::string IpcHandle(std::string_view request);

  // Roaming on or off (see DeviceOptions::roaming).
  void SetRoaming(bool on);
  std::optional<PeerStats> Stats(const NoisePublicKey& peer) const;
  // The port the bind is open on (0 when down).
  uint16_t ListenPort() const;

  struct Impl;

 private:
  friend struct DeviceTestAccess;
  std::shared_ptr<Impl> impl_;
};

// The errno value a failed IpcSet or IpcGet answers with (EINVAL, EIO, EPROTO, EADDRINUSE as
// Linux numbers them).
int IpcErrno(const Error& err);

}  // namespace nyx::wireguard
