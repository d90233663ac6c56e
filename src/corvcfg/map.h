#pragma once
// The map long-poll ("/machine/map"): the request, one streamed response message with the
// records it carries, and the smaller control records.
//
// Decoding a MapResponse is one streaming pass over its bytes:
//   corvcfg::MapResponse resp;
//   Error err = nyx::JsonDecode(bytes, resp);   // on error, discard resp
//
// Copying a record is a deep copy (views share their immutable records); == compares every
// serialised field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/netip.h"
#include "base/time.h"
#include "corvcfg/derp_map.h"
#include "corvcfg/dns_config.h"
#include "corvcfg/filter_types.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "corvcfg/register.h"
#include "corvcfg/view.h"
#include "types/key/challenge.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/opt/bool.h"

namespace nyx::corvcfg {

#define NYX_CORVCFG_FIELD_EQ(T) \
  inline bool operator==(const T& a, const T& b) { return JsonFieldsEqual(a, b); }

// The server asks the node to ping.
struct PingRequest {
  std::string URL;  // where to report the result
  bool URLIsNoise = false;
  bool Log = false;
  std::string Types;  // comma-separated PingType list; empty: an HTTP HEAD to URL
  Addr IP;
  std::vector<uint8_t> Payload;
};
NYX_JSON_FIELDS(PingRequest, (URL), (URLIsNoise, omitzero), (Log, omitzero), (Types, omitzero),
                (IP, omitzero), (Payload, omitempty));
NYX_CORVCFG_FIELD_EQ(PingRequest)

// The result of one ping, posted back to the server.
struct PingResponse {
  PingType Type;
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  int32_t DERPRegionID = 0;
  std::string DERPRegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;
};
NYX_JSON_FIELDS(PingResponse, (Type), (IP, omitempty), (NodeIP, omitempty),
                (NodeName, omitempty), (Err, omitempty), (LatencySeconds, omitempty),
                (Endpoint, omitempty), (PeerRelay, omitempty), (DERPRegionID, omitempty),
                (DERPRegionCode, omitempty), (PeerAPIPort, omitempty), (IsLocalIP, omitempty));
NYX_CORVCFG_FIELD_EQ(PingResponse)

// One UDP endpoint of this node as the peer transport reports it.
struct Endpoint {
  AddrPort Addr;
  EndpointType Type = EndpointUnknownType;
};
NYX_JSON_FIELDS(Endpoint, (Addr), (Type));
NYX_CORVCFG_FIELD_EQ(Endpoint)

// Debug orders from the server.
struct Debug {
  double SleepSeconds = 0;
  bool DisableLogTail = false;
  std::optional<int32_t> Exit;
};
NYX_JSON_FIELDS(Debug, (SleepSeconds, omitempty), (DisableLogTail, omitempty), (Exit, omitempty));
NYX_CORVCFG_FIELD_EQ(Debug)

// One way to reach the control server.
struct ControlIPCandidate {
  Addr IP;
  std::string ACEHost;  // a connection proxy to use instead of IP
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int32_t Priority = 0;
};
NYX_JSON_FIELDS(ControlIPCandidate, (IP, omitzero), (ACEHost, omitempty),
                (DialStartDelaySec, omitempty), (DialTimeoutSec, omitempty),
                (Priority, omitempty));
NYX_CORVCFG_FIELD_EQ(ControlIPCandidate)

// How to reach the control server next time.
struct ControlDialPlan {
  std::optional<std::vector<ControlIPCandidate>> Candidates;
};
NYX_JSON_FIELDS(ControlDialPlan, (Candidates));
NYX_CORVCFG_FIELD_EQ(ControlDialPlan)

// Latest-version information.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;
  std::string NotifyURL;
  std::string NotifyText;
};
NYX_JSON_FIELDS(ClientVersion, (RunningLatest, omitempty), (LatestVersion, omitempty),
                (UrgentSecurityUpdate, omitempty), (Notify, omitempty), (NotifyURL, omitempty),
                (NotifyText, omitempty));
NYX_CORVCFG_FIELD_EQ(ClientVersion)

struct DisplayMessageAction {
  std::string URL;
  std::string Label;
};
NYX_JSON_FIELDS(DisplayMessageAction, (URL), (Label));
NYX_CORVCFG_FIELD_EQ(DisplayMessageAction)

// A message for the user.
struct DisplayMessage {
  std::string Title;
  std::string Text;
  DisplayMessageSeverity Severity;
  bool ImpactsConnectivity = false;
  std::optional<DisplayMessageAction> PrimaryAction;
};
NYX_JSON_FIELDS(DisplayMessage, (Title), (Text), (Severity), (ImpactsConnectivity, omitempty),
                (PrimaryAction, omitempty));
NYX_CORVCFG_FIELD_EQ(DisplayMessage)

// Network-lock state.
struct TKAInfo {
  std::string Head;
  bool Disabled = false;
};
NYX_JSON_FIELDS(TKAInfo, (Head, omitempty), (Disabled, omitempty));
NYX_CORVCFG_FIELD_EQ(TKAInfo)

// The SSH policy, carried without interpretation: its rules are kept as raw JSON.
struct SSHPolicy {
  std::optional<std::vector<RawJSON>> Rules;
};
NYX_JSON_FIELDS(SSHPolicy, (Rules, "rules"));
NYX_CORVCFG_FIELD_EQ(SSHPolicy)

class SSHPolicyView : public View<SSHPolicy> {
 public:
  using View<SSHPolicy>::View;
};

class DERPMapView : public View<DERPMap> {
 public:
  using View<DERPMap>::View;
};

// A list of nodes as a message carries them: a std::vector<Node> that, once read, holds no
// spare capacity (a full map has thousands of peers).
class NodeList : public std::vector<corvcfg::Node> {
 public:
  using Base = std::vector<corvcfg::Node>;
  using Base::Base;
  NodeList(Base v) : Base(std::move(v)) {}  // NOLINT: implicit

  void DecodeJSON(JsonReader& r) {
    Base& v = *this;
    JsonReadValue(r, v);
    // Node records are large: give back spare room beyond a little (the decoder reserves
    // long lists from an estimate, and moving every node to shrink by a few is not worth it).
    if (v.capacity() - v.size() > v.size() / 64) v.shrink_to_fit();
  }
  Error MarshalJSON(JsonWriter& w) const {
    JsonWriteValue(w, static_cast<const Base&>(*this));
    return {};
  }
};

// A field-level change of one peer; each absent field means no change.
struct PeerChange {
  corvcfg::NodeID NodeID{};
  int32_t DERPRegion = 0;  // new home relay region
  CapabilityVersion Cap = 0;
  std::optional<NodeCapMap> CapMap;                // replaces the whole map
  std::optional<std::vector<AddrPort>> Endpoints;  // replaces the list
  std::optional<key::NodePublic> Key;
  std::optional<MarshaledSignature> KeySignature;
  std::optional<key::DiscoPublic> DiscoKey;
  std::optional<bool> Online;
  std::optional<Time> LastSeen;
  std::optional<Time> KeyExpiry;
};
NYX_JSON_FIELDS(PeerChange, (NodeID), (DERPRegion, omitzero), (Cap, omitzero),
                (CapMap, omitempty), (Endpoints, omitempty), (Key, omitzero),
                (KeySignature, omitempty), (DiscoKey, omitzero), (Online, omitzero),
                (LastSeen, omitzero), (KeyExpiry, omitzero));
NYX_CORVCFG_FIELD_EQ(PeerChange)

// The map request a node sends.
struct MapRequest {
  CapabilityVersion Version = CurrentCapabilityVersion;
  std::string Compress;  // "zstd"
  bool KeepAlive = false;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  key::HardwareAttestationPublic HardwareAttestationKey;
  std::vector<uint8_t> HardwareAttestationKeySignature;
  Time HardwareAttestationKeySignatureTimestamp;
  bool Stream = false;
  std::optional<corvcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;
  int64_t MapSessionSeq = 0;
  std::vector<AddrPort> Endpoints;
  std::vector<EndpointType> EndpointTypes;
  std::string TKAHead;
  bool ReadOnly = false;
  bool OmitPeers = false;
  std::vector<std::string> DebugFlags;
  std::string ConnectionHandleForTest;
};
NYX_JSON_FIELDS(MapRequest, (Version), (Compress, omitzero), (KeepAlive, omitzero), (NodeKey),
                (DiscoKey), (HardwareAttestationKey, omitzero),
                (HardwareAttestationKeySignature, omitempty),
                (HardwareAttestationKeySignatureTimestamp, omitzero), (Stream, omitzero),
                (Hostinfo), (MapSessionHandle, omitzero), (MapSessionSeq, omitzero),
                (Endpoints, omitempty), (EndpointTypes, omitempty), (TKAHead, omitzero),
                (ReadOnly, omitzero), (OmitPeers, omitzero), (DebugFlags, omitempty),
                (ConnectionHandleForTest, omitzero));
NYX_CORVCFG_FIELD_EQ(MapRequest)

// One message of the map stream. Optional records and lists are absent unless the message
// carries them: a present empty list of peers, removed peers or user profiles is still a
// change, unlike an absent one. PacketFilters and DisplayMessages keep their null values (a
// null deletes).
struct MapResponse {
  std::string MapSessionHandle;
  int64_t Seq = 0;
  bool KeepAlive = false;
  std::optional<corvcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  std::optional<corvcfg::Node> Node;
  std::optional<corvcfg::DERPMap> DERPMap;
  std::optional<NodeList> Peers;
  std::optional<NodeList> PeersChanged;
  std::optional<std::vector<NodeID>> PeersRemoved;
  std::vector<PeerChange> PeersChangedPatch;
  std::map<NodeID, bool> PeerSeenChange;
  std::map<NodeID, bool> OnlineChange;
  std::optional<corvcfg::DNSConfig> DNSConfig;
  std::string Domain;
  opt::Bool CollectServices;
  std::optional<std::vector<FilterRule>> PacketFilter;
  std::map<std::string, std::optional<std::vector<FilterRule>>> PacketFilters;
  std::optional<std::vector<UserProfile>> UserProfiles;
  std::optional<std::vector<std::string>> Health;
  std::map<DisplayMessageID, std::optional<DisplayMessage>> DisplayMessages;
  std::optional<corvcfg::SSHPolicy> SSHPolicy;
  std::optional<Time> ControlTime;
  std::optional<corvcfg::TKAInfo> TKAInfo;
  std::string DomainDataPlaneAuditLogID;
  std::optional<corvcfg::Debug> Debug;
  std::optional<corvcfg::ControlDialPlan> ControlDialPlan;
  std::optional<corvcfg::ClientVersion> ClientVersion;
  opt::Bool DeprecatedDefaultAutoUpdate;  // JSON key "DefaultAutoUpdate"
};
NYX_JSON_FIELDS(MapResponse, (MapSessionHandle, omitempty), (Seq, omitempty),
                (KeepAlive, omitempty), (PingRequest, omitempty), (PopBrowserURL, omitempty),
                (Node, omitempty), (DERPMap, omitempty), (Peers, omitempty),
                (PeersChanged, omitempty), (PeersRemoved, omitempty),
                (PeersChangedPatch, omitempty), (PeerSeenChange, omitempty),
                (OnlineChange, omitempty), (DNSConfig, omitempty), (Domain, omitempty),
                (CollectServices, omitempty), (PacketFilter, omitempty),
                (PacketFilters, omitempty), (UserProfiles, omitempty), (Health, omitempty),
                (DisplayMessages, omitempty), (SSHPolicy, omitempty), (ControlTime, omitempty),
                (TKAInfo, omitempty), (DomainDataPlaneAuditLogID, omitempty),
                (Debug, omitempty), (ControlDialPlan, omitempty), (ClientVersion, omitempty),
                (DeprecatedDefaultAutoUpdate, "DefaultAutoUpdate", omitempty));
NYX_CORVCFG_FIELD_EQ(MapResponse)

// The server's early payload on the control connection.
struct EarlyNoise {
  key::ChallengePublic NodeKeyChallenge;
};
NYX_JSON_FIELDS(EarlyNoise, (NodeKeyChallenge, "nodeKeyChallenge"));
NYX_CORVCFG_FIELD_EQ(EarlyNoise)

// The server's answer on "/key".
struct OverTLSPublicKeyResponse {
  key::MachinePublic LegacyPublicKey;
  key::MachinePublic PublicKey;
};
NYX_JSON_FIELDS(OverTLSPublicKeyResponse, (LegacyPublicKey, "legacyPublicKey"),
                (PublicKey, "publicKey"));
NYX_CORVCFG_FIELD_EQ(OverTLSPublicKeyResponse)

// Asks the server to publish a DNS record for the node ("/machine/set-dns").
struct SetDNSRequest {
  CapabilityVersion Version = CurrentCapabilityVersion;
  key::NodePublic NodeKey;
  std::string Name;
  std::string Type;
  std::string Value;
};
NYX_JSON_FIELDS(SetDNSRequest, (Version), (NodeKey), (Name), (Type), (Value));
NYX_CORVCFG_FIELD_EQ(SetDNSRequest)

#undef NYX_CORVCFG_FIELD_EQ

}  // namespace nyx::corvcfg
