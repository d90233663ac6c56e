#pragma once
// The address texts the socket implementations take, parsed the same way on every system.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace nyx::platform {

// Which families a network allows: 4, 6 or both (0). network is proto ("tcp", "udp"), or proto
// with "4" or "6" appended; anything else fails ("unknown network tcp5").
Result<int> NetworkFamily(std::string_view network, std::string_view proto);

// Whether an address of a network allowing `family` (as NetworkFamily gives it) may be used.
bool FamilyAllows(int family, const Addr& a);

struct HostPort {
  std::string host;  // as written, without brackets; may be empty
  uint16_t port = 0;
};
// "host:port" or "[host]:port" with a decimal port of at most 65535.
Result<HostPort> ParseHostPort(std::string_view address);

// Where a listen binds: an IP literal of the network's family, or every address when the host is
// empty; `v6` tells the socket's family.
struct ListenAddress {
  AddrPort addr;
  bool v6 = false;
};
Result<ListenAddress> ParseListenAddress(std::string_view network, std::string_view proto,
                                         std::string_view address);

}  // namespace nyx::platform
