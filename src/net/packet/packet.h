#pragma once
// A cheap view of one IP packet, decoded in place, and what the engine needs to build and
// inspect its own packets (ICMP echo replies, CVMP messages).
//
//   Parsed p;
//   p.Decode(buf);                 // never fails: malformed input decodes as Unknown
//   if (p.IPProto == Proto::TCP && p.IsTCPSyn()) ...
//
// Parsed refers to the caller's buffer and owns nothing; it is reused for the next packet.
// The buffer may sit anywhere inside a larger allocation (transports keep free room in front
// of a packet): nothing here relies on its alignment or on its offset.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "net/packet/ipproto.h"
#include "types/key/disco.h"

namespace nyx::packet {

// TCP header flags (byte 13).
using TCPFlag = uint8_t;
inline constexpr TCPFlag TCPFin = 0x01;
inline constexpr TCPFlag TCPSyn = 0x02;
inline constexpr TCPFlag TCPRst = 0x04;
inline constexpr TCPFlag TCPPsh = 0x08;
inline constexpr TCPFlag TCPAck = 0x10;
inline constexpr TCPFlag TCPUrg = 0x20;
inline constexpr TCPFlag TCPECNEcho = 0x40;
inline constexpr TCPFlag TCPCWR = 0x80;
inline constexpr TCPFlag TCPSynAck = 0x12;
inline constexpr TCPFlag TCPECNBits = 0xC0;

// ICMP types and codes.
enum class ICMP4Type : uint8_t {
  EchoReply = 0,
  Unreachable = 3,
  EchoRequest = 8,
  TimeExceeded = 11,
  ParamProblem = 12,
};
enum class ICMP6Type : uint8_t {
  Unreachable = 1,
  PacketTooBig = 2,
  TimeExceeded = 3,
  ParamProblem = 4,
  EchoRequest = 128,
  EchoReply = 129,
};
inline constexpr uint8_t ICMP4NoCode = 0;
inline constexpr uint8_t ICMP6NoCode = 0;
std::string String(ICMP4Type t);
std::string String(ICMP6Type t);

// Lengths below which a transport header is not there.
inline constexpr size_t kICMP4HeaderLength = 4;
inline constexpr size_t kMinCVMPSize = 7;
// A later fragment with an offset below this many 8-byte blocks could overlap a TCP header.
inline constexpr uint16_t kMinFragBlks = 10;

// The addresses a packet had before the address rewriters changed them.
struct CaptureMeta {
  bool DidSNAT = false;
  AddrPort OriginalSrc;
  bool DidDNAT = false;
  AddrPort OriginalDst;

  friend bool operator==(const CaptureMeta&, const CaptureMeta&) = default;
};

// Which way a captured packet went.
enum class CapturePath : uint8_t {
  FromLocal = 0,
  FromPeer = 1,
  SynthesizedToLocal = 2,
  SynthesizedToPeer = 3,
  PathDisco = 254,
};
using CaptureCallback =
    std::function<void(CapturePath, Time, std::span<const uint8_t>, const CaptureMeta&)>;

struct IP4Header;
struct IP6Header;
struct ICMP4Header;
struct ICMP6Header;
struct CVMPPing;
struct CVMPPongReply;
struct CorvaneRejectedHeader;
struct CVMPDiscoKeyAdvertisement;

// One decoded packet.
class Parsed {
 public:
  // Decodes b in place; see the rules in packet.cpp. The record keeps a view of b.
  void Decode(std::span<uint8_t> b);

  std::span<uint8_t> Buffer() const { return {b_, n_}; }
  // The bytes from the transport header on (empty when there is none).
  std::span<uint8_t> Transport() const {
    return subofs_ <= n_ ? std::span<uint8_t>(b_ + subofs_, n_ - subofs_) : std::span<uint8_t>();
  }
  // The transport payload: from the payload offset up to the length the IP header claims;
  // empty when either lies beyond the buffer or the offset lies past that length.
  std::span<uint8_t> Payload() const;

  size_t TransportOffset() const { return subofs_; }
  size_t PayloadOffset() const { return dataofs_; }
  // The length the IP header claims.
  size_t Length() const { return length_; }

  // A SYN without ACK.
  bool IsTCPSyn() const {
    return IPProto == Proto::TCP && (TCPFlags & TCPSynAck) == TCPSyn;
  }
  bool IsEchoRequest() const;
  bool IsEchoResponse() const;
  bool IsError() const;
  // The identifier and sequence number of an ICMP echo request or reply, read at the
  // transport offset (so IPv4 options do not shift them).
  std::optional<std::pair<uint16_t, uint16_t>> EchoIDSeq() const;

  // The IP header of a decoded IPv4 (IPv6) packet; another version is a programming error.
  packet::IP4Header IP4Header() const;
  packet::IP6Header IP6Header() const;
  packet::ICMP4Header ICMP4Header() const;
  packet::ICMP6Header ICMP6Header() const;

  std::optional<CVMPPing> AsCVMPPing() const;
  std::optional<CVMPPongReply> AsCVMPPong() const;
  std::optional<packet::CorvaneRejectedHeader> AsCorvaneRejectedHeader() const;
  std::optional<CVMPDiscoKeyAdvertisement> AsCVMPDiscoAdvertisement() const;

  // "TCP{1.2.3.4:80 > 5.6.7.8:443}", "Unknown{???}".
  std::string String() const;

  uint8_t IPVersion = 0;
  Proto IPProto;
  AddrPort Src;
  AddrPort Dst;
  TCPFlag TCPFlags = 0;
  packet::CaptureMeta CaptureMeta;

 private:
  void decode4();
  void decode6();
  // Ports (and TCP's flags and data offset) of TCP, UDP and SCTP, alike in both families;
  // false when the transport header is cut short.
  bool decodePorts(const uint8_t* sub, size_t sublen);
  // The CVMP payload (from the transport offset), or empty.
  std::span<const uint8_t> cvmpPayload() const;

  uint8_t* b_ = nullptr;
  size_t n_ = 0;
  size_t subofs_ = 0;
  size_t dataofs_ = 0;
  size_t length_ = 0;
};

// ---- building packets ----

// A header that can be written in front of a payload.
class Header {
 public:
  virtual ~Header() = default;
  virtual size_t Len() const = 0;
  // Writes the header into the front of buf, which already holds the payload after it.
  virtual Error Marshal(std::span<uint8_t> buf) const = 0;
  // A header whose checksum covers the payload writes it once the whole packet is in place.
  virtual bool HasChecksum() const { return false; }
  virtual void WriteChecksum(std::span<uint8_t> /*buf*/) const {}
};

struct IP4Header : Header {
  Proto IPProto;
  uint16_t IPID = 0;
  Addr Src;
  Addr Dst;

  size_t Len() const override { return 20; }
  Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and complements the ID.
  void ToResponse();
};

struct IP6Header : Header {
  Proto IPProto;
  uint32_t IPID = 0;  // the low 20 bits are the flow label
  Addr Src;
  Addr Dst;

  size_t Len() const override { return 40; }
  Error Marshal(std::span<uint8_t> buf) const override;
  void ToResponse();
};

struct ICMP4Header : IP4Header {
  ICMP4Type Type = ICMP4Type::EchoReply;
  uint8_t Code = 0;

  size_t Len() const override { return 24; }
  Error Marshal(std::span<uint8_t> buf) const override;
  // The IPv4 response, as an echo reply.
  void ToResponse();
};

struct ICMP6Header : IP6Header {
  ICMP6Type Type = ICMP6Type::EchoReply;
  uint8_t Code = 0;

  size_t Len() const override { return 44; }
  Error Marshal(std::span<uint8_t> buf) const override;
  bool HasChecksum() const override { return true; }
  // The ICMPv6 checksum with its pseudo-header, over the whole packet.
  void WriteChecksum(std::span<uint8_t> buf) const override;
  void ToResponse();
};

// Header length plus payload, the payload copied behind the header, the header written over the
// front (its error is not reported), then its checksum if it has one.
std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload);

// The Internet checksum (RFC 1071) of b, complemented, ready to store.
uint16_t InternetChecksum(std::span<const uint8_t> b, uint32_t initial = 0);

// 16 bytes a line: offset, hex, and the printable characters.
std::string Hexdump(std::span<const uint8_t> b);

// ---- CVMP, the engine's own messages (IP protocol 99) ----

enum class CVMPType : uint8_t {
  Ping = 'p',
  Pong = 'o',
  RejectedConn = '!',
  DiscoAdvertisement = 'a',
};

struct CVMPPing {
  std::array<uint8_t, 8> Data{};
};

struct CVMPPongReply : Header {
  // An IPv4 or IPv6 header; exactly one is set.
  std::optional<IP4Header> IP4;
  std::optional<IP6Header> IP6;
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;

  size_t Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;
};

// Why a connection was refused (one byte on the wire).
enum class CorvaneRejectReason : uint8_t {
  None = 0,
  RejectedDueToACLs = 'A',
  RejectedDueToShieldsUp = 'S',
  RejectedDueToIPForwarding = 'F',
  RejectedDueToHostFirewall = 'W',
};
// "acl", "shields", "host-ip-forwarding-unavailable", "host-firewall"; "0x%02x" otherwise.
std::string String(CorvaneRejectReason r);

inline constexpr uint8_t kRejectFlagBitMaybeBroken = 0x1;

// A notice that a connection was refused.
struct CorvaneRejectedHeader : Header {
  Addr IPSrc;  // the node that refused
  Addr IPDst;  // the node whose connection was refused
  AddrPort Src;  // the refused flow as its originator sent it
  AddrPort Dst;
  packet::Proto Proto;
  CorvaneRejectReason Reason = CorvaneRejectReason::None;
  bool MaybeBroken = false;

  size_t Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;
  // "CVMP-reject-flow{TCP 1.2.3.4:5 > 6.7.8.9:10}: acl"
  std::string String() const;
};

struct CVMPDiscoKeyAdvertisement : Header {
  Addr Src;
  Addr Dst;
  key::DiscoPublic Key;

  size_t Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;
};

// ---- the Geneve header of relayed paths (RFC 8926 fixed header, no options) ----

// A 24-bit Geneve network identifier with a "set" marker in the top byte.
class VirtualNetworkID {
 public:
  static constexpr uint32_t kGetMask = 0xFFFFFF;
  static constexpr uint32_t kSetMask = 0xFF000000;

  void Set(uint32_t v) { v_ = kSetMask | (v & kGetMask); }
  bool IsSet() const { return (v_ & kSetMask) != 0; }
  uint32_t Get() const { return v_ & kGetMask; }

  friend bool operator==(const VirtualNetworkID&, const VirtualNetworkID&) = default;

 private:
  uint32_t v_ = 0;
};

inline constexpr uint16_t GeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t GeneveProtocolWireGuard = 0x7A12;
inline constexpr size_t GeneveFixedHeaderLength = 8;

extern const ErrorKind kErrShortBuffer;  // "short buffer"

struct GeneveHeader {
  uint8_t Version = 0;  // 0 to 3
  uint16_t Protocol = 0;
  VirtualNetworkID VNI;
  bool Control = false;

  Error Encode(std::span<uint8_t> b) const;
  Error Decode(std::span<const uint8_t> b);

  friend bool operator==(const GeneveHeader&, const GeneveHeader&) = default;
};

}  // namespace nyx::packet
