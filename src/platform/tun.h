#pragma once
// The layer-3 TUN adapter: the virtual network interface through which the system hands the
// packets it routes into the mesh to the agent (Read) and takes the packets from the mesh back
// (Write). Packets are plain IP packets, no link-layer header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "base/tun.h"

namespace nyx::platform {

// The event type and the closed error are those of every TUN device (base/tun.h).
using nyx::TunEvent;
using nyx::kErrTunClosed;

// The MTU an adapter gets when created with an MTU of 0 or less.
inline constexpr int kTunDefaultMTU = 1420;
// The adapter's description, as the network monitor recognises a mesh adapter by it.
inline constexpr const char* kTunAlias = "Corvane Tunnel";

class TunDevice {
 public:
  TunDevice() = default;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  virtual ~TunDevice() = default;  // closes the device

  // The interface's name as the system knows it now.
  virtual Result<std::string> Name() = 0;
  // An identifier of the interface, fixed for its life (the LUID on Windows, the interface
  // index on Linux).
  virtual uint64_t LUID() const = 0;

  // The MTU: the one the adapter was created with or last forced to, or a change made to the
  // interface from outside. Every change is reported as TunEvent::kMTUUpdate.
  virtual int MTU() const = 0;
  // Sets the MTU on the interface and as MTU(). Reports kMTUUpdate when it changed.
  virtual Error ForceMTU(int mtu) = 0;

  // The most packets one Read returns.
  virtual size_t BatchSize() const = 0;

  // Waits for at least one packet and returns how many it read, at most bufs.size() and
  // sizes.size(). Packet i is placed at bufs[i][offset:] and its length put in sizes[i]; a
  // packet longer than the room there is dropped. One reader at a time. Fails with
  // kErrTunClosed once Close has begun (a blocked Read returns then).
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Writes each packet bufs[i][offset:] to the system; returns how many were written. The first
  // packet the system refuses ends the batch with an error. Safe from several threads. May
  // change the packets' bytes (an adapter that joins TCP segments rewrites the first one's
  // headers); packets of one TCP flow keep their order, those of different flows may not.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  // The adapter's events (TunEvent bits), in order. Closed after Close.
  virtual UnboundedQueue<uint32_t>& Events() = 0;

  // Releases the adapter. Wakes blocked Reads and Writes first; returns once no thread uses the
  // device any more. Idempotent; must not be called from a thread inside Read or Write.
  virtual Error Close() = 0;
};

struct TunOptions {
  std::string name;  // the interface name
  // The adapter GUID asked of the driver, in its text form "{xxxxxxxx-...}"; used where the
  // system has adapter GUIDs (Windows), ignored elsewhere.
  std::string requested_guid;
  int mtu = 0;  // 0 or less: kTunDefaultMTU
  // Lets the system hand over and take TCP segments in large batches where it can (on Linux:
  // TCP segmentation offload on the device, segments joined on write). Read and Write still
  // move plain IP packets of at most the MTU; only fewer system calls are made.
  bool offload = true;
};

class TunFactory {
 public:
  virtual ~TunFactory() = default;
  // Creates the adapter. The interface starts down on Linux; bringing it up is reported as an
  // event. Errors read like "create tun \"x\": operation not permitted".
  virtual Result<std::unique_ptr<TunDevice>> CreateTUN(const TunOptions& opts) = 0;
};

}  // namespace nyx::platform
