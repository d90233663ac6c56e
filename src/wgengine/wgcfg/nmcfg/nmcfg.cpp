#include "wgengine/wgcfg/nmcfg/nmcfg.h"

#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/hex.h"

namespace nyx::nmcfg {
namespace {

// The node's short name: the first label of its name, or of its host name without a name.
std::string ShortName(const corvcfg::Node& n) {
  std::string_view name = n.Name;
  if (name.empty() && n.Hostinfo.Valid()) name = n.Hostinfo->Hostname.view();
  return std::string(name.substr(0, name.find('.')));
}

// Up to five "name (stable ID)" entries, then "... +N" for the rest.
std::string NodeList(const std::vector<const corvcfg::Node*>& nodes) {
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < nodes.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += Sprintf("%s (%s)", ShortName(*nodes[i]), nodes[i]->StableID);
  }
  if (nodes.size() > kShown) out += Sprintf("... +%d", nodes.size() - kShown);
  return out;
}

// Subnet routes are what a node advertises beyond itself: anything but a default route or one
// of its own addresses as a single-address prefix.
bool IsSubnetRoute(const corvcfg::Node& n, const Prefix& p) {
  if (!p.IsValid()) return true;
  if (p.Bits() == 0) return false;
  if (!p.IsSingleIP()) return true;
  if (n.Addresses) {
    for (const Prefix& a : *n.Addresses) {
      if (a.IsSingleIP() && a.Addr() == p.Addr()) return false;
    }
  }
  return true;
}

std::optional<wgcfg::PrivateLogID> ParseLogID(std::string_view text, std::string& err) {
  wgcfg::PrivateLogID id{};
  if (text.size() != 2 * id.size()) {
    err = Sprintf("want %d hexadecimal digits, got %d bytes", 2 * id.size(), text.size());
    return std::nullopt;
  }
  Result<size_t> n = hex::Decode(id, text);
  if (!n.ok()) {
    err = n.error().Text();
    return std::nullopt;
  }
  return id;
}

void SetNetworkLogging(const netmap::NetworkMap& nm, const Logf& logf, wgcfg::Config& cfg) {
  if (!nm.SelfNode.Valid() || !nm.SelfNode.HasCap(kCapDataPlaneAuditLogs)) return;
  const std::string& node_id = nm.SelfNode->DataPlaneAuditLogID;
  if (node_id.empty() || nm.DomainAuditLogID.empty()) return;
  std::string err;
  std::optional<wgcfg::PrivateLogID> node = ParseLogID(node_id, err);
  if (!node) {
    logf("[v1] wgcfg: unable to parse node audit log ID: %v", err);
    return;
  }
  std::optional<wgcfg::PrivateLogID> domain = ParseLogID(nm.DomainAuditLogID, err);
  if (!domain) {
    logf("[v1] wgcfg: unable to parse domain audit log ID: %v", err);
    return;
  }
  cfg.NetworkLogging.NodeID = *node;
  cfg.NetworkLogging.DomainID = *domain;
  cfg.NetworkLogging.LogExitFlowEnabled = nm.SelfNode.HasCap(kCapLogExitFlows);
}

}  // namespace

Result<wgcfg::Config> WGCfg(const netmap::NetworkMap& nm, const Logf& logf,
                            netmap::WGConfigFlags flags, std::string_view exit_node,
                            const key::NodePrivate& private_key) {
  wgcfg::Config cfg;
  cfg.PrivateKey = private_key;
  const std::span<const Prefix> self_addrs = nm.GetAddresses();
  cfg.Addresses.assign(self_addrs.begin(), self_addrs.end());
  SetNetworkLogging(nm, logf, cfg);

  const bool allow_subnets = (flags & netmap::AllowSubnetRoutes) != 0;
  std::vector<const corvcfg::Node*> skipped_exit_nodes;
  std::vector<const corvcfg::Node*> skipped_subnet_routers;
  std::vector<const corvcfg::Node*> skipped_expired;

  for (const corvcfg::NodeView& view : nm.Peers) {
    if (!view.Valid()) continue;
    const corvcfg::Node& n = *view;
    if (n.DiscoKey.IsZero() && n.HomeDERP == 0 && !n.IsWireGuardOnly) {
      logf("[v1] wgcfg: skipped peer %s, doesn't offer DERP or disco", n.Key.ShortString());
      continue;
    }
    if (n.Expired) {
      skipped_expired.push_back(&n);
      continue;
    }
    wgcfg::Peer& p = cfg.Peers.emplace_back();
    p.PublicKey = n.Key;
    p.DiscoKey = n.DiscoKey;
    p.V4MasqAddr = n.SelfNodeV4MasqAddrForThisPeer;
    p.V6MasqAddr = n.SelfNodeV6MasqAddrForThisPeer;
    p.IsJailed = n.IsJailed;

    // A node without an AllowedIPs list is allowed its addresses.
    const std::optional<std::vector<Prefix>>& allowed = n.AllowedIPs ? n.AllowedIPs : n.Addresses;
    if (!allowed) continue;
    // With no exit node selected, no node is it, not even one without a stable ID.
    const bool selected_exit = !exit_node.empty() && n.StableID == exit_node;
    bool counted_as_exit = false;
    for (const Prefix& prefix : *allowed) {
      if (prefix.IsValid() && prefix.Bits() == 0 && !selected_exit) {
        if (!counted_as_exit) skipped_exit_nodes.push_back(&n);
        counted_as_exit = true;
        continue;
      }
      if (allow_subnets || !IsSubnetRoute(n, prefix)) {
        // An invalid prefix (the server may send an empty one) routes nothing, and the device
        // would refuse the whole configuration text over it.
        if (prefix.IsValid()) p.AllowedIPs.push_back(prefix);
      } else {
        skipped_subnet_routers.push_back(&n);
      }
    }
  }

  const auto log_list = [&](std::string_view what, const std::vector<const corvcfg::Node*>& l) {
    if (!l.empty()) logf("[v1] wgcfg: %s from %d nodes: %s", what, l.size(), NodeList(l));
  };
  log_list("skipped unselected exit nodes", skipped_exit_nodes);
  log_list("did not accept subnet routes", skipped_subnet_routers);
  log_list("skipped expired peers", skipped_expired);
  return cfg;
}

}  // namespace nyx::nmcfg
