#pragma once
// Network configuration of the machine: interfaces with their addresses and flags, adapters
// (the system's richer per-interface records), route tables, the best interface towards an
// address, and notifications of address and route changes. The router's writes (addresses,
// routes, IP interface rows) go through the same interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace nyx::platform {

// An adapter's locally unique identifier (on Linux: the interface index).
using Luid = uint64_t;

enum class AddressFamily { kIPv4, kIPv6 };

// Interface flags, as the system's interface list reports them.
inline constexpr uint32_t kFlagUp = 1 << 0;
inline constexpr uint32_t kFlagBroadcast = 1 << 1;
inline constexpr uint32_t kFlagLoopback = 1 << 2;
inline constexpr uint32_t kFlagPointToPoint = 1 << 3;
inline constexpr uint32_t kFlagMulticast = 1 << 4;
inline constexpr uint32_t kFlagRunning = 1 << 5;

// One interface of the system's interface list.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;

  bool IsUp() const { return (Flags & kFlagUp) != 0; }
  bool IsLoopback() const { return (Flags & kFlagLoopback) != 0; }
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// Interface types (IANA ifType), as adapters report them.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;

enum class IfOperStatus : uint32_t { kUp = 1, kDown = 2, kTesting = 3, kUnknown = 4, kDormant = 5,
                                   kNotPresent = 6, kLowerLayerDown = 7 };

struct UnicastAddress {
  Addr Address;
  int OnLinkPrefixLength = 0;
  friend bool operator==(const UnicastAddress&, const UnicastAddress&) = default;
};

// One adapter with its per-family settings.
struct Adapter {
  Luid LUID = 0;
  int IfIndex = 0;
  std::string FriendlyName;
  std::string Description;
  uint32_t IfType = kIfTypeOther;
  IfOperStatus OperStatus = IfOperStatus::kDown;
  bool IPv4Enabled = false;
  bool IPv6Enabled = false;
  uint32_t IPv4Metric = 0;
  uint32_t IPv6Metric = 0;
  uint32_t MTU = 0;  // the adapter's own MTU
  std::vector<UnicastAddress> UnicastAddresses;

  bool FamilyEnabled(AddressFamily f) const { return f == AddressFamily::kIPv4 ? IPv4Enabled : IPv6Enabled; }
  uint32_t Metric(AddressFamily f) const { return f == AddressFamily::kIPv4 ? IPv4Metric : IPv6Metric; }
};

// One row of a family's route table.
struct Route {
  Prefix Destination;
  Addr NextHop;  // invalid when the route is on-link
  uint32_t Metric = 0;
  Luid InterfaceLUID = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

// An adapter's per-family IP settings.
struct IpInterfaceRow {
  Luid InterfaceLUID = 0;
  AddressFamily Family = AddressFamily::kIPv4;
  uint32_t Metric = 0;
  bool UseAutomaticMetric = true;
  uint32_t NlMtu = 0;
  bool RouterDiscovery = false;
  uint32_t DadTransmits = 0;
  friend bool operator==(const IpInterfaceRow&, const IpInterfaceRow&) = default;
};

enum class ChangeKind { kAdded, kDeleted, kChanged };

// An address came or went. On systems that report link changes too, a link change arrives
// as an address change without an address.
struct AddressChange {
  ChangeKind Kind = ChangeKind::kChanged;
  Addr Address;  // invalid for a link change
  Luid InterfaceLUID = 0;
};

// A route came or went. Destination is invalid when the system lost notifications (its
// buffer overflowed): then anything may have changed.
struct RouteChange {
  ChangeKind Kind = ChangeKind::kChanged;
  Prefix Destination;
  Luid InterfaceLUID = 0;
};

// A registered notification; destroying it unregisters too (ignoring the error).
class ChangeRegistration {
 public:
  virtual ~ChangeRegistration() = default;
  // Stops the notifications; once it returns no callback runs or is running.
  virtual Error Unregister() = 0;
};

// The machine's (or one network namespace's) network configuration.
class NetConfig {
 public:
  virtual ~NetConfig() = default;

  // The interface list.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The addresses of one interface, each with its prefix length (a bare address as a
  // single-address prefix).
  virtual Result<std::vector<Prefix>> InterfaceAddrs(const NetInterface& ifc) = 0;
  // Every adapter, of every family, including those that are down.
  virtual Result<std::vector<Adapter>> Adapters() = 0;
  // The family's route table, in table order.
  virtual Result<std::vector<Route>> Routes(AddressFamily family) = 0;
  // The index of the interface the system would send to dst through.
  virtual Result<int> BestInterface(const Addr& dst) = 0;

  // The router's operations.
  virtual Result<IpInterfaceRow> GetIpInterface(Luid luid, AddressFamily family) = 0;
  virtual Error SetIpInterface(const IpInterfaceRow& row) = 0;
  virtual Error AddAddress(Luid luid, const Prefix& p) = 0;
  virtual Error DeleteAddress(Luid luid, const Prefix& p) = 0;
  virtual Error AddRoute(const Route& r) = 0;
  virtual Error DeleteRoute(const Route& r) = 0;

  // Notifications. The callbacks run on a thread of the implementation's and must return
  // quickly; they must not unregister their own registration.
  virtual Result<std::unique_ptr<ChangeRegistration>> NotifyAddressChange(
      std::function<void(const AddressChange&)> cb) = 0;
  virtual Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange(
      std::function<void(const RouteChange&)> cb) = 0;
};

}  // namespace nyx::platform
