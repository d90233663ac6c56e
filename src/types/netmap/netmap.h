#pragma once
// NetworkMap: the node's complete view of its mesh network at one moment, as the map session
// builds it from the stream of map responses and hands it to the backend.
//
// A map is filled in once by whoever builds it and is then shared read-only, as
// std::shared_ptr<const NetworkMap>; a later change produces a new map (or a list of node
// mutations, node_mutation.h), never an edit of a map already handed out. Its nodes are views
// on records that are never changed either.
//
// The peer lookups (PeerWithStableID, PeerByCorvaneIP) use tables built on their first use,
// once, safely from any number of threads. So: change no field of a map after it has been
// queried. A copy of a map starts with no tables and builds its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "corvcfg/dns_config.h"
#include "corvcfg/filter_match.h"
#include "corvcfg/filter_types.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/register.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::netmap {

// A read-only list shared between maps; an absent list reads as empty.
template <class T>
class ListView {
 public:
  ListView() = default;
  explicit ListView(std::vector<T> items)
      : p_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  explicit ListView(std::shared_ptr<const std::vector<T>> items) : p_(std::move(items)) {}

  bool Valid() const { return p_ != nullptr; }
  size_t size() const { return p_ == nullptr ? 0 : p_->size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return AsVector().at(i); }
  auto begin() const { return AsVector().begin(); }
  auto end() const { return AsVector().end(); }
  const std::vector<T>& AsVector() const {
    static const std::vector<T> kEmpty;
    return p_ == nullptr ? kEmpty : *p_;
  }
  const std::shared_ptr<const std::vector<T>>& shared() const { return p_; }

 private:
  std::shared_ptr<const std::vector<T>> p_;
};

// The head of the network-lock log.
using AUMHash = std::array<uint8_t, 32>;

// Virtual service name to the addresses this node serves it on (the "service-host" attribute).
using ServiceIPMappings = std::map<corvcfg::ServiceName, std::vector<Addr>>;
// Address to the virtual service this node serves on it.
using IPServiceMappings = std::map<Addr, corvcfg::ServiceName>;

// Node attributes the map reads.
inline constexpr std::string_view NodeAttrCorvnetDisplayName = "corvnet-display-name";
inline constexpr std::string_view NodeAttrServiceHost = "service-host";

// The DNS suffix of a node name: leading and trailing dots removed, then everything after the
// first dot, or the whole name when it has no dot. "host.example.corvnet." gives
// "example.corvnet".
std::string VizarAROSuffixOfNodeName(std::string_view name);

namespace detail {

// Lookup tables over a map's peers, built once on first use. Copying or assigning gives an
// empty set of tables: the copy indexes its own peers.
class PeerIndex {
 public:
  struct Tables;

  PeerIndex();
  PeerIndex(const PeerIndex&);
  PeerIndex& operator=(const PeerIndex&);
  ~PeerIndex();

  // The tables for `peers`, built on the first call. A later call with a peer list of another
  // size or storage (the map was changed after being queried) is a programming error.
  const Tables& Get(const std::vector<corvcfg::NodeView>& peers) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace detail

// Flags for turning a map into a WireGuard configuration (nmcfg::WGCfg).
enum WGConfigFlags : int {
  AllowSubnetRoutes = 2,  // keep peers' subnet routes (the accept-routes preference)
};

struct NetworkMap {
  // The node itself; absent before the first full map.
  corvcfg::NodeView SelfNode;
  // Every attribute of the self node: its legacy Capabilities and the keys of its CapMap.
  std::set<corvcfg::NodeCapability, std::less<>> AllCaps;
  key::NodePublic NodeKey;  // the node key this map was fetched with
  key::MachinePublic MachineKey;
  // All peers, in ascending NodeID order.
  std::vector<corvcfg::NodeView> Peers;
  corvcfg::DNSConfig DNS;
  // The filter compiled from PacketFilterRules (null when none was compiled).
  corvcfg::FilterMatches PacketFilter;
  // The filter rules as received (every named chunk, concatenated).
  ListView<corvcfg::FilterRule> PacketFilterRules;
  corvcfg::SSHPolicyView SSHPolicy;  // absent when none
  bool CollectServices = false;
  corvcfg::DERPMapView DERPMap;  // absent when none
  std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> DisplayMessages;
  bool TKAEnabled = false;
  AUMHash TKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  // Profiles of the self node's user and of every peer's user and sharer.
  std::map<corvcfg::UserID, corvcfg::UserProfileView> UserProfiles;

  // VizarAROSuffixOfNodeName of the self node's name ("" without a self node).
  std::string VizarAROSuffix() const;
  // The first argument of the self node's "corvnet-display-name" attribute as a JSON string;
  // empty when absent or not a string.
  std::string CorvnetDisplayName() const;
  // The single argument of the self node's "service-host" attribute; nullopt when the attribute
  // is absent, has another number of arguments, or does not decode.
  std::optional<ServiceIPMappings> GetVIPServiceIPMap() const;
  // GetVIPServiceIPMap inverted (an address named by two services keeps the later name).
  std::optional<IPServiceMappings> GetIPVIPServiceMap() const;
  bool HasCap(std::string_view cap) const { return AllCaps.find(cap) != AllCaps.end(); }
  // Unknown without a self node, else authorized or unauthorized.
  corvcfg::MachineStatus GetMachineStatus() const;

  // Fields of the self node; empty values without one.
  corvcfg::UserID User() const;
  std::string SelfName() const;
  Time SelfKeyExpiry() const;
  std::span<const Prefix> GetAddresses() const;
  // The self node, or an invalid view.
  corvcfg::NodeView SelfNodeOrZero() const { return SelfNode; }
  const std::string& DomainName() const { return Domain; }

  // The first peer with this stable ID, or an invalid view.
  corvcfg::NodeView PeerWithStableID(std::string_view id) const;
  // The first peer one of whose mesh addresses is `ip`, or an invalid view.
  corvcfg::NodeView PeerByCorvaneIP(const Addr& ip) const;
  // Whether any peer is the primary router of some subnet.
  bool AnyPeersAdvertiseRoutes() const;

  // Diagnostic text: the header line "netmap: self: <key> auth=<status> u=<login> <addresses>",
  // then one line per peer. String is Concise.
  std::string String() const { return Concise(); }
  std::string Concise() const;
  // The header line alone.
  std::string VeryConcise() const;
  // The lines that differ from the earlier map `prev`: a changed header as "-old" and "+new",
  // then per peer (merged by NodeID) "-" for a removed peer, "+" for an added one and both for
  // one whose line changed. Empty when nothing shown changed.
  std::string ConciseDiffFrom(const NetworkMap& prev) const;

 private:
  detail::PeerIndex index_;
};

}  // namespace nyx::netmap
