/*
 * Implements every method by formatting a description of the operation from its arguments and
 * returning NotAvailable's error. Arguments that do not name the target are ignored, and no method
 * calls into the system. The proxy detector differs: it has no Result to fail, so it returns a
 * ProxyDetection with its Err field set.
 */
#include "platform/windows/not_available.h"

#include "base/fmt.h"

namespace nyx::platform::windows {

// The message text comes from the kind itself, so the text and the kind that callers test always
// agree.
Error NotAvailable(std::string_view op) {
  return Error::Of(kErrNotAvailable, Sprintf("%s: %s", op, kErrNotAvailable.text));
}

// The requested name is quoted with %q, so an empty or odd name still shows up plainly in the
// message.
Result<std::unique_ptr<TunDevice>> NotAvailableTunFactory::CreateTUN(const TunOptions& opts) {
  return NotAvailable(Sprintf("create tun %q", opts.name));
}

Result<std::vector<NetInterface>> NotAvailableNetConfig::Interfaces() { return NotAvailable("interfaces"); }
Result<std::vector<Prefix>> NotAvailableNetConfig::InterfaceAddrs(const NetInterface& ifc) {
  return NotAvailable(Sprintf("addresses of %s", ifc.Name));
}
Result<std::vector<Adapter>> NotAvailableNetConfig::Adapters() { return NotAvailable("adapters"); }
Result<std::vector<Route>> NotAvailableNetConfig::Routes(AddressFamily) { return NotAvailable("routes"); }
Result<int> NotAvailableNetConfig::BestInterface(const Addr& dst) {
  return NotAvailable(Sprintf("best interface to %v", dst));
}
Result<IpInterfaceRow> NotAvailableNetConfig::GetIpInterface(Luid, AddressFamily) {
  return NotAvailable("get ip interface");
}
Error NotAvailableNetConfig::SetIpInterface(const IpInterfaceRow&) { return NotAvailable("set ip interface"); }
Error NotAvailableNetConfig::AddAddress(Luid, const Prefix& p) { return NotAvailable(Sprintf("add address %v", p)); }
Error NotAvailableNetConfig::DeleteAddress(Luid, const Prefix& p) {
  return NotAvailable(Sprintf("delete address %v", p));
}
Error NotAvailableNetConfig::AddRoute(const Route& r) { return NotAvailable(Sprintf("add route %v", r.Destination)); }
Error NotAvailableNetConfig::DeleteRoute(const Route& r) {
  return NotAvailable(Sprintf("delete route %v", r.Destination));
}
// The callback is dropped unstored, so it is never invoked and nothing needs to be unregistered.
Result<std::unique_ptr<ChangeRegistration>> NotAvailableNetConfig::NotifyAddressChange(
    std::function<void(const AddressChange&)>) {
  return NotAvailable("address change notifications");
}
Result<std::unique_ptr<ChangeRegistration>> NotAvailableNetConfig::NotifyRouteChange(
    std::function<void(const RouteChange&)>) {
  return NotAvailable("route change notifications");
}

ProxyDetection NotAvailableProxyDetector::DetectAutoProxyURL() {
  // Every field except Err keeps its default value, so callers must check Err before reading the
  // rest.
  ProxyDetection d;
  d.Err = NotAvailable("proxy auto-detection");
  return d;
}

Result<std::unique_ptr<ControlListener>> NotAvailableControlSockets::Listen(const ControlSocketOptions& opts) {
  return NotAvailable(Sprintf("control socket %q", opts.name));
}
// The path is printed unquoted, unlike the listener's name.
Result<std::unique_ptr<ControlConn>> NotAvailableControlSockets::Dial(const std::string& path) {
  return NotAvailable(Sprintf("dial %s", path));
}

}  // namespace nyx::platform::windows
