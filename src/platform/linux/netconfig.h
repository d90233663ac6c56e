#pragma once
// Network configuration through rtnetlink (libmnl): links, addresses and routes of the main
// table, with the link, address and route multicast groups for notifications.
//
// Linux has no adapter records of its own; they are built from the links: the LUID is the
// interface index, the description the interface's alias (or its name), the interface type
// 24 for loopback, 6 for Ethernet and 53 for TUN devices (so an adapter whose alias is
// "Corvane Tunnel" is recognised as the mesh adapter, as on Windows), interface metrics 0.

#include <memory>

#include "platform/linux/netns_fd.h"
#include "platform/netconfig.h"

namespace nyx::platform::linux {

class LinuxNetConfig : public NetConfig {
 public:
  // ns: the network namespace to work in; null: the process's own.
  explicit LinuxNetConfig(std::shared_ptr<const NetnsFd> ns = nullptr) : ns_(std::move(ns)) {}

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

 private:
  std::shared_ptr<const NetnsFd> ns_;
};

}  // namespace nyx::platform::linux
