#pragma once
// Node: one node of the mesh network (the self node or a peer), and NodeView, the read-only
// handle the engine holds nodes from the server by.
//
// Copying a Node is a deep copy (Clone returns one; its Hostinfo view shares the immutable
// record); == (Equal) compares every serialised field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/netip.h"
#include "base/time.h"
#include "corvcfg/dns_config.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/view.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::corvcfg {

struct Node {
  NodeID ID{};
  StableNodeID StableID;
  std::string Name;  // fully qualified DNS name in the mesh network
  UserID User{};
  UserID Sharer{};  // who shared this node into the network
  key::NodePublic Key;
  Time KeyExpiry;  // zero: never
  MarshaledSignature KeySignature;
  key::MachinePublic Machine;
  key::DiscoPublic DiscoKey;
  std::optional<std::vector<Prefix>> Addresses;   // written as null when absent
  std::optional<std::vector<Prefix>> AllowedIPs;  // absent: normalised to Addresses
  std::vector<AddrPort> Endpoints;
  std::string LegacyDERPString;  // JSON key "DERP": "127.3.3.40:" and the region number
  int32_t HomeDERP = 0;
  HostinfoView Hostinfo;
  Time Created;
  CapabilityVersion Cap = 0;
  std::vector<std::string> Tags;
  std::vector<Prefix> PrimaryRoutes;
  std::optional<Time> LastSeen;
  std::optional<bool> Online;  // absent: unknown
  bool MachineAuthorized = false;
  std::vector<NodeCapability> Capabilities;  // legacy attribute list
  NodeCapMap CapMap;
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName;
  std::string computedHostIfDifferent;  // not serialised
  std::string ComputedNameWithHost;
  std::string DataPlaneAuditLogID;
  bool Expired = false;
  std::optional<Addr> SelfNodeV4MasqAddrForThisPeer;
  std::optional<Addr> SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  std::vector<Resolver> ExitNodeDNSResolvers;

  Node Clone() const { return *this; }
  bool Equal(const Node& o) const;

  // Sets ComputedName, the host name when it differs, and ComputedNameWithHost from Name, the
  // network's DNS suffix and the Hostinfo's host name.
  void InitDisplayNames(std::string_view networkSuffix);
  // Whether the attribute is a key of CapMap (the legacy Capabilities list is not consulted).
  bool HasCap(std::string_view cap) const { return CapMap.find(cap) != CapMap.end(); }
  // ComputedNameWithHost for the node's owner, else ComputedName.
  const std::string& DisplayName(bool forOwner) const {
    return forOwner ? ComputedNameWithHost : ComputedName;
  }
  bool IsTagged() const { return !Tags.empty(); }
  UserID SharerOrUser() const { return Sharer != UserID{} ? Sharer : User; }
};
NYX_JSON_FIELDS(Node, (ID), (StableID), (Name), (User), (Sharer, omitzero), (Key),
                (KeyExpiry, omitzero), (KeySignature, omitempty), (Machine, omitzero),
                (DiscoKey, omitzero), (Addresses), (AllowedIPs, omitzero),
                (Endpoints, omitempty), (LegacyDERPString, "DERP", omitzero),
                (HomeDERP, omitzero), (Hostinfo, omitzero), (Created, omitzero),
                (Cap, omitzero), (Tags, omitempty), (PrimaryRoutes, omitempty),
                (LastSeen, omitempty), (Online, omitempty), (MachineAuthorized, omitempty),
                (Capabilities, omitempty), (CapMap, omitempty),
                (UnsignedPeerAPIOnly, omitzero), (ComputedName, omitzero),
                (ComputedNameWithHost, omitzero), (DataPlaneAuditLogID, omitzero),
                (Expired, omitzero), (SelfNodeV4MasqAddrForThisPeer, omitzero),
                (SelfNodeV6MasqAddrForThisPeer, omitzero), (IsWireGuardOnly, omitzero),
                (IsJailed, omitzero), (ExitNodeDNSResolvers, omitempty));
inline bool operator==(const Node& a, const Node& b) { return JsonFieldsEqual(a, b); }
inline bool Node::Equal(const Node& o) const { return *this == o; }

// A read-only handle on a Node from the server.
class NodeView : public View<Node> {
 public:
  using View<Node>::View;
  bool HasCap(std::string_view cap) const { return get().HasCap(cap); }
  bool Equal(const NodeView& o) const { return *this == o; }
};

// A host name as one DNS label: leading and trailing characters that are not letters or digits
// dropped, letters lowered, '.', ' ' and '_' turned into '-', other characters dropped, at most
// 63 bytes; a trailing ".local" or ".localdomain" is removed first.
std::string SanitizeHostname(std::string_view hostname);
// The name without the DNS suffix when it ends in it (as whole labels), and without trailing
// dots.
std::string TrimDNSSuffix(std::string_view name, std::string_view suffix);

}  // namespace nyx::corvcfg
