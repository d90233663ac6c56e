#pragma once
// What a node reports about itself (Hostinfo) and about its network conditions (NetInfo).
//
// Copying a record is a deep copy (Clone returns one); == compares every serialised field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/netip.h"
#include "corvcfg/box.h"
#include "corvcfg/ids.h"
#include "corvcfg/packed_string.h"
#include "corvcfg/view.h"
#include "types/opt/bool.h"

namespace nyx::corvcfg {

// One service a node offers.
struct Service {
  ServiceProto Proto;
  uint16_t Port = 0;
  std::string Description;
};
NYX_JSON_FIELDS(Service, (Proto), (Port), (Description, omitempty));
inline bool operator==(const Service& a, const Service& b) { return JsonFieldsEqual(a, b); }

// Geographic location of a node.
struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  int32_t Priority = 0;
};
NYX_JSON_FIELDS(Location, (Country, omitempty), (CountryCode, omitempty), (City, omitempty),
                (CityCode, omitempty), (Latitude, omitempty), (Longitude, omitempty),
                (Priority, omitempty));
inline bool operator==(const Location& a, const Location& b) { return JsonFieldsEqual(a, b); }

// The trusted platform module of a node.
struct TPMInfo {
  std::string Manufacturer;
  std::string Vendor;
  int32_t Model = 0;
  uint64_t FirmwareVersion = 0;
  int32_t SpecRevision = 0;
  std::string FamilyIndicator;
};
NYX_JSON_FIELDS(TPMInfo, (Manufacturer, omitzero), (Vendor, omitzero), (Model, omitzero),
                (FirmwareVersion, omitzero), (SpecRevision, omitzero),
                (FamilyIndicator, omitzero));
inline bool operator==(const TPMInfo& a, const TPMInfo& b) { return JsonFieldsEqual(a, b); }

// Network conditions as the network check measured them.
struct NetInfo {
  opt::Bool MappingVariesByDestIP;
  opt::Bool WorkingIPv6;
  opt::Bool OSHasIPv6;
  opt::Bool WorkingUDP;
  opt::Bool WorkingICMPv4;
  bool HavePortMap = false;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  int32_t PreferredDERP = 0;
  std::string LinkType;
  // Relay latency in seconds, keyed "%d-v4" or "%d-v6" with the region number.
  std::map<std::string, double> DERPLatency;
  std::string FirewallMode;

  NetInfo Clone() const { return *this; }
  // "NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v derp=#%v portmap=%v link=%q
  // firewallmode=%q}".
  std::string String() const;
  // The port-mapping summary: "?", or "active-" when HavePortMap, then one character each for
  // UPnP, PMP and PCP.
  std::string PortMapSummary() const;
  // Every field compared except DERPLatency.
  bool BasicallyEqual(const NetInfo& o) const;
};
NYX_JSON_FIELDS(NetInfo, (MappingVariesByDestIP, omitzero), (WorkingIPv6, omitzero),
                (OSHasIPv6, omitzero), (WorkingUDP, omitzero), (WorkingICMPv4, omitzero),
                (HavePortMap, omitzero), (UPnP, omitzero), (PMP, omitzero), (PCP, omitzero),
                (PreferredDERP, omitzero), (LinkType, omitzero), (DERPLatency, omitempty),
                (FirewallMode, omitzero));
inline bool operator==(const NetInfo& a, const NetInfo& b) { return JsonFieldsEqual(a, b); }

// The optional forms: "NetInfo(nil)" for an absent record; two absent records are basically
// equal, an absent and a present one are not.
std::string String(const std::optional<NetInfo>& ni);
bool BasicallyEqual(const std::optional<NetInfo>& a, const std::optional<NetInfo>& b);

// What a node reports about itself; every field is optional. The text fields are
// PackedStrings (mostly empty; usable as std::string_view or std::string).
struct Hostinfo {
  PackedString IPNVersion;
  PackedString FrontendLogID;
  PackedString BackendLogID;
  PackedString OS;
  PackedString OSVersion;
  opt::Bool Container;
  PackedString Env;
  PackedString Distro;
  PackedString DistroVersion;
  PackedString DistroCodeName;
  PackedString App;
  opt::Bool Desktop;
  PackedString Package;
  PackedString DeviceModel;
  PackedString PushDeviceToken;
  PackedString Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  PackedString Machine;
  PackedString GoArch;
  PackedString GoArchVar;
  PackedString GoVersion;
  std::vector<Prefix> RoutableIPs;
  std::vector<std::string> RequestTags;
  std::vector<std::string> WoLMACs;
  std::vector<Service> Services;
  std::optional<corvcfg::NetInfo> NetInfo;
  std::vector<std::string> SSH_HostKeys;
  PackedString Cloud;
  opt::Bool Userspace;
  opt::Bool UserspaceRouter;
  opt::Bool AppConnector;
  PackedString ServicesHash;
  PackedString ExitNodeID;  // a StableNodeID
  Box<corvcfg::Location> Location;  // usually absent: held on the heap
  Box<TPMInfo> TPM;
  opt::Bool StateEncrypted;

  Hostinfo Clone() const { return *this; }
  bool Equal(const Hostinfo& o) const;
};
NYX_JSON_FIELDS(Hostinfo, (IPNVersion, omitzero), (FrontendLogID, omitzero),
                (BackendLogID, omitzero), (OS, omitzero), (OSVersion, omitzero),
                (Container, omitzero), (Env, omitzero), (Distro, omitzero),
                (DistroVersion, omitzero), (DistroCodeName, omitzero), (App, omitzero),
                (Desktop, omitzero), (Package, omitzero), (DeviceModel, omitzero),
                (PushDeviceToken, omitzero), (Hostname, omitzero), (ShieldsUp, omitzero),
                (ShareeNode, omitzero), (NoLogsNoSupport, omitzero), (WireIngress, omitzero),
                (IngressEnabled, omitzero), (AllowsUpdate, omitzero), (Machine, omitzero),
                (GoArch, omitzero), (GoArchVar, omitzero), (GoVersion, omitzero),
                (RoutableIPs, omitempty), (RequestTags, omitempty), (WoLMACs, omitempty),
                (Services, omitempty), (NetInfo, omitzero),
                (SSH_HostKeys, "sshHostKeys", omitempty), (Cloud, omitzero),
                (Userspace, omitzero), (UserspaceRouter, omitzero), (AppConnector, omitzero),
                (ServicesHash, omitzero), (ExitNodeID, omitzero), (Location, omitzero),
                (TPM, omitzero), (StateEncrypted, omitzero));
inline bool operator==(const Hostinfo& a, const Hostinfo& b) { return JsonFieldsEqual(a, b); }
inline bool Hostinfo::Equal(const Hostinfo& o) const { return *this == o; }

// A read-only handle on a Hostinfo from the server. Equal: two invalid views are equal, an
// invalid and a valid one are not, else the records are compared deeply (as ==).
class HostinfoView : public View<Hostinfo> {
 public:
  using View<Hostinfo>::View;
  bool Equal(const HostinfoView& o) const { return *this == o; }
};

}  // namespace nyx::corvcfg
