#pragma once
// Packet-filter records as the coordination server sends them (the packet filter compiles
// them), port ranges with their text forms, and virtual-service records.
//
// Copying a record is a deep copy; == compares every field.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/netip.h"

namespace nyx::corvcfg {

// The name of a capability granted between peers.
using PeerCapability = std::string;

// Capability name to its arguments (raw JSON values, often none).
class PeerCapMap : public std::map<PeerCapability, std::vector<RawJSON>, std::less<>> {
 public:
  using Base = std::map<PeerCapability, std::vector<RawJSON>, std::less<>>;
  using Base::Base;
  PeerCapMap() = default;
  PeerCapMap(Base caps) : Base(std::move(caps)) {}

  // Whether `cap` is a key of the map.
  bool HasCapability(std::string_view cap) const { return find(cap) != end(); }

  // JSON: an object of arrays, as a plain map.
  void DecodeJSON(JsonReader& r);
  Error MarshalJSON(JsonWriter& w) const;
};

// The name of a virtual service.
using ServiceName = std::string;

// An inclusive range of ports.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  bool Contains(uint16_t port) const { return port >= First && port <= Last; }
  // "22" when First == Last, "*" for PortRangeAny, else "80-90".
  std::string String() const;

  friend bool operator==(const PortRange&, const PortRange&) = default;
};
NYX_JSON_FIELDS(PortRange, (First), (Last));

inline constexpr PortRange PortRangeAny{0, 65535};

// A destination pattern (syntax of the packet filter; "*" for any) with a port range.
struct NetPortRange {
  std::string IP;
  std::optional<int> Bits;  // legacy prefix length
  PortRange Ports;

  friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
};
NYX_JSON_FIELDS(NetPortRange, (IP), (Bits, omitempty), (Ports));

// Capabilities granted to the rule's sources towards these destinations (instead of packet
// access).
struct CapGrant {
  std::optional<std::vector<Prefix>> Dsts;  // absent writes null
  std::vector<PeerCapability> Caps;         // legacy form, without arguments
  PeerCapMap CapMap;

  friend bool operator==(const CapGrant&, const CapGrant&) = default;
};
NYX_JSON_FIELDS(CapGrant, (Dsts), (Caps, omitempty), (CapMap, omitempty));

// One allow rule.
struct FilterRule {
  std::optional<std::vector<std::string>> SrcIPs;  // source patterns; absent writes null
  std::vector<int> SrcBits;                        // legacy prefix lengths
  std::vector<NetPortRange> DstPorts;
  std::vector<int> IPProto;  // IP protocol numbers; empty means the filter's default set
  std::vector<::nyx::corvcfg::CapGrant> CapGrant;

  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};
NYX_JSON_FIELDS(FilterRule, (SrcIPs), (SrcBits, omitempty), (DstPorts, omitempty),
                (IPProto, omitempty), (CapGrant, omitempty));

// A host (or protocol) and a port range, as read by ParseHostPortRange.
struct HostPortRange {
  std::string Host;
  PortRange Ports;
};

// Reads "host:ports" (lowered in case first): the host is what precedes the last ":" and may
// not contain ","; ports are "*", "N" or "N-M" with 0 < N <= M. The errors are meant for users.
Result<HostPortRange> ParseHostPortRange(std::string_view hostport);

// An IP protocol (0: any) and a port range. Its JSON form is its text form:
//   ""  (both zero), "*" (any protocol, any port), "tcp:80-90", "443" (any protocol).
struct ProtoPortRange {
  int Proto = 0;
  PortRange Ports;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // "*"; "tcp:80"; "443" (as "*:443"); "6:22"; the protocol name is case-insensitive.
  static Result<ProtoPortRange> ParseText(std::string_view text);

  friend bool operator==(const ProtoPortRange&, const ProtoPortRange&) = default;
};

inline Result<ProtoPortRange> ParseProtoPortRange(std::string_view text) {
  return ProtoPortRange::ParseText(text);
}

// A virtual service and the protocols and ports it serves.
struct VIPService {
  ServiceName Name;
  std::optional<std::vector<ProtoPortRange>> Ports;  // absent writes null
  bool Active = false;

  friend bool operator==(const VIPService&, const VIPService&) = default;
};
NYX_JSON_FIELDS(VIPService, (Name), (Ports), (Active));

}  // namespace nyx::corvcfg
