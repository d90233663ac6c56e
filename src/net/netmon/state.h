#pragma once
// Snapshots of the machine's network interfaces, and the interface queries other packages use
// (usable local addresses, the default-route adapter, the MTUs of the physical adapters).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "platform/netconfig.h"
#include "platform/proxy.h"

namespace nyx::netmon {

// An address given instead of asking the system (unused here: the system is asked).
struct AltAddr {
  std::string Network;
  std::string Text;
  friend bool operator==(const AltAddr&, const AltAddr&) = default;
};

// One interface of a snapshot.
struct Interface {
  // The system's interface record (named Iface here: C++ forbids a member named like its
  // class in the places it is used).
  std::optional<platform::NetInterface> Iface;
  std::vector<AltAddr> AltAddrs;
  std::string Desc;  // set for the default-route interface only

  bool IsUp() const { return Iface && Iface->IsUp(); }
  bool IsLoopback() const { return Iface && Iface->IsLoopback(); }
};

bool InterfaceEqual(const Interface& a, const Interface& b);

// A snapshot of the machine's interfaces.
struct State {
  std::map<std::string, std::vector<Prefix>> InterfaceIPs;  // prefixes sorted by address
  std::map<std::string, netmon::Interface> Interface;
  bool HaveV6 = false;
  bool HaveV4 = false;
  bool IsExpensive = false;
  std::string DefaultRouteInterface;
  std::string HTTPProxy;
  std::string PAC;

  // Some interface prefix contains a.
  bool HasIP(const Addr& a) const;
  // "interfaces.State{defaultRoute=eth0 ifs={eth0:[10.0.0.2/24]} v4=true v6=false}".
  std::string String() const;
  // The snapshot as JSON (for diagnostics).
  std::string JSON() const;
};

// Both absent is equal, one absent is not; otherwise field by field.
bool StatesEqual(const State* a, const State* b);

// The mesh interface, for the state's address rules: its name equals cv_if_name (when set),
// equals "Corvane", or begins with "corvane".
bool IsCorvaneInterfaceName(std::string_view name, std::string_view cv_if_name = {});
// The mesh adapter, for the adapter queries: interface type 53 and a description containing
// "Corvane Tunnel" or "Wintun Userspace Tunnel".
bool IsMeshAdapter(const platform::Adapter& a);

// Usable addresses: IPv4 that is not loopback or link-local (link-local counts where the host
// environment is "az" or "lm"); IPv6 inside 2000::/3, or unique local outside the mesh's range.
bool IsUsableV4(const Addr& a, std::string_view host_env = {});
bool IsUsableV6(const Addr& a);

struct SnapshotOptions {
  std::string cv_if_name;          // the mesh interface to leave out; empty here
  std::string host_env;            // the host environment type ("az", "lm", ...)
  platform::ProxyDetector* proxy = nullptr;  // null: no PAC lookup
  Logf std_logf;                   // the process's standard log, for the PAC lines
};

// Takes a snapshot.
Result<State> GetState(platform::NetConfig& cfg, const SnapshotOptions& opts = {});

// The adapter of the family's default route: the lowest route metric plus interface metric
// among adapters that are up, not loopback and not the mesh adapter; ties go to the route
// first in table order. None when no such route exists.
Result<std::optional<platform::Adapter>> GetWindowsDefault(platform::NetConfig& cfg,
                                                           platform::AddressFamily family);
// LUID -> MTU of every adapter that is not a mesh adapter (down ones included).
Result<std::map<platform::Luid, uint32_t>> NonCorvaneMTUs(platform::NetConfig& cfg);

// The usable local addresses: regular ones and loopback ones, each sorted.
struct LocalAddrs {
  std::vector<Addr> Regular;
  std::vector<Addr> Loopback;
};
Result<LocalAddrs> LocalAddresses(platform::NetConfig& cfg);

// Walks the interfaces with their sorted prefixes; an error listing addresses stops the walk.
Error ForeachInterface(platform::NetConfig& cfg,
                       const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn);
Error ForeachInterfaceAddress(platform::NetConfig& cfg,
                              const std::function<void(const Interface&, const Prefix&)>& fn);

}  // namespace nyx::netmon
