#pragma once
// WGCfg: the WireGuard configuration of a network map. Every usable peer of the map becomes a
// Peer with the prefixes this node routes to it; default routes only for the selected exit
// node, subnet routes only when the map's user accepts them (AllowSubnetRoutes). Peers that
// cannot be reached (no disco key and no home relay region, unless WireGuard-only) and expired
// peers are left out. What was left out is logged in "[v1] " lines.

#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "wgengine/wgcfg/config.h"

namespace nyx::nmcfg {

// The self node attribute that asks for data-plane flow logs, and the one that extends them to
// traffic through this node as an exit node.
inline constexpr std::string_view kCapDataPlaneAuditLogs = "data-plane-audit-logs";
inline constexpr std::string_view kCapLogExitFlows = "log-exit-flows";

// `exit_node` is the selected exit node's stable ID (empty for none). The error is never set
// today; callers check it all the same.
Result<wgcfg::Config> WGCfg(const netmap::NetworkMap& nm, const Logf& logf,
                            netmap::WGConfigFlags flags, std::string_view exit_node,
                            const key::NodePrivate& private_key);

}  // namespace nyx::nmcfg
