/*
 * Answers questions about the local node and its peers from a NetworkMap, and formats the map as
 * diagnostic text. Self-node queries read SelfNode and fall back to an empty or zero value when it
 * is not valid; capability values in its CapMap are decoded from JSON. Lookups by stable ID or
 * address go through a PeerIndex, which builds its hash tables once on the first query and stops
 * the process if Peers has since moved or changed size. Concise and ConciseDiffFrom print a header
 * line and one line per peer. The diff walks both peer lists in step by node ID and assumes each
 * list is sorted by ID.
 */
#include "types/netmap/netmap.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"

namespace nyx::netmap {

using corvcfg::Node;
using corvcfg::NodeView;

// Strips leading and trailing dots, then everything up to and including the first remaining dot.
// For example, "host.example.net." gives "example.net", a name with no inner dot such as "host"
// comes back whole, and "" stays "".
std::string VizarAROSuffixOfNodeName(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return std::string(name);
}

// ---- peer lookup tables

namespace detail {

struct PeerIndex::Tables {
  // Into the peers' records, which the map's views keep alive and never change.
  std::unordered_map<std::string_view, size_t> by_stable_id;
  // Holds every address of every peer, so one peer can appear under several keys; emplace never
  // overwrites, so the first peer listing an address wins.
  std::unordered_map<Addr, size_t> by_addr;
  // What the tables were built from, to catch a map changed after it was queried.
  const NodeView* peers_data = nullptr;
  // Together with peers_data, this records which buffer and length the tables index into.
  size_t peers_size = 0;
};

struct PeerIndex::State {
  // The first query builds the tables exactly once, even with concurrent callers; later calls only
  // read them.
  std::once_flag once;
  Tables tables;
};

PeerIndex::PeerIndex() : s_(std::make_unique<State>()) {}
// A copy starts with an empty index rather than sharing tables, because the tables hold positions
// into the source's Peers; the copy rebuilds its own on first query.
PeerIndex::PeerIndex(const PeerIndex&) : s_(std::make_unique<State>()) {}
PeerIndex& PeerIndex::operator=(const PeerIndex& o) {
  // Assignment likewise drops any built tables, so they are rebuilt from the assigned Peers on the
  // next query.
  if (this != &o) s_ = std::make_unique<State>();
  return *this;
}
PeerIndex::~PeerIndex() = default;

// Peers must not change between the first query and the last, because the first call fixes what
// the tables describe.
const PeerIndex::Tables& PeerIndex::Get(const std::vector<NodeView>& peers) const {
  std::call_once(s_->once, [&] {
    Tables& t = s_->tables;
    t.peers_data = peers.data();
    t.peers_size = peers.size();
    t.by_stable_id.reserve(peers.size());
    // Twice the peer count leaves room for about two addresses per peer.
    t.by_addr.reserve(peers.size() * 2);
    for (size_t i = 0; i < peers.size(); ++i) {
      // Invalid views are skipped, so no lookup ever returns one; their positions are absent from
      // both tables.
      if (!peers[i].Valid()) continue;
      const Node& n = *peers[i];
      t.by_stable_id.emplace(n.StableID, i);  // the first peer with an ID wins
      if (n.Addresses) {
        for (const Prefix& p : *n.Addresses) t.by_addr.emplace(p.Addr(), i);
      }
    }
  });
  const Tables& t = s_->tables;
  // Only the buffer address and length are compared; a mismatch is treated as a programming error
  // and stops the process.
  if (t.peers_data != peers.data() || t.peers_size != peers.size()) {
    Fatal("netmap: NetworkMap.Peers changed after the map was queried");
  }
  return t;
}

}  // namespace detail

// ---- queries

std::string NetworkMap::VizarAROSuffix() const {
  // Without a self node the name is "", which the suffix function returns as "".
  return VizarAROSuffixOfNodeName(SelfNode.Valid() ? std::string_view(SelfNode->Name) : "");
}

std::string NetworkMap::CorvnetDisplayName() const {
  if (!SelfNode.Valid()) return "";
  const auto it = SelfNode->CapMap.find(NodeAttrCorvnetDisplayName);
  // Only the first value listed for the capability is read; an absent or empty list gives "".
  if (it == SelfNode->CapMap.end() || it->second.empty()) return "";
  std::string name;
  // JsonDecode returns an Error that tests true on failure, so a value that does not decode as a
  // JSON string gives "" rather than an error.
  if (JsonDecode(it->second.front().str(), name)) return "";
  return name;
}

std::optional<ServiceIPMappings> NetworkMap::GetVIPServiceIPMap() const {
  if (!SelfNode.Valid()) return std::nullopt;
  const auto it = SelfNode->CapMap.find(NodeAttrServiceHost);
  // Exactly one value is required; none or several give nullopt.
  if (it == SelfNode->CapMap.end() || it->second.size() != 1) return std::nullopt;
  std::optional<ServiceIPMappings> m;  // JSON null leaves it absent
  if (JsonDecode(it->second.front().str(), m)) return std::nullopt;
  return m;
}

std::optional<IPServiceMappings> NetworkMap::GetIPVIPServiceMap() const {
  std::optional<ServiceIPMappings> services = GetVIPServiceIPMap();
  if (!services) return std::nullopt;
  IPServiceMappings out;
  for (const auto& [name, addrs] : *services) {
    // Inverts the mapping; an address listed under two services keeps whichever service is visited
    // last.
    for (const Addr& a : addrs) out[a] = name;
  }
  return out;
}

corvcfg::MachineStatus NetworkMap::GetMachineStatus() const {
  if (!SelfNode.Valid()) return corvcfg::MachineUnknown;
  // A valid self node is only ever authorized or unauthorized; MachineUnknown means there is no
  // self node.
  return SelfNode->MachineAuthorized ? corvcfg::MachineAuthorized : corvcfg::MachineUnauthorized;
}

corvcfg::UserID NetworkMap::User() const {
  return SelfNode.Valid() ? SelfNode->User : corvcfg::UserID{};
}

std::string NetworkMap::SelfName() const { return SelfNode.Valid() ? SelfNode->Name : ""; }

Time NetworkMap::SelfKeyExpiry() const { return SelfNode.Valid() ? SelfNode->KeyExpiry : Time{}; }

std::span<const Prefix> NetworkMap::GetAddresses() const {
  if (!SelfNode.Valid() || !SelfNode->Addresses) return {};
  return *SelfNode->Addresses;
}

NodeView NetworkMap::PeerWithStableID(std::string_view id) const {
  const auto& t = index_.Get(Peers);
  const auto it = t.by_stable_id.find(id);
  // An unknown ID gives an empty NodeView, not an error; PeerByCorvaneIP does the same for an
  // unknown address.
  return it == t.by_stable_id.end() ? NodeView{} : Peers[it->second];
}

NodeView NetworkMap::PeerByCorvaneIP(const Addr& ip) const {
  const auto& t = index_.Get(Peers);
  const auto it = t.by_addr.find(ip);
  return it == t.by_addr.end() ? NodeView{} : Peers[it->second];
}

bool NetworkMap::AnyPeersAdvertiseRoutes() const {
  for (const NodeView& p : Peers) {
    // Invalid views are skipped rather than counted as advertising.
    if (p.Valid() && !p->PrimaryRoutes.empty()) return true;
  }
  return false;
}

// ---- diagnostic text

namespace {

void appendHeader(std::string& out, const NetworkMap& nm) {
  out += Sprintf("netmap: self: %v auth=%v", nm.NodeKey.ShortString(), nm.GetMachineStatus());
  const corvcfg::UserID user = nm.User();
  std::string login;
  if (const auto it = nm.UserProfiles.find(user);
      it != nm.UserProfiles.end() && it->second.Valid()) {
    login = it->second->LoginName;
  }
  // Falls back from the profile's login name to the user ID, or to "?" when the user is zero.
  if (login.empty()) login = corvcfg::IsZero(user) ? "?" : corvcfg::String(user);
  out += Sprintf(" u=%s", login);
  const std::span<const Prefix> addrs = nm.GetAddresses();
  out += Sprintf(" %v", std::vector<Prefix>(addrs.begin(), addrs.end()));
  out += '\n';
}

std::string header(const NetworkMap& nm) {
  std::string s;
  appendHeader(s, nm);
  return s;
}

template <class List, class Each>
void appendJoined(std::string& out, const List& items, Each each) {
  // An empty list prints a single '-', so the fields of the line stay in place.
  if (items.empty()) {
    out += '-';
    return;
  }
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    each(item);
  }
}

// One line per peer: node key, disco key, home relay region, routed prefixes, endpoints.
//   " [AbCdE] d:0123456789abcdef D2 100.64.0.2/32 10.0.0.0/8 : 1.2.3.4:41641"
void appendPeer(std::string& out, const NodeView& pv) {
  if (!pv.Valid()) {
    out += " <invalid>\n";
    return;
  }
  const Node& p = *pv;
  out += ' ';
  // Zero keys print as '-', since ShortString gives "" for them and would leave an empty field.
  out += p.Key.IsZero() ? std::string("-") : p.Key.ShortString();
  out += ' ';
  out += p.DiscoKey.IsZero() ? std::string("-") : p.DiscoKey.ShortString();
  out += Sprintf(" D%d ", p.HomeDERP);
  // A static empty list stands in when AllowedIPs is absent, so absent and empty both print '-'.
  static const std::vector<Prefix> kNone;
  appendJoined(out, p.AllowedIPs ? *p.AllowedIPs : kNone,
               [&](const Prefix& pfx) { out += pfx.String(); });
  out += " : ";
  appendJoined(out, p.Endpoints, [&](const AddrPort& ep) { out += ep.String(); });
  out += '\n';
}

// Whether two peers print the same line.
bool peerLineEqual(const NodeView& a, const NodeView& b) {
  // Views of the same record print the same line, so no field is compared.
  if (a.shared() == b.shared()) return true;
  if (!a.Valid() || !b.Valid()) return false;
  // Compares exactly the fields appendPeer prints, so a change in any other field of a peer does
  // not show in the diff.
  return a->Key == b->Key && a->DiscoKey == b->DiscoKey && a->HomeDERP == b->HomeDERP &&
         a->AllowedIPs == b->AllowedIPs && a->Endpoints == b->Endpoints;
}

// An invalid view takes the zero ID for the merge below.
corvcfg::NodeID idOf(const NodeView& v) { return v.Valid() ? v->ID : corvcfg::NodeID{}; }

}  // namespace

std::string NetworkMap::VeryConcise() const { return header(*this); }

std::string NetworkMap::Concise() const {
  std::string out = header(*this);
  for (const NodeView& p : Peers) appendPeer(out, p);
  return out;
}

// Lines of prev are prefixed with '-' and lines of this map with '+'. An unchanged header and
// unchanged peers print nothing, so equal maps give "".
std::string NetworkMap::ConciseDiffFrom(const NetworkMap& prev) const {
  std::string out;
  const std::string was = header(prev);
  const std::string now = header(*this);
  if (was != now) {
    out += '-';
    out += was;
    out += '+';
    out += now;
  }
  const std::vector<NodeView>& a = prev.Peers;
  const std::vector<NodeView>& b = Peers;
  size_t i = 0;
  size_t j = 0;
  // This is a merge of two lists ordered by node ID: equal IDs are the same peer, and the lower ID
  // exists on one side only. For example, prev IDs 1,3 against new IDs 1,2 print 2 as added, then
  // 3 as removed from the tail loop.
  while (i < a.size() && j < b.size()) {
    const corvcfg::NodeID ida = idOf(a[i]);
    const corvcfg::NodeID idb = idOf(b[j]);
    if (ida == idb) {
      if (!peerLineEqual(a[i], b[j])) {
        out += '-';
        appendPeer(out, a[i]);
        out += '+';
        appendPeer(out, b[j]);
      }
      ++i;
      ++j;
    } else if (ida < idb) {  // gone from the new map
      out += '-';
      appendPeer(out, a[i++]);
    } else {  // new in this map
      out += '+';
      appendPeer(out, b[j++]);
    }
  }
  // Whatever remains after one list ends exists only on that side.
  for (; i < a.size(); ++i) {
    out += '-';
    appendPeer(out, a[i]);
  }
  for (; j < b.size(); ++j) {
    out += '+';
    appendPeer(out, b[j]);
  }
  return out;
}

}  // namespace nyx::netmap
