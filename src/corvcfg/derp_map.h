#pragma once
// The relay map: the DERP regions and their servers that the coordination server sends in a
// MapResponse, used by the relay client and the network check.
//
// Copying a record is a deep copy (Clone returns one); == compares every field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/netip.h"

namespace nyx::corvcfg {

// Tuning of the home-region choice.
struct DERPHomeParams {
  // Per-region factor: when positive, the network check multiplies the region's measured
  // latencies by it before choosing the home region.
  std::map<int, double> RegionScore;

  friend bool operator==(const DERPHomeParams&, const DERPHomeParams&) = default;
};
NYX_JSON_FIELDS(DERPHomeParams, (RegionScore, omitempty));

// One relay server.
struct DERPNode {
  static constexpr uint16_t kDefaultSTUNPort = 3478;
  static constexpr uint16_t kDefaultDERPPort = 443;
  // The IPv4 or IPv6 value that disables that address family for the server.
  static constexpr std::string_view kNoAddr = "none";

  std::string Name;      // unique name of the server
  int RegionID = 0;      // region it belongs to
  std::string HostName;  // DNS name
  std::string CertName;  // certificate name, when it differs from HostName (or "sha256-raw:...")
  // Address to use instead of resolving HostName; "none" disables the family. Kept as text:
  // the server may send anything here and the consumers decide (see the helpers below).
  std::string IPv4;
  std::string IPv6;
  int STUNPort = 0;  // 0 means 3478; outside 0..65535 means no STUN service
  bool STUNOnly = false;
  int DERPPort = 0;  // 0 means 443
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;

  // The STUN port: 3478 for 0, none when STUNPort is outside 0..65535.
  std::optional<uint16_t> STUNPortOrDefault() const;
  // The relay's TCP port: 443 for 0, none when DERPPort is outside 0..65535 (never truncated).
  std::optional<uint16_t> DERPPortOrDefault() const;

  // True when IPv4 (IPv6) is "none".
  bool IPv4Disabled() const { return IPv4 == kNoAddr; }
  bool IPv6Disabled() const { return IPv6 == kNoAddr; }
  // The IPv4 (IPv6) literal when the field holds an address of that family; the invalid
  // address otherwise (empty, "none", garbage or the other family).
  Addr IPv4Addr() const;
  Addr IPv6Addr() const;
  // Whether the server may be reached over IPv4 (IPv6): the field is empty (resolve HostName)
  // or an address of that family. "none", the other family or garbage disable the family.
  bool MayHaveIPv4() const { return IPv4.empty() || IPv4Addr().IsValid(); }
  bool MayHaveIPv6() const { return IPv6.empty() || IPv6Addr().IsValid(); }

  friend bool operator==(const DERPNode&, const DERPNode&) = default;
};
NYX_JSON_FIELDS(DERPNode, (Name), (RegionID), (HostName), (CertName, omitempty),
                (IPv4, omitempty), (IPv6, omitempty), (STUNPort, omitempty),
                (STUNOnly, omitempty), (DERPPort, omitempty), (InsecureForTests, omitempty),
                (STUNTestIP, omitempty), (CanPort80, omitempty));

// A region's servers. A null element on the wire names no server and is dropped on arrival,
// so every element is a real node.
class DERPNodeList : public std::vector<DERPNode> {
 public:
  using std::vector<DERPNode>::vector;
  DERPNodeList() = default;
  DERPNodeList(std::vector<DERPNode> nodes) : std::vector<DERPNode>(std::move(nodes)) {}

  void DecodeJSON(JsonReader& r);
  Error MarshalJSON(JsonWriter& w) const;
};

// One relay region.
struct DERPRegion {
  int RegionID = 0;  // unique in the map; equals the map key
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  // Left out of the network check's incremental probe plan (unless home) and of its fallback
  // probing; does not enter the home choice itself.
  bool Avoid = false;
  bool NoMeasureNoHome = false;  // neither measured nor chosen as home
  // The region's servers. Absent (written as null) differs from an empty list ([]).
  std::optional<DERPNodeList> Nodes;

  friend bool operator==(const DERPRegion&, const DERPRegion&) = default;
};
NYX_JSON_FIELDS(DERPRegion, (RegionID), (RegionCode), (RegionName), (Latitude, omitempty),
                (Longitude, omitempty), (Avoid, omitempty), (NoMeasureNoHome, omitempty),
                (Nodes));

// The relay map.
struct DERPMap {
  using RegionMap = std::map<int, std::optional<DERPRegion>>;

  std::optional<DERPHomeParams> HomeParams;
  // Region number to region. Absent (null on the wire: "keep the previous regions") differs
  // from an empty map. A value may be null as received; the map session removes those on
  // arrival (RemoveNullRegions).
  std::optional<RegionMap> Regions;
  // The map replaces, rather than extends, any built-in regions.
  bool OmitDefaultRegions = false;

  // The region numbers in ascending order (null-valued entries included).
  std::vector<int> RegionIDs() const;
  // The region with this number; null when there is none or its value is null.
  const DERPRegion* Region(int id) const;
  // Drops the regions whose value is null.
  void RemoveNullRegions();

  DERPMap Clone() const { return *this; }

  friend bool operator==(const DERPMap&, const DERPMap&) = default;
};
NYX_JSON_FIELDS(DERPMap, (HomeParams, omitempty), (Regions),
                (OmitDefaultRegions, "omitDefaultRegions", omitempty));

}  // namespace nyx::corvcfg
