#pragma once
// Test packets for the filter's tests, benchmarks and fuzz target: an IP header (IPv4 without
// options, or IPv6) and a 20-byte transport part holding ports (TCP, UDP, SCTP), TCP flags,
// or an ICMP type and code. Checksums are left zero: the filter does not read them.

#include <cstdint>
#include <vector>

#include "base/netip.h"
#include "net/packet/packet.h"

namespace nyx::filter::testing {

struct TestPacket {
  std::vector<uint8_t> bytes;
  packet::Parsed parsed;

  TestPacket() = default;
  TestPacket(const TestPacket& o) : bytes(o.bytes) { parsed.Decode(bytes); }
  TestPacket& operator=(const TestPacket& o) {
    bytes = o.bytes;
    parsed.Decode(bytes);
    return *this;
  }
};

// proto: the IP protocol; a/b: first transport fields (ports, or ICMP type and code).
inline TestPacket MakePacket(packet::Proto proto, const AddrPort& src, const AddrPort& dst,
                             uint8_t tcpFlags = 0, uint16_t fragWord = 0) {
  TestPacket p;
  const bool v4 = src.Addr().Is4();
  const size_t ipLen = v4 ? 20 : 40;
  std::vector<uint8_t>& b = p.bytes;
  b.assign(ipLen + 20, 0);
  if (v4) {
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[6] = static_cast<uint8_t>(fragWord >> 8);
    b[7] = static_cast<uint8_t>(fragWord);
    b[8] = 64;
    b[9] = proto;
    const auto s = src.Addr().As4(), d = dst.Addr().As4();
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
  } else {
    b[0] = 0x60;
    b[5] = 20;
    b[6] = proto;
    b[7] = 64;
    const auto s = src.Addr().As16(), d = dst.Addr().As16();
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
  }
  uint8_t* t = b.data() + ipLen;
  t[0] = static_cast<uint8_t>(src.Port() >> 8);
  t[1] = static_cast<uint8_t>(src.Port());
  t[2] = static_cast<uint8_t>(dst.Port() >> 8);
  t[3] = static_cast<uint8_t>(dst.Port());
  if (proto == packet::Proto::TCP) {
    t[12] = 0x50;
    t[13] = tcpFlags;
  }
  p.parsed.Decode(b);
  return p;
}

// An ICMP message (ICMPv4 for IPv4 addresses, ICMPv6 for IPv6) of this type and code.
inline TestPacket MakeICMP(const Addr& src, const Addr& dst, uint8_t type, uint8_t code = 0) {
  const packet::Proto proto = src.Is4() ? packet::Proto::ICMPv4 : packet::Proto::ICMPv6;
  TestPacket p = MakePacket(proto, AddrPort(src, 0), AddrPort(dst, 0));
  const size_t ipLen = src.Is4() ? 20 : 40;
  p.bytes[ipLen] = type;
  p.bytes[ipLen + 1] = code;
  p.bytes[ipLen + 2] = p.bytes[ipLen + 3] = 0;
  p.parsed.Decode(p.bytes);
  return p;
}

}  // namespace nyx::filter::testing
