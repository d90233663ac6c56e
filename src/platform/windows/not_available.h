#pragma once
// The members whose Windows side comes later (the TUN adapter, the IP Helper network
// configuration, the control socket, the proxy detection): every call fails with an error of
// kind kErrNotAvailable that names the operation, "<op>: not available on this platform".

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
