#pragma once
// Sockets of a Linux network stack (non-blocking descriptors waited on with poll, so every
// wait can be cut short by a Context or by Close).
//
// The unicast-interface options: Linux honours IP_UNICAST_IF and IPV6_UNICAST_IF for datagram
// sockets only (TCP's route lookup ignores them), so on stream sockets they bind the socket to
// the interface instead (SO_BINDTOIFINDEX); an option of the family the socket does not carry
// has no effect there.

#include <memory>

#include "platform/linux/netns_fd.h"
#include "platform/sockets.h"

namespace nyx::platform::linux {

class LinuxSockets : public Sockets {
 public:
  explicit LinuxSockets(std::shared_ptr<const NetnsFd> ns = nullptr) : ns_(std::move(ns)) {}

  Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                        std::string_view address, const DialOptions& opts) override;
  Result<std::unique_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address,
                                              const ListenOptions& opts) override;
  Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address,
                                                const ListenOptions& opts) override;
  // LinuxUdpBatchConn in the stack's namespace.
  Result<std::unique_ptr<UdpBatchConn>> ListenUdpBatch(const UdpBatchOptions& opts) override;

 private:
  std::shared_ptr<const NetnsFd> ns_;
};

}  // namespace nyx::platform::linux
