#pragma once
// Socket binding to the physical network: a socket-control hook that, before a socket
// connects or binds, pins it to the interface of the default route (or, when binding by route
// is on, to the interface the system would use towards the destination, unless that is the
// mesh adapter), so the engine's own traffic never enters the mesh adapter even when an exit
// node's default route points into it.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "net/netmon/monitor.h"
#include "platform/sockets.h"

namespace nyx::netns {

// The backend's switch for binding by route (set from a node capability).
void SetBindToInterfaceByRoute(bool v);
// The switch, or the environment knob CV_BIND_TO_INTERFACE_BY_ROUTE.
bool ShouldBindToInterfaceByRoute();

// The hook, run before the socket connects or binds.
Error controlC(const Logf& logf, netmon::Monitor& netMon, std::string_view network, std::string_view address,
               platform::RawSocket& s);
// controlC as a platform hook.
platform::SocketControl Control(Logf logf, netmon::Monitor* netMon);

// The index in the option's byte form: network order for IPv4, host order for IPv6.
std::array<uint8_t, 4> UnicastIfValue4(uint32_t index);
std::array<uint8_t, 4> UnicastIfValue6(uint32_t index);

// Something that dials: the platform dialer with the hook, possibly through a SOCKS5 proxy.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<platform::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                              std::string_view address) = 0;
};

// A platform dialer's settings.
struct DialerConfig {
  std::shared_ptr<platform::Sockets> Sockets;  // null: the machine's
  Duration Timeout;    // 0: only the caller's context limits a dial
  Duration KeepAlive;  // 0: the system's default
};

// Attaches the hook to the dialer and applies the environment-proxy rule: with ALL_PROXY (or
// all_proxy) a socks5:// or socks5h:// URL, dials go through that proxy except to the entries
// of NO_PROXY (or no_proxy). netMon must be present.
std::shared_ptr<Dialer> FromDialer(Logf logf, netmon::Monitor* netMon, DialerConfig d);
// FromDialer of a dialer with the given keep-alive and no time limit of its own.
std::shared_ptr<Dialer> NewDialer(Logf logf, netmon::Monitor* netMon, DialerConfig d);

// A listen configuration with the hook.
class ListenConfig {
 public:
  ListenConfig(platform::SocketControl control, std::shared_ptr<platform::Sockets> sockets)
      : control_(std::move(control)), sockets_(std::move(sockets)) {}
  Result<std::unique_ptr<platform::PacketConn>> ListenPacket(std::string_view network, std::string_view address) const;
  Result<std::unique_ptr<platform::Listener>> Listen(std::string_view network, std::string_view address) const;

 private:
  platform::SocketControl control_;
  std::shared_ptr<platform::Sockets> sockets_;
};
ListenConfig Listener(Logf logf, netmon::Monitor* netMon, std::shared_ptr<platform::Sockets> sockets = nullptr);

}  // namespace nyx::netns
