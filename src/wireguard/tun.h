#pragma once
// The TUN-like device face the WireGuard device reads plaintext packets from and writes them to.
// The product plugs in its TUN wrapper; the Linux adapter and tests plug in theirs.
//
// Buffers and offsets. The device hands whole buffers; a packet's bytes start at `offset` in its
// buffer and the bytes in front of it are free for the device's own headers:
//   - Read: the device passes offset kTunReadOffset (24: 16 bytes for the transport header and
//     8 bytes of headroom for the bind), so an IP packet read here is encrypted in place.
//   - Write: decrypted packets sit at offset kTunWriteOffset (16) of their buffers.
// Both leave at least 16 free bytes in front of every packet.
//
// Threads. The device calls Read from one thread of its own; Write from several threads at once
// (one per receive function of the bind), so Write must be safe for concurrent use. Read and
// the event queue must end (Read with an error, the queue closed) once Close is called, so no
// thread of the device stays blocked.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "base/tun.h"

namespace nyx::wireguard {

// The events (TunEvent bits) and the closed error (kErrTunClosed) are those of every TUN
// device (base/tun.h), so a layer between the system's adapter and this face passes them on
// unchanged.
using nyx::TunEvent;
using nyx::kErrTunClosed;

class Tun {
 public:
  virtual ~Tun() = default;

  // Reads up to bufs.size() packets (at most BatchSize()). Packet i is written to
  // bufs[i][offset...] and its length stored in sizes[i]. Blocks until at least one packet is
  // there; returns the number of packets. After Close: an error of kind kErrTunClosed. Packets
  // read together with an error are returned first; the error comes with the next call.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;

  // Writes the packets bufs[i][offset...] (each span ends at its packet's end) to the
  // operating system. The bytes in front of offset may be overwritten. Returns how many were
  // written; safe for concurrent use.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  // The most packets one Read returns or one Write takes (at least 1).
  virtual size_t BatchSize() const = 0;
  virtual Result<int> MTU() const = 0;
  virtual Result<std::string> Name() const = 0;

  // The device's events (TunEvent bits) in order; closed when the device is closed. Owned by
  // the device; the WireGuard device is its one consumer.
  virtual UnboundedQueue<uint32_t>& Events() = 0;

  // Closes the device: Read and Write fail with kErrTunClosed, Events is closed. Idempotent.
  virtual Error Close() = 0;
};

}  // namespace nyx::wireguard
