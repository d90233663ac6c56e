#pragma once
// The plain UDP bind: one IPv4 and one IPv6 socket on the same port, datagrams moved in
// batches, each peer's endpoint an address and port. Replies leave from the local address the
// peer's last datagram arrived at ("sticky" source), so a host with several addresses answers
// from the one it was reached on.
//
// BindStd::OnePacketPerCall() gives the variant that behaves like the product's peer transport
// towards the device: batch size 1, one datagram per system call, and it insists on the
// kBindHeadroom offset. Benchmarks compare the two.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/netip.h"
#include "platform/sockets.h"
#include "platform/udp_batch.h"
#include "wireguard/conn.h"

namespace nyx::wireguard {

// A peer's address and port, with the local address and interface that datagrams from it
// arrived at (unset for endpoints from the configuration).
class StdEndpoint final : public Endpoint {
 public:
  explicit StdEndpoint(AddrPort dst, Addr src = {}, uint32_t src_ifindex = 0)
      : dst_(dst), src_(src), src_ifindex_(src_ifindex), use_src_(src.IsValid()) {}

  std::string DstToString() const override { return dst_.String(); }
  // The address bytes (4 or 16) followed by the port, little-endian.
  std::vector<uint8_t> DstToBytes() const override;
  AddrPort DstAddrPort() const override { return dst_; }
  void ClearSrc() override { use_src_.store(false); }

  const AddrPort& dst() const { return dst_; }
  // The source to send from; invalid when the system should choose.
  Addr src() const { return use_src_.load() ? src_ : Addr(); }
  uint32_t src_ifindex() const { return src_ifindex_; }
  // Whether a datagram with this sender and local side would get an endpoint equal to this one
  // (one whose source was cleared is not reused).
  bool Matches(const platform::UdpMessage& m) const {
    return dst_ == m.addr && src_ == m.local && src_ifindex_ == m.ifindex &&
           (use_src_.load() || !src_.IsValid());
  }

 private:
  const AddrPort dst_;
  const Addr src_;
  const uint32_t src_ifindex_;
  std::atomic<bool> use_src_;
};

class BindStd final : public Bind {
 public:
  // Opens its sockets through `sockets` (the platform's). batch_size: datagrams per receive
  // call and per system call (at least 1).
  explicit BindStd(std::shared_ptr<platform::Sockets> sockets, size_t batch_size = kDefaultBatchSize);
  // Like the product's transport: batch size 1, one datagram per call, offset kBindHeadroom only.
  static std::unique_ptr<BindStd> OnePacketPerCall(std::shared_ptr<platform::Sockets> sockets);
  ~BindStd() override;

  static constexpr size_t kDefaultBatchSize = 64;

  // Opens the IPv4 and the IPv6 socket on one port (a free one for 0). A system without one
  // of the two families runs with the other. Fails when already open.
  Result<BindOpenResult> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t mark) override;
  Error Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep, size_t offset) override;
  // "1.2.3.4:51820" or "[2001:db8::1]:51820" (IPv4-mapped IPv6 is taken as IPv4).
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return batch_size_; }

 private:
  BindStd(std::shared_ptr<platform::Sockets> sockets, size_t batch_size, bool one_per_call);
  Result<BindOpenResult> OpenLocked(uint16_t port) NYX_REQUIRES(mu_);
  ReceiveFunc MakeReceiveFunc(std::shared_ptr<platform::UdpBatchConn> conn);
  Error SendOn(platform::UdpBatchConn& conn, std::span<const std::span<uint8_t>> bufs,
               const StdEndpoint& ep, const Addr& src, size_t offset);

  const std::shared_ptr<platform::Sockets> sockets_;
  const size_t batch_size_;
  const bool one_per_call_;
  // Held while the sockets are opened, never across reads, writes or closes of them.
  mutable Mutex mu_;
  std::shared_ptr<platform::UdpBatchConn> v4_ NYX_GUARDED_BY(mu_);
  std::shared_ptr<platform::UdpBatchConn> v6_ NYX_GUARDED_BY(mu_);
  bool open_ NYX_GUARDED_BY(mu_) = false;
  uint32_t mark_ NYX_GUARDED_BY(mu_) = 0;
  // Every socket this bind has opened, kept to the end: Send reads the open ones without mu_
  // through the two pointers, so a Send racing with Close finds its socket closed, not freed.
  std::vector<std::shared_ptr<platform::UdpBatchConn>> opened_ NYX_GUARDED_BY(mu_);
  std::atomic<platform::UdpBatchConn*> send_v4_{nullptr}, send_v6_{nullptr};
  std::atomic<bool> send_open_{false};
};

}  // namespace nyx::wireguard
