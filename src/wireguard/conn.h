#pragma once
// The bind: where the device's UDP-like datagrams go and come from. A plain UDP bind serves the
// device's own tests and benchmarks (bind_std.h); the product plugs in its peer transport.
//
// Open(port) starts a generation of receive functions; the device runs each on a thread of its
// own until it returns an error (the bind closed), so Close must make every blocked receive
// function return (an error of kind kErrBindClosed) and must not wait for them. Receive
// functions of an earlier generation must never return packets after Close, even when the bind
// is opened again.
//
// Buffers. Receive functions write each datagram at the start of its buffer. Send gets whole
// buffers and an offset: each message starts at bufs[i][offset] and the span ends at its end;
// the device always passes offset kBindHeadroom (8), and the bind may fill those 8 bytes (for
// example with an encapsulation header) before sending bufs[i][0...]. Send is called from many
// threads at once (packet threads, timers) and must be safe for that.
//
// Endpoints are opaque objects of the bind. The device keeps the one of each peer (from
// ParseEndpoint, or learned from the packets it authenticates when roaming is on) and sends to
// it. After authenticating a handshake initiation the device calls InitiationMessagePublicKey
// on the endpoint the packet arrived with, and after authenticating any packet FromPeer, both
// with no device lock held: a bind that hands out provisional ("lazy") endpoints learns the
// sender's key this way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "wireguard/noise_types.h"

namespace nyx::wireguard {

// The bytes a bind may use in front of every message it sends.
inline constexpr size_t kBindHeadroom = 8;

// A receive function or Send on a closed bind.
inline constexpr ErrorKind kErrBindClosed{"bind: closed"};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // The destination as text (what the configuration's get shows as endpoint=).
  virtual std::string DstToString() const = 0;
  // Bytes that identify the destination (address and port); used for handshake cookies.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  // The destination address and port, where the endpoint has them (invalid otherwise).
  virtual AddrPort DstAddrPort() const { return {}; }
  // Forgets a cached source address (the device calls it before retrying a handshake).
  virtual void ClearSrc() {}

  // Provisional endpoints learn here who sent the packet they came with; the defaults ignore it.
  virtual void InitiationMessagePublicKey(const NoisePublicKey& /*peer*/) {}
  virtual void FromPeer(const NoisePublicKey& /*peer*/) {}
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills up to packets.size() datagrams: datagram i at packets[i][0...], its length in sizes[i]
// and its endpoint in eps[i]. Blocks until at least one datagram; returns the count (entries
// with size 0 are skipped). Returns an error of kind kErrBindClosed once the bind is closed.
using ReceiveFunc = std::function<Result<size_t>(std::span<const std::span<uint8_t>> packets,
                                                 std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;  // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens on `port` (0: any). Fails when already open.
  virtual Result<BindOpenResult> Open(uint16_t port) = 0;
  // Closes; blocked receive functions return kErrBindClosed. Harmless when closed.
  virtual Error Close() = 0;
  // Sets the firewall mark on the sockets (where the bind has such a thing).
  virtual Error SetMark(uint32_t mark) = 0;
  // Sends each message bufs[i][offset...] to ep.
  virtual Error Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep,
                     size_t offset) = 0;
  // The endpoint named by text (an address and port for a UDP bind).
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive function fills or one Send takes (at least 1).
  virtual size_t BatchSize() const = 0;
};

}  // namespace nyx::wireguard
