/*
 * Implements the relay map helpers that need more than a field read. A port of 0 takes the
 * default, and a value out of range gives none rather than being truncated. An address field
 * becomes an address only when its text parses as the wanted family. Decoding a node list replaces
 * the whole list and skips null elements, and region lookup and pruning treat a null region value
 * as no region.
 */
#include "corvcfg/derp_map.h"

#include <string>
#include <vector>

namespace nyx::corvcfg {

namespace {

// For example 0 gives def, 8443 stays 8443, and 65536 or -1 give none.
std::optional<uint16_t> PortOrDefault(int port, uint16_t def) {
  if (port == 0) return def;
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The literal when it parses as an address of the wanted family.
Addr LiteralOfFamily(const std::string& text, bool want4) {
  if (text.empty() || text == DERPNode::kNoAddr) return Addr();
  Result<Addr> ip = ParseAddr(text);
  // An IPv4-mapped IPv6 literal is not Is4, so it counts only as IPv6.
  if (!ip.ok() || ip->Is4() != want4) return Addr();
  return *ip;
}

}  // namespace

std::optional<uint16_t> DERPNode::STUNPortOrDefault() const {
  return PortOrDefault(STUNPort, kDefaultSTUNPort);
}

std::optional<uint16_t> DERPNode::DERPPortOrDefault() const {
  return PortOrDefault(DERPPort, kDefaultDERPPort);
}

Addr DERPNode::IPv4Addr() const { return LiteralOfFamily(IPv4, true); }
Addr DERPNode::IPv6Addr() const { return LiteralOfFamily(IPv6, false); }

void DERPNodeList::DecodeJSON(JsonReader& r) {
  const JsonKind k = r.Peek();
  if (k == JsonKind::kInvalid) return;
  if (k == JsonKind::kNull) {
    r.ReadNull();
    clear();
    return;
  }
  // Any other kind is reported as a mismatch under the type name shown, and the list is left
  // unchanged.
  if (k != JsonKind::kArray) {
    r.Mismatch(+[] { return std::string("[]*corvcfg.DERPNode"); });
    return;
  }
  // Clearing first makes the decode replace, not extend, a list already held.
  clear();
  r.BeginArray();
  JsonReader::Seq seq;
  while (r.NextElement(seq)) {
    // A null element adds no node, so [null] decodes to a present, empty list.
    if (r.Peek() == JsonKind::kNull) {
      r.ReadNull();
      continue;
    }
    JsonReadValue(r, emplace_back());
  }
}

Error DERPNodeList::MarshalJSON(JsonWriter& w) const {
  JsonWriteValue(w, static_cast<const std::vector<DERPNode>&>(*this));
  return {};
}

std::vector<int> DERPMap::RegionIDs() const {
  std::vector<int> ids;
  if (!Regions) return ids;
  ids.reserve(Regions->size());
  for (const auto& [id, region] : *Regions) ids.push_back(id);  // std::map is ordered
  return ids;
}

const DERPRegion* DERPMap::Region(int id) const {
  if (!Regions) return nullptr;
  auto it = Regions->find(id);
  // A key whose value is null is found but still gives null.
  if (it == Regions->end() || !it->second) return nullptr;
  return &*it->second;
}

void DERPMap::RemoveNullRegions() {
  if (!Regions) return;
  std::erase_if(*Regions, [](const auto& entry) { return !entry.second.has_value(); });
}

}  // namespace nyx::corvcfg
