/*
 * Builds IPv4 and IPv6 test packets with filled-in IP and transport checksums, checks those
 * checksums on a given packet, and makes permissive filters. TransportPacket and ChecksumsValid
 * both use PseudoSum and TransportChecksumOffset, so building and checking follow the same
 * pseudo-header rules. AllowAll and ManyRules both include the any-to-any rule, and by default
 * both pass a function-local static set of every address as the local networks.
 */
#include "net/cvtun/testing/cvtun_testing.h"

#include <cstring>

namespace nyx::cvtun::testing {

namespace {

// Writes v in network (big-endian) byte order; p must have two writable bytes.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The sum over the pseudo-header (addresses, protocol, transport length), unfolded.
uint32_t PseudoSum(std::span<const uint8_t> pkt, uint8_t proto, size_t ipLen) {
  uint32_t sum = 0;
  const bool v4 = (pkt[0] >> 4) == 4;
  const size_t aoff = v4 ? 12 : 8, alen = v4 ? 8 : 32;
  // Adds the source and destination addresses as big-endian 16-bit words: 8 bytes from offset 12
  // for IPv4, 32 bytes from offset 8 for IPv6.
  for (size_t i = 0; i < alen; i += 2) sum += static_cast<uint32_t>(pkt[aoff + i] << 8 | pkt[aoff + i + 1]);
  // The transport length is everything after the IP header, so ipLen must be the real header
  // length.
  const size_t tlen = pkt.size() - ipLen;
  sum += proto;
  // The length is added as two 16-bit halves so that a 32-bit IPv6 upper-layer length also fits;
  // for a 28-byte UDP datagram this adds 0 + 28.
  sum += static_cast<uint32_t>(tlen >> 16) + static_cast<uint32_t>(tlen & 0xffff);
  return sum;
}

// The offset of the checksum field inside the TCP (6), UDP (17) or ICMPv6 (58) header; 0 marks a
// protocol whose checksum is not checked against a pseudo-header.
size_t TransportChecksumOffset(uint8_t proto) {
  switch (proto) {
    case 6: return 16;
    case 17: return 6;
    case 58: return 2;
    default: return 0;
  }
}

}  // namespace

std::vector<uint8_t> TransportPacket(packet::Proto proto, const AddrPort& src, const AddrPort& dst,
                                     uint8_t tcpFlags, std::span<const uint8_t> payload) {
  const bool v4 = src.Addr().Is4();
  const size_t ipLen = v4 ? 20 : 40;
  const size_t thLen = proto == packet::Proto::TCP ? 20 : 8;
  // The vector starts zeroed, so every field not written below is zero, including both checksum
  // fields while their sums are taken.
  std::vector<uint8_t> b(ipLen + thLen + payload.size());
  const uint8_t pnum = static_cast<uint8_t>(proto);
  if (v4) {
    b[0] = 0x45;
    // The IPv4 total length covers the whole buffer; for example, TCP with no payload gives 20 +
    // 20 = 40.
    Put16(&b[2], static_cast<uint16_t>(b.size()));
    Put16(&b[4], 0x1234);
    b[8] = 64;
    b[9] = pnum;
    const auto s = src.Addr().As4(), d = dst.Addr().As4();
    std::memcpy(&b[12], s.data(), 4);
    std::memcpy(&b[16], d.data(), 4);
    // The header checksum comes last, after every other header field is set, while bytes 10 and 11
    // are still zero.
    Put16(&b[10], packet::InternetChecksum(std::span<const uint8_t>(b).subspan(0, 20)));
  } else {
    b[0] = 0x60;
    // The IPv6 payload length leaves out the fixed 40-byte header.
    Put16(&b[4], static_cast<uint16_t>(b.size() - 40));
    b[6] = pnum;
    b[7] = 64;
    const auto s = src.Addr().As16(), d = dst.Addr().As16();
    std::memcpy(&b[8], s.data(), 16);
    std::memcpy(&b[24], d.data(), 16);
  }
  uint8_t* t = &b[ipLen];
  Put16(t, src.Port());
  Put16(t + 2, dst.Port());
  if (proto == packet::Proto::TCP) {
    Put16(t + 4, 0x0102);  // sequence number
    // The data offset in the upper nibble counts 32-bit words: 5 means a 20-byte header with no
    // options.
    t[12] = 5 << 4;
    t[13] = tcpFlags;
    Put16(t + 14, 65535);
  } else {
    // The UDP length is the 8-byte header plus the payload; a 5-byte payload gives 13.
    Put16(t + 4, static_cast<uint16_t>(thLen + payload.size()));
  }
  if (!payload.empty()) std::memcpy(t + thLen, payload.data(), payload.size());
  const uint32_t ps = PseudoSum(b, pnum, ipLen);
  // The transport checksum covers the header and payload from ipLen onward, and is given the
  // unfolded pseudo-header sum.
  const uint16_t c = packet::InternetChecksum(std::span<const uint8_t>(b).subspan(ipLen), ps);
  // A UDP checksum that computes to zero is sent as 0xffff, because zero in that field means that
  // no checksum was sent.
  Put16(t + TransportChecksumOffset(pnum), c == 0 && proto == packet::Proto::UDP ? 0xffff : c);
  return b;
}

std::vector<uint8_t> EchoRequest(const Addr& src, const Addr& dst, uint16_t id, uint16_t seq,
                                 std::span<const uint8_t> data) {
  // The echo body is the identifier (2 bytes), then the sequence number (2 bytes), then data; the
  // address family is chosen from src alone.
  std::vector<uint8_t> body(4 + data.size());
  Put16(&body[0], id);
  Put16(&body[2], seq);
  if (!data.empty()) std::memcpy(&body[4], data.data(), data.size());
  if (src.Is4()) {
    packet::ICMP4Header h;
    h.Src = src;
    h.Dst = dst;
    h.Type = packet::ICMP4Type::EchoRequest;
    return packet::Generate(h, body);
  }
  packet::ICMP6Header h;
  h.Src = src;
  h.Dst = dst;
  h.Type = packet::ICMP6Type::EchoRequest;
  return packet::Generate(h, body);
}

bool ChecksumsValid(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return false;
  const bool v4 = (pkt[0] >> 4) == 4;
  size_t ipLen = 40;
  uint8_t proto = 0;
  if (v4) {
    if (pkt.size() < 20) return false;
    // IHL counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20.
    ipLen = static_cast<size_t>(pkt[0] & 0xf) * 4;
    // Summing a header together with its stored checksum yields zero when the checksum is right.
    if (packet::InternetChecksum(pkt.subspan(0, ipLen)) != 0) return false;
    proto = pkt[9];
    // ICMPv4 has no pseudo-header, so its checksum covers only the ICMP message.
    if (proto == 1) return packet::InternetChecksum(pkt.subspan(ipLen)) == 0;
  } else {
    if (pkt.size() < 40) return false;
    // The next-header byte is taken as the transport protocol, with the transport header assumed
    // to start right after the fixed 40 bytes.
    proto = pkt[6];
  }
  // Protocols other than TCP, UDP and ICMPv6 pass without a transport check.
  if (TransportChecksumOffset(proto) == 0) return true;
  return packet::InternetChecksum(pkt.subspan(ipLen), PseudoSum(pkt, proto, ipLen)) == 0;
}

IPSet Everything() {
  IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  b.AddPrefix(MustParsePrefix("::/0"));
  return *b.IPSet();
}

namespace {

// One rule matching the default protocols from any IPv4 or IPv6 source to any destination on every
// port.
filter::Match AnyToAny() {
  filter::Match m;
  m.IPProto = filter::DefaultProtos();
  m.Srcs = {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
  m.Dsts = {{MustParsePrefix("0.0.0.0/0"), filter::AllPorts},
            {MustParsePrefix("::/0"), filter::AllPorts}};
  return m;
}

}  // namespace

std::shared_ptr<filter::Filter> AllowAll(const IPSet* local) {
  // This is built once and shared by every call, and its address is handed to the filter as the
  // local networks when local is null.
  static const IPSet all = Everything();
  return filter::Filter::New({AnyToAny()}, nullptr, local != nullptr ? local : &all, nullptr,
                             nullptr, Logf());
}

std::shared_ptr<filter::Filter> ManyRules(size_t n) {
  static const IPSet all = Everything();
  std::vector<filter::Match> ms;
  for (size_t i = 0; i < n; ++i) {
    filter::Match m;
    m.IPProto = {packet::Proto::TCP, packet::Proto::UDP};
    const uint32_t a = 0x0A000000u + static_cast<uint32_t>(i) * 4;  // 10.0.0.0 + 4i
    m.Srcs = {PrefixFrom(Addr::From4(a), 32)};
    m.Dsts = {{PrefixFrom(Addr::From4(0xC0A80000u + static_cast<uint32_t>(i)), 32), {22, 22}}};
    ms.push_back(std::move(m));
  }
  // The final any-to-any rule makes every packet still pass after failing all n specific rules.
  ms.push_back(AnyToAny());
  return filter::Filter::New(std::move(ms), nullptr, &all, nullptr, nullptr, Logf());
}

}  // namespace nyx::cvtun::testing
