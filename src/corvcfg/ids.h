#pragma once
// Identifier and small value types of the control protocol, with their text forms.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/netip.h"

namespace nyx::corvcfg {

// The capability version this node speaks and sends in every request.
using CapabilityVersion = int32_t;
inline constexpr CapabilityVersion CurrentCapabilityVersion = 131;

// Server-assigned numeric identities; 0 means unset. JSON numbers (decimal text as map keys);
// %v and String() give "nodeid:%d", "userid:%d", "loginid:%d", %d the number.
enum class NodeID : int64_t {};
enum class UserID : int64_t {};
enum class LoginID : int64_t {};

std::string String(NodeID id);
std::string String(UserID id);
std::string String(LoginID id);
void FormatValue(std::string& out, const FmtSpec& spec, const NodeID& id);
void FormatValue(std::string& out, const FmtSpec& spec, const UserID& id);
void FormatValue(std::string& out, const FmtSpec& spec, const LoginID& id);
constexpr bool IsZero(NodeID id) { return id == NodeID{}; }
constexpr bool IsZero(UserID id) { return id == UserID{}; }

// String identifiers (plain text; empty means unset).
using StableNodeID = std::string;
using NodeCapability = std::string;  // name of a node attribute
using ServiceProto = std::string;    // "peerapi4", "peerapi6", "peerapi-dns-proxy", ...
using DisplayMessageID = std::string;
using DisplayMessageSeverity = std::string;
using PingType = std::string;

inline constexpr std::string_view PeerAPI4 = "peerapi4";
inline constexpr std::string_view PeerAPI6 = "peerapi6";
inline constexpr std::string_view PeerAPIDNS = "peerapi-dns-proxy";

inline constexpr std::string_view PingDisco = "disco";
inline constexpr std::string_view PingCVMP = "CVMP";
inline constexpr std::string_view PingICMP = "ICMP";
inline constexpr std::string_view PingPeerAPI = "peerapi";
inline constexpr std::string_view PingC2N = "c2n";

// Node attribute name to its arguments (raw JSON values, often none).
using NodeCapMap = std::map<NodeCapability, std::vector<RawJSON>, std::less<>>;

// A network-lock signature, opaque here (base64 in JSON).
using MarshaledSignature = std::vector<uint8_t>;

// The kind of one UDP endpoint of a node (a JSON number).
enum class EndpointType : int32_t {
  EndpointUnknownType = 0,
  EndpointLocal = 1,
  EndpointSTUN = 2,
  EndpointPortmapped = 3,
  EndpointSTUN4LocalPort = 4,
  EndpointExplicitConf = 5,
};
using enum EndpointType;
// "?", "local", "stun", "portmap", "stun4localport", "explicitconf"; other values "other".
std::string_view String(EndpointType t);
void FormatValue(std::string& out, const FmtSpec& spec, const EndpointType& t);

// The kind of a device-certificate signature (JSON text).
enum class SignatureType : int32_t {
  SignatureNone = 0,
  SignatureUnknown = 1,
  SignatureV1 = 2,
  SignatureV2 = 3,
};
using enum SignatureType;
// "signature-none", "signature-unknown", "signature-v1", "signature-v2"; other numbers
// "signature-unknown(%d)".
std::string String(SignatureType t);
void FormatValue(std::string& out, const FmtSpec& spec, const SignatureType& t);
std::string MarshalText(const SignatureType& t);
// The four names; "signature-unknown(N)" gives N; any other text gives SignatureUnknown.
Error UnmarshalText(std::string_view text, SignatureType& t);

// A machine's authorisation state (JSON text).
enum class MachineStatus : int32_t {
  MachineUnknown = 0,
  MachineUnauthorized = 1,
  MachineAuthorized = 2,
  MachineInvalid = 3,
};
using enum MachineStatus;
// "machine-unknown", "machine-unauthorized", "machine-authorized", "machine-invalid"; other
// numbers "machine-unknown(%d)".
std::string String(MachineStatus s);
void FormatValue(std::string& out, const FmtSpec& spec, const MachineStatus& s);
std::string MarshalText(const MachineStatus& s);
// The four names; "machine-unknown(N)" gives N; any other text gives MachineUnknown.
Error UnmarshalText(std::string_view text, MachineStatus& s);

// The address that stands for a DERP relay path: 127.3.3.40, with the region number as port.
inline constexpr Addr DerpMagicIPAddr = Addr::From4(0x7f030328);
inline constexpr std::string_view DerpMagicIP = "127.3.3.40";

}  // namespace nyx::corvcfg
