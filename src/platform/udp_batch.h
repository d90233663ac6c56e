#pragma once
// UDP sockets that move datagrams in batches (several per system call where the system can),
// each datagram with its own remote address and its own local side: the address it was sent
// to and the interface it came in on when received, the source address to use when sent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/netip.h"
#include "platform/sockets.h"  // kErrNetClosing

namespace nyx::platform {

// One datagram of a batch.
struct UdpMessage {
  std::span<uint8_t> buf;  // receive: the room for the datagram; send: its bytes
  size_t size = 0;         // receive: the datagram's length
  bool truncated = false;  // receive: longer than buf; cut to buf.size()
  AddrPort addr;           // receive: the sender; send: the destination
  // Receive: the address the datagram was sent to and the interface it arrived on. Send: the
  // source address to use and its interface (invalid: the system chooses).
  Addr local;
  uint32_t ifindex = 0;
};

enum class UdpFamily { kIPv4, kIPv6 };

// Kinds of Sockets::ListenUdpBatch's errors that callers choose between.
inline constexpr ErrorKind kErrAddrInUse{"address already in use"};
inline constexpr ErrorKind kErrFamilyUnsupported{"address family not supported by protocol"};

struct UdpBatchOptions {
  UdpFamily family = UdpFamily::kIPv4;
  uint16_t port = 0;                   // 0: any free port
  int buffer_bytes = 7 * 1024 * 1024;  // asked for in each direction (the system may cap it)
};

class UdpBatchConn {
 public:
  UdpBatchConn() = default;
  UdpBatchConn(const UdpBatchConn&) = delete;
  UdpBatchConn& operator=(const UdpBatchConn&) = delete;
  virtual ~UdpBatchConn() = default;  // closes

  // Waits for at least one datagram and fills msgs[0..n) with what has arrived; returns n.
  // After Close (also for a read blocked in it): an error of kind kErrNetClosing.
  virtual Result<size_t> ReadBatch(std::span<UdpMessage> msgs) = 0;
  // Sends every message; the first one the system refuses ends the batch with an error. Safe
  // from several threads.
  virtual Error WriteBatch(std::span<const UdpMessage> msgs) = 0;
  virtual UdpFamily Family() const = 0;
  virtual uint16_t LocalPort() const = 0;
  // The firewall mark of outgoing datagrams (where the system has one).
  virtual Error SetMark(uint32_t mark) = 0;
  // Wakes blocked calls and returns once none uses the socket. Idempotent; not from a thread
  // inside ReadBatch or WriteBatch.
  virtual Error Close() = 0;
};

}  // namespace nyx::platform
