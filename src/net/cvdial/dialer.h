#pragma once
// The engine's dialer. Its system dial leaves through the physical network (through a
// net/netns dialer), keeps a record of the connections it made, and closes those that a
// network change affects. It also carries settings other subsystems hand it: the TUN
// device's name, the network monitor, the event bus, the router's routes, the names of the
// network map and the exit node's DNS-over-HTTPS URL; and it holds the HTTP client for the peer
// API of other nodes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/prefix_table.h"
#include "net/cvdial/http_client.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "platform/sockets.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/bus.h"

namespace nyx::cvdial {

// The router's routes (1) and local routes (0). (A table of bool would be a std::vector<bool>
// inside, whose elements cannot be referenced.)
using RouteTable = PrefixTable<uint8_t>;

class Dialer {
 public:
  // logf may be absent (then nothing is logged).
  explicit Dialer(Logf logf = Logf());
  // Closes the dialer.
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  void SetTUNName(std::string name);
  std::string TUNName() const;
  // Link changes arrive through a callback on this monitor (until SetBus). The monitor must
  // outlive the dialer's Close.
  void SetNetMon(netmon::Monitor* mon);
  netmon::Monitor* NetMon() const;
  // Link changes arrive through this bus from now on. A second, different bus is a
  // programming error.
  void SetBus(eventbus::Bus& bus);
  // The router's routes (true) and local routes (false) as a longest-prefix-match table.
  void SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& local_routes);
  std::shared_ptr<const RouteTable> Routes() const;
  // Learns the names of the map's nodes (each also without the map's suffix) and its extra DNS
  // records, with their addresses.
  void SetNetMap(const netmap::NetworkMap& nm);
  // The names the dialer knows (lower case, no trailing dot) and their addresses.
  std::map<std::string, Addr> DNSMap() const;
  void SetExitDNSDoH(std::string url);
  std::string ExitDNSDoH() const;
  // The sockets of the network stack to dial on (the machine's unless set).
  void SetSockets(std::shared_ptr<platform::Sockets> sockets);

  // A TCP connection over the physical network, closed again when a link change affects it.
  Result<std::unique_ptr<platform::Conn>> SystemDial(const Context& ctx, std::string_view network,
                                                     std::string_view address);
  // The peer API's dial: TCP to an IP address, following the routing table into the mesh.
  Result<std::unique_ptr<platform::Conn>> dialPeerAPI(const Context& ctx, std::string_view network,
                                                      std::string_view address);
  // The HTTP client for other nodes' peer API, made on first use: it dials with dialPeerAPI and
  // never uses a proxy. Close closes its idle connections.
  std::shared_ptr<HTTPClient> PeerAPIHTTPClient();
  // Stops watching link changes, closes every system connection and the peer-API client's idle
  // connections. Always succeeds.
  Error Close();

  // Number of system connections recorded (for tests).
  size_t ActiveSysConns() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace nyx::cvdial
