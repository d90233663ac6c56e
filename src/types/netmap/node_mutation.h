#pragma once
// Node mutations: small per-peer changes that the map session hands over instead of a whole new
// network map when a map response carries nothing else.
//
//   if (auto muts = netmap::MutationsFromMapResponse(resp, clock.WallNow())) {
//     for (const auto& m : *muts) { ... m->NodeIDBeingMutated() ... m->Apply(copyOfPeer) ... }
//   }
//
// A mutation is applied to a copy of a peer's record, which then replaces the peer's view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"

namespace nyx::netmap {

// One change to one peer.
class NodeMutation {
 public:
  virtual ~NodeMutation() = default;
  // The peer the change is for.
  virtual corvcfg::NodeID NodeIDBeingMutated() const = 0;
  // Makes the change on `n`.
  virtual void Apply(corvcfg::Node& n) const = 0;
  // Same kind and same values.
  virtual bool Equal(const NodeMutation& o) const = 0;
  // For logs: "nodeid:3 online=true" and the like.
  virtual std::string String() const = 0;

 protected:
  NodeMutation() = default;
  NodeMutation(const NodeMutation&) = default;
  NodeMutation& operator=(const NodeMutation&) = default;
};

using NodeMutationPtr = std::shared_ptr<const NodeMutation>;
using NodeMutations = std::vector<NodeMutationPtr>;

// A new home relay region: sets HomeDERP.
class NodeMutationDERPHome final : public NodeMutation {
 public:
  NodeMutationDERPHome(corvcfg::NodeID id, int32_t region) : NodeID(id), DERPRegion(region) {}
  corvcfg::NodeID NodeIDBeingMutated() const override { return NodeID; }
  void Apply(corvcfg::Node& n) const override;
  bool Equal(const NodeMutation& o) const override;
  std::string String() const override;

  corvcfg::NodeID NodeID;
  int32_t DERPRegion;
};

// New UDP endpoints: sets Endpoints to a copy of the list (which may be empty).
class NodeMutationEndpoints final : public NodeMutation {
 public:
  NodeMutationEndpoints(corvcfg::NodeID id, std::vector<AddrPort> eps)
      : NodeID(id), Endpoints(std::move(eps)) {}
  corvcfg::NodeID NodeIDBeingMutated() const override { return NodeID; }
  void Apply(corvcfg::Node& n) const override;
  bool Equal(const NodeMutation& o) const override;
  std::string String() const override;

  corvcfg::NodeID NodeID;
  std::vector<AddrPort> Endpoints;
};

// A new online state: sets Online.
class NodeMutationOnline final : public NodeMutation {
 public:
  NodeMutationOnline(corvcfg::NodeID id, bool online) : NodeID(id), Online(online) {}
  corvcfg::NodeID NodeIDBeingMutated() const override { return NodeID; }
  void Apply(corvcfg::Node& n) const override;
  bool Equal(const NodeMutation& o) const override;
  std::string String() const override;

  corvcfg::NodeID NodeID;
  bool Online;
};

// A new last-seen time: sets LastSeen.
class NodeMutationLastSeen final : public NodeMutation {
 public:
  NodeMutationLastSeen(corvcfg::NodeID id, Time seen) : NodeID(id), LastSeen(seen) {}
  corvcfg::NodeID NodeIDBeingMutated() const override { return NodeID; }
  void Apply(corvcfg::Node& n) const override;
  bool Equal(const NodeMutation& o) const override;
  std::string String() const override;

  corvcfg::NodeID NodeID;
  Time LastSeen;
};

// The mutations that express one field-level change of a peer, in the order of its fields:
// home region, endpoints, online state, last-seen time (fields that are absent or zero are
// skipped). nullopt when its NodeID is 0 or it changes anything else (capability version,
// attributes, keys, key signature, key expiry).
std::optional<NodeMutations> NodeMutationsFromPatch(const corvcfg::PeerChange& change);

// The mutations that express a map response (already reduced by the map session), sorted by
// NodeID with the order of each node's own mutations kept; nullopt when the response carries
// anything that mutations cannot express. `now` (the current time when zero) is the last-seen
// time of the peers that PeerSeenChange marks as just seen.
std::optional<NodeMutations> MutationsFromMapResponse(const corvcfg::MapResponse& resp, Time now);

}  // namespace nyx::netmap
