#pragma once
// The members whose Windows side comes later (the TUN adapter, the IP Helper network
// configuration, the control socket, and until then the sockets and the proxy detection): every call fails with an error of kind kErrNotAvailable
// that names the operation, "<op>: not available on this platform".

#include "platform/platform.h"

namespace nyx::platform::windows {

Error NotAvailable(std::string_view op);

class NotAvailableTunFactory : public TunFactory {
 public:
  Result<std::unique_ptr<TunDevice>> CreateTUN(const TunOptions& opts) override;
};

class NotAvailableNetConfig : public NetConfig {
 public:
  Result<std::vector<NetInterface>> Interfaces() override;
  Result<std::vector<Prefix>> InterfaceAddrs(const NetInterface& ifc) override;
  Result<std::vector<Adapter>> Adapters() override;
  Result<std::vector<Route>> Routes(AddressFamily family) override;
  Result<int> BestInterface(const Addr& dst) override;
  Result<IpInterfaceRow> GetIpInterface(Luid luid, AddressFamily family) override;
  Error SetIpInterface(const IpInterfaceRow& row) override;
  Error AddAddress(Luid luid, const Prefix& p) override;
  Error DeleteAddress(Luid luid, const Prefix& p) override;
  Error AddRoute(const Route& r) override;
  Error DeleteRoute(const Route& r) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyAddressChange(
      std::function<void(const AddressChange&)> cb) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange(
      std::function<void(const RouteChange&)> cb) override;
};

class NotAvailableSockets : public Sockets {
 public:
  Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network, std::string_view address,
                                        const DialOptions& opts) override;
  Result<std::unique_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address,
                                              const ListenOptions& opts) override;
  Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address,
                                                const ListenOptions& opts) override;
  Result<std::unique_ptr<UdpBatchConn>> ListenUdpBatch(const UdpBatchOptions& opts) override;
};

// Reports a failed detection whose error is of kind kErrNotAvailable.
class NotAvailableProxyDetector : public ProxyDetector {
 public:
  ProxyDetection DetectAutoProxyURL() override;
};

class NotAvailableControlSockets : public ControlSockets {
 public:
  Result<std::unique_ptr<ControlListener>> Listen(const ControlSocketOptions& opts) override;
  Result<std::unique_ptr<ControlConn>> Dial(const std::string& path) override;
};

}  // namespace nyx::platform::windows
