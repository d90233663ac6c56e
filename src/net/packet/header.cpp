// Building packets: IP and ICMP headers, CVMP messages, the Geneve header.
#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "net/packet/packet.h"

namespace nyx::packet {

// The error kind the Geneve codec returns when its buffer is shorter than the 8-byte fixed header,
// so callers can match the kind rather than the message.
const ErrorKind kErrShortBuffer{"short buffer"};

namespace {

// Writes v in network byte order, high byte first: 0x1234 becomes 12 34.
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// len is the header's own length; the upper bound of 65535 holds because the whole buffer's size
// is stored in a 16-bit length field.
Error CheckBuffer(std::span<uint8_t> buf, size_t len) {
  if (buf.size() < len) return Error::New("buffer too small");
  if (buf.size() > 65535) return Error::New("packet too large");
  return Error();
}

// Writes 4 bytes for an IPv4 address and 16 for any other; the caller must leave room for the
// address's family.
void PutAddr(uint8_t* p, const Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(p, b.data(), 16);
  }
}

}  // namespace

// An IPv4 or IPv6 header for a CVMP message (ID 0); its length.
static Result<size_t> MarshalCVMPHeader(std::span<uint8_t> buf, bool v4, const Addr& src,
                                        const Addr& dst) {
  // The family comes from the v4 flag, while Marshal checks the addresses against it, so a
  // mismatched address returns an error instead of a header. The result is 20 or 40.
  if (v4) {
    IP4Header ip;
    ip.IPProto = Proto::CVMP;
    ip.Src = src;
    ip.Dst = dst;
    if (Error err = ip.Marshal(buf)) return err;
    return ip.Len();
  }
  IP6Header ip;
  ip.IPProto = Proto::CVMP;
  ip.Src = src;
  ip.Dst = dst;
  if (Error err = ip.Marshal(buf)) return err;
  return ip.Len();
}

// Adds big-endian 16-bit words into a wide accumulator, pads an odd last byte with a zero low
// byte, folds the carries into 16 bits and complements. initial lets a caller fold in a
// pseudo-header first. For bytes 00 01 F2 03 the sum is 0xF204 and the result is 0x0DFB.
uint16_t InternetChecksum(std::span<const uint8_t> b, uint32_t initial) {
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The total length written is the size of the whole buffer, so buf must be exactly the packet. The
// header has IHL 5 (no options), no fragment bits and TTL 64.
Error IP4Header::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  if (!Src.Is4() || !Dst.Is4()) return Error::New("wrong address family for src/dst IP");
  uint8_t* b = buf.data();
  b[0] = 0x45;
  b[1] = 0;
  Put16(b + 2, static_cast<uint16_t>(buf.size()));
  Put16(b + 4, IPID);
  Put16(b + 6, 0);
  b[8] = 64;
  b[9] = IPProto;
  Put16(b + 10, 0);
  PutAddr(b + 12, Src);
  PutAddr(b + 16, Dst);
  // The checksum covers only the 20 header bytes and is computed while its own field is still
  // zero.
  Put16(b + 10, InternetChecksum(buf.first(20)));
  return Error();
}

void IP4Header::ToResponse() {
  // Swapping the addresses sends the copy back toward the original sender.
  std::swap(Src, Dst);
  IPID = static_cast<uint16_t>(~IPID);
}

// Byte 0 holds version 6 and a zero traffic class. The low 20 bits of IPID become the flow label
// over bytes 1 to 3. The payload length is the buffer size minus 40, which CheckBuffer keeps from
// going negative.
Error IP6Header::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  if (!Src.Is6() || !Dst.Is6()) return Error::New("wrong address family for src/dst IP");
  uint8_t* b = buf.data();
  const uint32_t flow = IPID & 0x000FFFFF;
  b[0] = 0x60;
  b[1] = static_cast<uint8_t>(flow >> 16);
  Put16(b + 2, static_cast<uint16_t>(flow));
  Put16(b + 4, static_cast<uint16_t>(buf.size() - 40));
  b[6] = IPProto;
  b[7] = 64;
  PutAddr(b + 8, Src);
  PutAddr(b + 24, Dst);
  return Error();
}

void IP6Header::ToResponse() {
  std::swap(Src, Dst);
  // The mask keeps the complemented ID within the 20-bit flow label.
  IPID = ~IPID & 0x000FFFFF;
}

Error ICMP4Header::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  // Marshals a copy as a plain IPv4 header, and the qualified call avoids dispatching back here.
  // Only the protocol number differs.
  IP4Header ip = *this;
  ip.IPProto = Proto::ICMPv4;
  if (Error err = ip.IP4Header::Marshal(buf)) return err;
  buf[20] = static_cast<uint8_t>(Type);
  buf[21] = Code;
  Put16(buf.data() + 22, 0);
  // The ICMPv4 checksum has no pseudo-header and runs from byte 20 to the end, so the payload must
  // already sit in buf when this runs.
  Put16(buf.data() + 22, InternetChecksum(buf.subspan(20)));
  return Error();
}

void ICMP4Header::ToResponse() {
  IP4Header::ToResponse();
  Type = ICMP4Type::EchoReply;
  Code = 0;
}

Error ICMP6Header::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  IP6Header ip = *this;
  ip.IPProto = Proto::ICMPv6;
  if (Error err = ip.IP6Header::Marshal(buf)) return err;
  buf[40] = static_cast<uint8_t>(Type);
  buf[41] = Code;
  // The checksum is left zero here because it needs the pseudo-header; WriteChecksum fills it once
  // the whole packet is in place.
  Put16(buf.data() + 42, 0);
  return Error();
}

void ICMP6Header::WriteChecksum(std::span<uint8_t> buf) const {
  // A buffer shorter than 44 bytes is left untouched.
  if (buf.size() < Len()) return;
  const std::span<uint8_t> msg = buf.subspan(40);
  uint8_t pseudo[40];
  // The pseudo-header copies the source and destination addresses from bytes 8 to 39 and then adds
  // a 32-bit message length, three zero bytes and next header 58.
  std::memcpy(pseudo, buf.data() + 8, 32);
  const uint32_t len = static_cast<uint32_t>(msg.size());
  pseudo[32] = static_cast<uint8_t>(len >> 24);
  pseudo[33] = static_cast<uint8_t>(len >> 16);
  pseudo[34] = static_cast<uint8_t>(len >> 8);
  pseudo[35] = static_cast<uint8_t>(len);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = Proto::ICMPv6;
  Put16(msg.data() + 2, 0);
  // The complement of the pseudo-header's checksum is its folded sum.
  const uint16_t partial = static_cast<uint16_t>(~InternetChecksum(pseudo));
  Put16(msg.data() + 2, InternetChecksum(msg, partial));
}

void ICMP6Header::ToResponse() {
  IP6Header::ToResponse();
  Type = ICMP6Type::EchoReply;
  Code = 0;
}

// Order matters. The payload is copied first so that a checksum computed in Marshal covers it, and
// WriteChecksum runs last over the finished packet. The vector starts zero-filled.
std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload) {
  const size_t hl = h.Len();
  std::vector<uint8_t> buf(hl + payload.size());
  std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<ptrdiff_t>(hl));
  (void)h.Marshal(buf);
  if (h.HasChecksum()) h.WriteChecksum(buf);
  return buf;
}

// ---- CVMP ----

size_t CVMPPongReply::Len() const {
  // The 11 bytes are the type byte, 8 data bytes and the 2-byte peer API port. With no IP header
  // set the length is just 11.
  const size_t ip = IP4 ? IP4->Len() : IP6 ? IP6->Len() : 0;
  return ip + 11;
}

Error CVMPPongReply::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  size_t off = 0;
  if (IP4) {
    if (Error err = IP4->Marshal(buf)) return err;
    off = IP4->Len();
  } else if (IP6) {
    if (Error err = IP6->Marshal(buf)) return err;
    off = IP6->Len();
  }
  // The layout after the IP header is the type at +0, the data at +1 to +8 and the port at +9 to
  // +10.
  buf[off] = static_cast<uint8_t>(CVMPType::Pong);
  std::copy(Data.begin(), Data.end(), buf.begin() + static_cast<ptrdiff_t>(off + 1));
  Put16(buf.data() + off + 9, PeerAPIPort);
  return Error();
}

std::string String(CorvaneRejectReason r) {
  switch (r) {
    case CorvaneRejectReason::RejectedDueToACLs: return "acl";
    case CorvaneRejectReason::RejectedDueToShieldsUp: return "shields";
    case CorvaneRejectReason::RejectedDueToIPForwarding: return "host-ip-forwarding-unavailable";
    case CorvaneRejectReason::RejectedDueToHostFirewall: return "host-firewall";
    // Any other byte, None included, is shown in hex: 0x58 gives "0x58".
    default: return Sprintf("0x%02x", static_cast<unsigned>(r));
  }
}

size_t CorvaneRejectedHeader::Len() const {
  // The 7 fixed bytes are type, protocol, reason and two ports. IPSrc's family adds the IP header,
  // and MaybeBroken adds one flag byte: IPv4 with the flag gives 7+20+1=28.
  size_t n = kMinCVMPSize;
  if (IPSrc.Is4()) {
    n += 20;
  } else if (IPSrc.Is6()) {
    n += 40;
  }
  if (MaybeBroken) ++n;
  return n;
}

Error CorvaneRejectedHeader::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  if (!Src.Addr().IsValid()) return Error::New("bogus src IP");
  // The header's family is chosen from Src, but it carries IPSrc and IPDst, whose family the IP
  // marshaller checks.
  Result<size_t> ip = MarshalCVMPHeader(buf, Src.Addr().Is4(), IPSrc, IPDst);
  if (!ip.ok()) return ip.error();
  const size_t off = *ip;
  // Checked again against the offset the IP header actually took.
  if (buf.size() < off + kMinCVMPSize + (MaybeBroken ? 1 : 0)) {
    return Error::New("buffer too small");
  }
  uint8_t* p = buf.data() + off;
  p[0] = static_cast<uint8_t>(CVMPType::RejectedConn);
  p[1] = Proto;
  p[2] = static_cast<uint8_t>(Reason);
  Put16(p + 3, Src.Port());
  Put16(p + 5, Dst.Port());
  // The flag byte at offset 7 is written only when MaybeBroken is set, matching Len.
  if (MaybeBroken) p[7] = kRejectFlagBitMaybeBroken;
  return Error();
}

std::string CorvaneRejectedHeader::String() const {
  return Sprintf("CVMP-reject-flow{%s %s > %s}: %s", Proto.String(), Src.String(), Dst.String(),
                 packet::String(Reason));
}

// 33 is the type byte plus the 32-byte key.
size_t CVMPDiscoKeyAdvertisement::Len() const { return (Src.Is4() ? 20 : 40) + 33; }

Error CVMPDiscoKeyAdvertisement::Marshal(std::span<uint8_t> buf) const {
  if (Error err = CheckBuffer(buf, Len())) return err;
  Result<size_t> ip = MarshalCVMPHeader(buf, Src.Is4(), Src, Dst);
  if (!ip.ok()) return ip.error();
  const size_t off = *ip;
  buf[off] = static_cast<uint8_t>(CVMPType::DiscoAdvertisement);
  const auto& raw = Key.Raw32();
  // The raw 32-byte key follows the type byte directly.
  std::copy(raw.begin(), raw.end(), buf.begin() + static_cast<ptrdiff_t>(off + 1));
  return Error();
}

// ---- Geneve ----

Error GeneveHeader::Encode(std::span<uint8_t> b) const {
  // The fixed header carries the version in the top two bits of byte 0 with an option length of
  // zero, the control flag as 0x80 of byte 1, the protocol, a 24-bit VNI in bytes 4 to 6 and a
  // zero reserved byte. For example, Version 1 gives byte 0 = 0x40. A version above 3 would not
  // fit in two bits.
  if (b.size() < GeneveFixedHeaderLength) return Error::Of(kErrShortBuffer);
  if (!VNI.IsSet()) return Error::New("VNI is unset");
  if (Version > 3) return Error::New("version must be <= 3");
  b[0] = static_cast<uint8_t>(Version << 6);
  b[1] = Control ? 0x80 : 0;
  Put16(b.data() + 2, Protocol);
  const uint32_t vni = VNI.Get();
  b[4] = static_cast<uint8_t>(vni >> 16);
  b[5] = static_cast<uint8_t>(vni >> 8);
  b[6] = static_cast<uint8_t>(vni);
  b[7] = 0;
  return Error();
}

// Option length, the critical bit and the reserved byte are ignored. VNI.Set marks the identifier
// as set even when it is 0, so a decoded header always passes Encode's VNI check.
Error GeneveHeader::Decode(std::span<const uint8_t> b) {
  if (b.size() < GeneveFixedHeaderLength) return Error::Of(kErrShortBuffer);
  Version = b[0] >> 6;
  Control = (b[1] & 0x80) != 0;
  Protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
  VNI.Set(uint32_t{b[4]} << 16 | uint32_t{b[5]} << 8 | b[6]);
  return Error();
}

}  // namespace nyx::packet
