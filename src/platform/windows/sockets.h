#pragma once
// Sockets on Windows: Winsock TCP connections and listeners and UDP sockets, non-blocking and
// waited on with WSAPoll, so every wait can be cut short by a Context or by Close (as on
// Linux, a loopback socket of the closing socket's own becomes readable to wake the waits).
//
// The unicast-interface options are Winsock's own IP_UNICAST_IF and IPV6_UNICAST_IF. Batched UDP
// sockets move one datagram per system call (Windows has no call that moves several), with the
// local addresses through IP_PKTINFO and IPV6_PKTINFO; they have no firewall mark.

#include "platform/sockets.h"

namespace nyx::platform::windows {

class WindowsSockets : public Sockets {
 public:
  Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                        std::string_view address, const DialOptions& opts) override;
  Result<std::unique_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address,
                                              const ListenOptions& opts) override;
  Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address,
                                                const ListenOptions& opts) override;
  Result<std::unique_ptr<UdpBatchConn>> ListenUdpBatch(const UdpBatchOptions& opts) override;
};

}  // namespace nyx::platform::windows
