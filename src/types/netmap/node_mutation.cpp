/*
 * Turns map responses that only patch per-peer fields into a list of NodeMutation objects, each
 * naming one node and one field, and gives each mutation kind its Apply, Equal and String.
 * NodeMutationsFromPatch converts a single PeerChange. MutationsFromMapResponse first rejects any
 * response that carries anything else, then collects patches, online changes and last-seen changes
 * and stable-sorts them by node. A nullopt result means the response cannot be expressed as
 * mutations.
 */
#include "types/netmap/node_mutation.h"

#include <algorithm>
#include <type_traits>

#include "base/clock.h"
#include "base/fmt.h"

namespace nyx::netmap {

using corvcfg::MapResponse;
using corvcfg::Node;
using corvcfg::PeerChange;

namespace {

// Equal uses this to compare only against a mutation of the same concrete type; any other type
// yields null, so Equal returns false.
template <class T>
const T* as(const NodeMutation& m) {
  return dynamic_cast<const T*>(&m);
}

}  // namespace

void NodeMutationDERPHome::Apply(Node& n) const { n.HomeDERP = DERPRegion; }
// Equal holds only for the same kind, the same node and the same value; the other kinds below
// follow the same rule.
bool NodeMutationDERPHome::Equal(const NodeMutation& o) const {
  const auto* p = as<NodeMutationDERPHome>(o);
  return p != nullptr && p->NodeID == NodeID && p->DERPRegion == DERPRegion;
}
std::string NodeMutationDERPHome::String() const {
  return Sprintf("%v derp=%d", NodeID, DERPRegion);
}

void NodeMutationEndpoints::Apply(Node& n) const { n.Endpoints = Endpoints; }
bool NodeMutationEndpoints::Equal(const NodeMutation& o) const {
  const auto* p = as<NodeMutationEndpoints>(o);
  return p != nullptr && p->NodeID == NodeID && p->Endpoints == Endpoints;
}
std::string NodeMutationEndpoints::String() const {
  return Sprintf("%v endpoints=%v", NodeID, Endpoints);
}

void NodeMutationOnline::Apply(Node& n) const { n.Online = Online; }
bool NodeMutationOnline::Equal(const NodeMutation& o) const {
  const auto* p = as<NodeMutationOnline>(o);
  return p != nullptr && p->NodeID == NodeID && p->Online == Online;
}
std::string NodeMutationOnline::String() const { return Sprintf("%v online=%v", NodeID, Online); }

void NodeMutationLastSeen::Apply(Node& n) const { n.LastSeen = LastSeen; }
bool NodeMutationLastSeen::Equal(const NodeMutation& o) const {
  const auto* p = as<NodeMutationLastSeen>(o);
  return p != nullptr && p->NodeID == NodeID && p->LastSeen == LastSeen;
}
// LastSeen is printed as RFC 3339 with nanoseconds.
std::string NodeMutationLastSeen::String() const {
  return Sprintf("%v lastseen=%s", NodeID, LastSeen.FormatRFC3339Nano());
}

// Returns nullopt for a zero NodeID or when the patch touches a capability, a key, a key
// signature, the disco key or the key expiry. Otherwise it yields one mutation per present field,
// in the fixed order DERP, endpoints, online, last seen; a patch with none of these gives an empty
// list, not nullopt.
std::optional<NodeMutations> NodeMutationsFromPatch(const PeerChange& pc) {
  if (corvcfg::IsZero(pc.NodeID)) return std::nullopt;
  // Fields that mutations cannot express.
  if (pc.Cap != 0 || pc.CapMap || pc.Key || pc.KeySignature || pc.DiscoKey || pc.KeyExpiry) {
    return std::nullopt;
  }
  NodeMutations out;
  // A region of 0 counts as not set, so a patch can never move a node's home region to 0.
  if (pc.DERPRegion != 0) {
    out.push_back(std::make_shared<NodeMutationDERPHome>(pc.NodeID, pc.DERPRegion));
  }
  if (pc.Endpoints) {
    out.push_back(std::make_shared<NodeMutationEndpoints>(pc.NodeID, *pc.Endpoints));
  }
  if (pc.Online) out.push_back(std::make_shared<NodeMutationOnline>(pc.NodeID, *pc.Online));
  if (pc.LastSeen) {
    out.push_back(std::make_shared<NodeMutationLastSeen>(pc.NodeID, *pc.LastSeen));
  }
  return out;
}

namespace {

// Whether a response carries a field. Optional values and records count when present. Lists and
// maps that the record holds without an optional wrapper count when they hold something: such a
// record cannot tell an empty list from an absent one.
template <class T>
bool carries(const std::optional<T>& v) {
  return v.has_value();
}
// This overload covers strings, vectors and maps, so an empty Domain string counts as absent.
template <class C>
  requires requires(const C& c) { c.empty(); }
bool carries(const C& c) {
  return !c.empty();
}

// Whether the response changes anything but per-peer fields that mutations express.
bool carriesMoreThanPeerChanges(const MapResponse& r) {
  return carries(r.Node) || carries(r.DERPMap) || carries(r.DNSConfig) || carries(r.Domain) ||
         carries(r.CollectServices) || carries(r.PacketFilter) || carries(r.PacketFilters) ||
         carries(r.UserProfiles) || carries(r.Health) || carries(r.DisplayMessages) ||
         carries(r.SSHPolicy) || carries(r.TKAInfo) || carries(r.DomainDataPlaneAuditLogID) ||
         carries(r.Debug) || carries(r.ControlDialPlan) || carries(r.ClientVersion) ||
         carries(r.Peers) || carries(r.PeersRemoved) || carries(r.PeersChanged) ||
         carries(r.DeprecatedDefaultAutoUpdate);
}

}  // namespace

std::optional<NodeMutations> MutationsFromMapResponse(const MapResponse& resp, Time now) {
  // A zero `now` is replaced by the wall clock; it is the time stamped on every peer reported as
  // seen.
  if (now.IsZero()) now = RealClock().WallNow();
  if (carriesMoreThanPeerChanges(resp)) return std::nullopt;

  NodeMutations out;
  // One inexpressible patch fails the whole response, so a partial list is never returned.
  for (const PeerChange& pc : resp.PeersChangedPatch) {
    std::optional<NodeMutations> muts = NodeMutationsFromPatch(pc);
    if (!muts) return std::nullopt;
    for (NodeMutationPtr& m : *muts) out.push_back(std::move(m));
  }
  for (const auto& [id, online] : resp.OnlineChange) {
    out.push_back(std::make_shared<NodeMutationOnline>(id, online));
  }
  for (const auto& [id, seen] : resp.PeerSeenChange) {
    // A false entry adds nothing.
    if (seen) out.push_back(std::make_shared<NodeMutationLastSeen>(id, now));
  }
  // The stable sort keeps each node's mutations in the order patch, online, last seen. An online
  // change for node 2 listed after a patch for node 5 still ends up first.
  std::stable_sort(out.begin(), out.end(), [](const NodeMutationPtr& a, const NodeMutationPtr& b) {
    return a->NodeIDBeingMutated() < b->NodeIDBeingMutated();
  });
  return out;
}

}  // namespace nyx::netmap
