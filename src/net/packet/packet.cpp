/*
 * Decodes one IP packet in place and answers questions about it. Decode resets every field and
 * dispatches on the version nibble to decode4 or decode6. Each checks the lengths, fills the
 * addresses, sets the transport offset and, where known, the payload offset. On malformed input it
 * sets IPProto to Unknown, and sets IPVersion to 0 as well when the fixed header itself is
 * missing. The accessors and the As* readers then work from the stored pointer and offsets, so
 * they need a prior Decode and a buffer that is still alive.
 */
#include "net/packet/packet.h"

#include "base/fmt.h"

namespace nyx::packet {

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t{Be32(p)} << 32 | Be32(p + 4); }

// In the IPv4 flags/fragment word these are the more-fragments flag and the 13-bit offset in
// 8-byte blocks.
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragOffsetMask = 0x1FFF;

}  // namespace

std::string String(ICMP4Type t) {
  switch (t) {
    case ICMP4Type::EchoReply: return "EchoReply";
    case ICMP4Type::EchoRequest: return "EchoRequest";
    case ICMP4Type::Unreachable: return "Unreachable";
    case ICMP4Type::TimeExceeded: return "TimeExceeded";
    case ICMP4Type::ParamProblem: return "ParamProblem";
  }
  // A value outside the enum falls out of the switch.
  return "Unknown";
}

std::string String(ICMP6Type t) {
  switch (t) {
    case ICMP6Type::EchoReply: return "EchoReply";
    case ICMP6Type::EchoRequest: return "EchoRequest";
    case ICMP6Type::Unreachable: return "Unreachable";
    case ICMP6Type::PacketTooBig: return "PacketTooBig";
    case ICMP6Type::TimeExceeded: return "TimeExceeded";
    case ICMP6Type::ParamProblem: return "ParamProblem";
  }
  return "Unknown";
}

// Every field is cleared first so that nothing from the previous packet survives an early return.
void Parsed::Decode(std::span<uint8_t> b) {
  b_ = b.data();
  n_ = b.size();
  subofs_ = 0;
  dataofs_ = 0;
  length_ = 0;
  TCPFlags = 0;
  Src = AddrPort();
  Dst = AddrPort();
  CaptureMeta = {};
  if (n_ == 0) {
    IPVersion = 0;
    IPProto = Proto::Unknown;
    return;
  }
  IPVersion = b_[0] >> 4;
  switch (IPVersion) {
    case 4: decode4(); break;
    case 6: decode6(); break;
    default:
      IPVersion = 0;
      IPProto = Proto::Unknown;
  }
}

void Parsed::decode4() {
  if (n_ < 20) {
    IPVersion = 0;
    IPProto = Proto::Unknown;
    return;
  }
  const uint8_t* b = b_;
  IPProto = b[9];
  length_ = Be16(b + 2);
  // A claimed length beyond the buffer leaves IPVersion at 4 but no addresses or offsets.
  if (n_ < length_) {
    IPProto = Proto::Unknown;
    return;
  }
  Src = AddrPort(Addr::From4(Be32(b + 12)), 0);
  Dst = AddrPort(Addr::From4(Be32(b + 16)), 0);
  // The IHL counts 4-byte words: 0x46 gives 24.
  subofs_ = size_t{static_cast<uint8_t>(b[0] & 0x0F)} * 4;
  // A header shorter than its fixed 20 bytes is malformed: the "transport" would overlap it.
  if (subofs_ < 20 || subofs_ > length_) {
    IPProto = Proto::Unknown;
    return;
  }
  const uint8_t* sub = b + subofs_;
  // The transport length is measured to the buffer's end, not to the claimed length.
  const size_t sublen = n_ - subofs_;
  const uint16_t frag = Be16(b + 6);
  const uint16_t fragOfs = frag & kFragOffsetMask;
  // A later fragment is never decoded further. An offset below kMinFragBlks becomes Unknown and
  // any other becomes Fragment: offset 1 (8 bytes) is Unknown, and offset 10 (80 bytes) is
  // Fragment. A first fragment (offset 0) continues below.
  if (fragOfs != 0) {
    IPProto = fragOfs < kMinFragBlks ? Proto::Unknown : Proto::Fragment;
    return;
  }
  // Unlisted protocols keep their number with only the transport offset set. A case that breaks
  // out of the switch ends as Unknown.
  switch (IPProto.value()) {
    case Proto::ICMPv4:
      if (sublen < kICMP4HeaderLength) break;
      dataofs_ = subofs_ + kICMP4HeaderLength;
      return;
    case Proto::IGMP:
      if (sublen < 8) break;
      return;
    case Proto::TCP:
    case Proto::UDP:
    case Proto::SCTP:
      if (!decodePorts(sub, sublen)) break;
      return;
    case Proto::CVMP:
      // A CVMP message split across fragments is refused.
      if ((frag & kMoreFragments) != 0 || sublen < kMinCVMPSize) break;
      dataofs_ = subofs_;
      return;
    // 255 read off the wire is not accepted as a protocol.
    case Proto::Fragment:
      break;
    default:
      return;
  }
  IPProto = Proto::Unknown;
}

void Parsed::decode6() {
  if (n_ < 40) {
    IPVersion = 0;
    IPProto = Proto::Unknown;
    return;
  }
  const uint8_t* b = b_;
  IPProto = b[6];
  // The IPv6 length field excludes the 40-byte fixed header, so it is added here.
  length_ = size_t{Be16(b + 4)} + 40;
  if (n_ < length_) {
    IPProto = Proto::Unknown;
    return;
  }
  Src = AddrPort(Addr::From16(Be64(b + 8), Be64(b + 16)), 0);
  Dst = AddrPort(Addr::From16(Be64(b + 24), Be64(b + 32)), 0);
  subofs_ = 40;
  const uint8_t* sub = b + 40;
  const size_t sublen = n_ - 40;
  switch (IPProto.value()) {
    case Proto::ICMPv6:
      if (sublen < 4) break;
      dataofs_ = 44;
      return;
    case Proto::TCP:
    case Proto::UDP:
    case Proto::SCTP:
      if (!decodePorts(sub, sublen)) break;
      return;
    case Proto::CVMP:
      if (sublen < kMinCVMPSize) break;
      dataofs_ = subofs_;
      return;
    case Proto::Fragment:
    case 0:  // hop-by-hop options: extension headers are not walked
      break;
    default:
      return;
  }
  IPProto = Proto::Unknown;
}

bool Parsed::decodePorts(const uint8_t* sub, size_t sublen) {
  // The minimum header is 20 bytes for TCP, 8 for UDP and 12 for SCTP. SCTP gets no payload
  // offset.
  const size_t need = IPProto == Proto::TCP ? 20 : IPProto == Proto::UDP ? 8 : 12;
  if (sublen < need) return false;
  Src = AddrPort(Src.Addr(), Be16(sub));
  Dst = AddrPort(Dst.Addr(), Be16(sub + 2));
  if (IPProto == Proto::TCP) {
    TCPFlags = sub[13];
    // The data offset is the high nibble in 4-byte words, and (x & 0xF0) >> 2 equals nibble × 4:
    // 0x50 gives 20.
    dataofs_ = subofs_ + ((sub[12] & 0xF0) >> 2);
  } else if (IPProto == Proto::UDP) {
    dataofs_ = subofs_ + 8;
  }
  return true;
}

std::span<uint8_t> Parsed::Payload() const {
  // After a failed decode both values can be 0, giving an empty span.
  if (length_ > n_ || dataofs_ > n_ || dataofs_ > length_) return {};
  return {b_ + dataofs_, length_ - dataofs_};
}

namespace {
bool IcmpIs(const Parsed& p, size_t sublen, uint8_t type4, uint8_t type6) {
  // An echo needs 8 bytes (type, code, checksum, id, sequence) and code 0.
  if (sublen < 8) return false;
  const uint8_t* t = p.Transport().data();
  if (p.IPProto == Proto::ICMPv4) return t[0] == type4 && t[1] == 0;
  if (p.IPProto == Proto::ICMPv6) return t[0] == type6 && t[1] == 0;
  return false;
}
}  // namespace

bool Parsed::IsEchoRequest() const {
  return IcmpIs(*this, Transport().size(), static_cast<uint8_t>(ICMP4Type::EchoRequest),
                static_cast<uint8_t>(ICMP6Type::EchoRequest));
}

bool Parsed::IsEchoResponse() const {
  return IcmpIs(*this, Transport().size(), static_cast<uint8_t>(ICMP4Type::EchoReply),
                static_cast<uint8_t>(ICMP6Type::EchoReply));
}

bool Parsed::IsError() const {
  const std::span<uint8_t> t = Transport();
  if (t.size() < 8) return false;
  // IPv4 types 3, 11 and 12 and IPv6 types 1 to 4 are the error messages.
  if (IPProto == Proto::ICMPv4) return t[0] == 3 || t[0] == 11 || t[0] == 12;
  if (IPProto == Proto::ICMPv6) return t[0] >= 1 && t[0] <= 4;
  return false;
}

std::optional<std::pair<uint16_t, uint16_t>> Parsed::EchoIDSeq() const {
  // The echo check guarantees at least 8 transport bytes, so offsets 4 and 6 are in range.
  if (!IsEchoRequest() && !IsEchoResponse()) return std::nullopt;
  const uint8_t* t = b_ + subofs_;
  return std::make_pair(Be16(t + 4), Be16(t + 6));
}

IP4Header Parsed::IP4Header() const {
  if (IPVersion != 4) Fatal("IP4Header called on non-IPv4 Parsed");
  packet::IP4Header h;
  h.IPProto = IPProto;
  h.IPID = Be16(b_ + 4);
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

IP6Header Parsed::IP6Header() const {
  if (IPVersion != 6) Fatal("IP6Header called on non-IPv6 Parsed");
  packet::IP6Header h;
  h.IPProto = IPProto;
  // The low 20 bits of the first word are the flow label, matching what IP6Header::Marshal writes.
  h.IPID = Be32(b_) & 0x000FFFFF;
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

ICMP4Header Parsed::ICMP4Header() const {
  packet::ICMP4Header h;
  // This aborts for a non-IPv4 packet. With fewer than two transport bytes, Type and Code keep
  // their defaults (EchoReply, 0).
  static_cast<packet::IP4Header&>(h) = IP4Header();
  const std::span<uint8_t> t = Transport();
  if (t.size() >= 2) {
    h.Type = static_cast<ICMP4Type>(t[0]);
    h.Code = t[1];
  }
  return h;
}

ICMP6Header Parsed::ICMP6Header() const {
  packet::ICMP6Header h;
  static_cast<packet::IP6Header&>(h) = IP6Header();
  const std::span<uint8_t> t = Transport();
  if (t.size() >= 2) {
    h.Type = static_cast<ICMP6Type>(t[0]);
    h.Code = t[1];
  }
  return h;
}

std::span<const uint8_t> Parsed::cvmpPayload() const {
  // Only a CVMP packet has a CVMP payload. It starts at the transport offset, type byte first.
  if (IPProto != Proto::CVMP || (IPVersion != 4 && IPVersion != 6)) return {};
  return Transport();
}

std::optional<CVMPPing> Parsed::AsCVMPPing() const {
  const std::span<const uint8_t> p = cvmpPayload();
  // 9 bytes are the type byte and the 8 data bytes.
  if (p.size() < 9 || p[0] != static_cast<uint8_t>(CVMPType::Ping)) return std::nullopt;
  CVMPPing ping;
  std::copy(p.begin() + 1, p.begin() + 9, ping.Data.begin());
  return ping;
}

std::optional<CVMPPongReply> Parsed::AsCVMPPong() const {
  const std::span<const uint8_t> p = cvmpPayload();
  if (p.size() < 9 || p[0] != static_cast<uint8_t>(CVMPType::Pong)) return std::nullopt;
  CVMPPongReply pong;
  if (IPVersion == 4) {
    pong.IP4 = IP4Header();
  } else {
    pong.IP6 = IP6Header();
  }
  std::copy(p.begin() + 1, p.begin() + 9, pong.Data.begin());
  // The peer API port is optional on input and stays 0 when absent.
  if (p.size() >= 11) pong.PeerAPIPort = Be16(p.data() + 9);
  return pong;
}

std::optional<CorvaneRejectedHeader> Parsed::AsCorvaneRejectedHeader() const {
  const std::span<const uint8_t> p = cvmpPayload();
  if (p.size() < kMinCVMPSize || p[0] != static_cast<uint8_t>(CVMPType::RejectedConn)) {
    return std::nullopt;
  }
  CorvaneRejectedHeader h;
  h.IPSrc = Src.Addr();
  h.IPDst = Dst.Addr();
  h.Proto = p[1];
  h.Reason = static_cast<CorvaneRejectReason>(p[2]);
  // The refused flow ran from the notice's destination to its source.
  h.Src = AddrPort(Dst.Addr(), Be16(p.data() + 3));
  h.Dst = AddrPort(Src.Addr(), Be16(p.data() + 5));
  // The flag byte is read only when the message is longer than its 7 fixed bytes.
  if (p.size() > kMinCVMPSize) h.MaybeBroken = (p[7] & kRejectFlagBitMaybeBroken) != 0;
  return h;
}

std::optional<CVMPDiscoKeyAdvertisement> Parsed::AsCVMPDiscoAdvertisement() const {
  const std::span<const uint8_t> p = cvmpPayload();
  // The type byte is followed by a 32-byte key.
  if (p.size() < 33 || p[0] != static_cast<uint8_t>(CVMPType::DiscoAdvertisement)) {
    return std::nullopt;
  }
  CVMPDiscoKeyAdvertisement adv;
  adv.Src = Src.Addr();
  adv.Key = key::DiscoPublicFromRaw32(p.subspan(1, 32));
  return adv;
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  std::string out = IPProto.String();
  out.push_back('{');
  Src.AppendTo(out);
  out.append(" > ");
  Dst.AppendTo(out);
  out.push_back('}');
  return out;
}

std::string Hexdump(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    if (off != 0) out.push_back('\n');
    const size_t n = std::min<size_t>(16, b.size() - off);
    out.append("  ");
    // The offset is printed as four hex digits. Each line has an extra space after the eighth
    // byte, and a short last line is padded so that the character column lines up.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(off >> shift) & 0xF]);
    out.append("  ");
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out.push_back(' ');
      if (i < n) {
        out.push_back(kHex[b[off + i] >> 4]);
        out.push_back(kHex[b[off + i] & 0xF]);
        out.push_back(' ');
      } else {
        out.append("   ");
      }
    }
    out.push_back(' ');
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = b[off + i];
      out.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
    }
  }
  return out;
}

}  // namespace nyx::packet
