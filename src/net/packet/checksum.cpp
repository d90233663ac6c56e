#include "net/packet/checksum.h"

#include <array>
#include <cstring>

namespace nyx::packet {

namespace {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The checksum at p after the 16-bit words old[i] became neu[i] (RFC 1624, eqn. 3).
uint16_t Adjusted(uint16_t sum, const uint8_t* old, const uint8_t* neu, size_t n) {
  uint32_t acc = static_cast<uint16_t>(~sum);
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint16_t m = Get16(old + i), m2 = Get16(neu + i);
    if (m == m2) continue;
    acc += static_cast<uint16_t>(~m);
    acc += m2;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

enum class Which { kSrc, kDst };

void Update(Parsed& q, const Addr& a, Which which, std::span<uint8_t> b, size_t subofs) {
  const bool src = which == Which::kSrc;
  const char* fn = src ? "UpdateSrcAddr" : "UpdateDstAddr";
  if (q.IPVersion == 4) {
    if (!a.Is4()) Fatal(std::string(fn) + ": cannot write IPv6 address to v4 packet");
  } else if (q.IPVersion == 6) {
    if (a.Is4()) Fatal(std::string(fn) + ": cannot write IPv4 address to v6 packet");
  } else {
    return;
  }
  const size_t alen = q.IPVersion == 4 ? 4 : 16;
  const size_t aofs = q.IPVersion == 4 ? (src ? 12 : 16) : (src ? 8 : 24);
  if (b.size() < aofs + alen) return;

  AddrPort& field = src ? q.Src : q.Dst;
  if (src) {
    q.CaptureMeta.DidSNAT = true;
    q.CaptureMeta.OriginalSrc = field;
  } else {
    q.CaptureMeta.DidDNAT = true;
    q.CaptureMeta.OriginalDst = field;
  }
  field = AddrPort(a, field.Port());

  std::array<uint8_t, 16> old{};
  std::memcpy(old.data(), b.data() + aofs, alen);
  std::array<uint8_t, 16> neu{};
  if (alen == 4) {
    const auto v = a.As4();
    std::memcpy(neu.data(), v.data(), 4);
  } else {
    neu = a.As16();
  }
  std::memcpy(b.data() + aofs, neu.data(), alen);

  if (q.IPVersion == 4) {
    Put16(b.data() + 10, Adjusted(Get16(b.data() + 10), old.data(), neu.data(), 4));
  }

  // The transport checksum, where it covers the addresses.
  size_t need = 0, csofs = 0;
  bool udp = false;
  switch (q.IPProto.value()) {
    case Proto::TCP: need = 20; csofs = 16; break;
    case Proto::UDP: need = 8; csofs = 6; udp = true; break;
    case Proto::DCCP: need = 8; csofs = 6; break;
    case Proto::ICMPv6:
      if (q.IPVersion != 6) return;
      need = 8;
      csofs = 2;
      break;
    default:
      // ICMPv4 and SCTP checksums do not cover the addresses; neither does GRE's (RFC 2784).
      return;
  }
  if (subofs > b.size() || b.size() - subofs < need) return;
  uint8_t* cs = b.data() + subofs + csofs;
  const uint16_t before = Get16(cs);
  // RFC 768: an IPv4 UDP checksum of 0 means the sender computed none.
  if (udp && q.IPVersion == 4 && before == 0) return;
  uint16_t after = Adjusted(before, old.data(), neu.data(), alen);
  // A computed 0 goes on the wire as all ones (0 would mean "no checksum").
  if (udp && after == 0) after = 0xFFFF;
  Put16(cs, after);
}

}  // namespace

void UpdateSrcAddr(Parsed& q, const Addr& a) {
  Update(q, a, Which::kSrc, q.Buffer(), q.TransportOffset());
}

void UpdateDstAddr(Parsed& q, const Addr& a) {
  Update(q, a, Which::kDst, q.Buffer(), q.TransportOffset());
}

}  // namespace nyx::packet
