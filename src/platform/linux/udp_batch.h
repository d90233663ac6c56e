#pragma once
// Batched UDP on Linux: recvmmsg and sendmmsg, with IP_PKTINFO and IPV6_PKTINFO for each
// datagram's local address. Receives block in the kernel (Close wakes them by shutting the
// socket down); sends do not block, and wait for room with poll.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/linux/closable_fd.h"
#include "platform/linux/netns_fd.h"
#include "platform/udp_batch.h"

namespace nyx::platform::linux {

// The most datagrams one system call moves; larger batches take several calls.
inline constexpr size_t kUdpMaxBatch = 64;

class LinuxUdpBatchConn final : public UdpBatchConn {
 public:
  // The socket is made in ns, or in the calling thread's network namespace when ns is null.
  static Result<std::unique_ptr<LinuxUdpBatchConn>> Listen(const UdpBatchOptions& opts,
                                                           const NetnsFd* ns = nullptr);
  ~LinuxUdpBatchConn() override;

  Result<size_t> ReadBatch(std::span<UdpMessage> msgs) override;
  Error WriteBatch(std::span<const UdpMessage> msgs) override;
  UdpFamily Family() const override { return family_; }
  uint16_t LocalPort() const override { return port_; }
  Error SetMark(uint32_t mark) override;
  Error Close() override;

 private:
  LinuxUdpBatchConn(std::unique_ptr<ClosableFd> fd, UdpFamily family, uint16_t port)
      : fd_(std::move(fd)), family_(family), port_(port) {}
  Error WriteChunk(std::span<const UdpMessage> msgs);

  std::unique_ptr<ClosableFd> fd_;
  std::atomic<bool> closing_{false};
  const UdpFamily family_;
  const uint16_t port_;
};

}  // namespace nyx::platform::linux
