// The packet decoder and the address rewriters on arbitrary bytes: never crash, never touch a
// byte outside the packet, and what the rewriter writes is what the decoder reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "net/packet/checksum.h"
#include "net/packet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nyx::packet;
  // The packet sits behind 16 bytes of free room and before a guard, as in the transports.
  constexpr size_t kRoom = 16, kGuard = 8;
  std::vector<uint8_t> storage(kRoom + size + kGuard, 0xA5);
  if (size > 0) std::memcpy(storage.data() + kRoom, data, size);
  const std::span<uint8_t> pkt(storage.data() + kRoom, size);

  Parsed p;
  p.Decode(pkt);
  (void)p.String();
  (void)p.Payload();
  (void)p.IsTCPSyn();
  (void)p.IsEchoRequest();
  (void)p.IsEchoResponse();
  (void)p.IsError();
  (void)p.EchoIDSeq();
  (void)p.AsCVMPPing();
  (void)p.AsCVMPPong();
  if (auto r = p.AsCorvaneRejectedHeader()) (void)r->String();
  (void)p.AsCVMPDiscoAdvertisement();
  if (p.Payload().size() > size || p.Transport().size() > size) std::abort();

  if (p.IPVersion == 4 || p.IPVersion == 6) {
    if (p.IPVersion == 4) {
      (void)p.ICMP4Header();
    } else {
      (void)p.ICMP6Header();
    }
    const nyx::Addr src = p.IPVersion == 4 ? nyx::Addr::From4(0x0A000001)
                                           : nyx::Addr::From16(0xfd00000000000000ull, 1);
    const nyx::Addr dst = p.IPVersion == 4 ? nyx::Addr::From4(0xC0A80001)
                                           : nyx::Addr::From16(0xfd00000000000000ull, 2);
    const Proto proto = p.IPProto;
    UpdateSrcAddr(p, src);
    UpdateDstAddr(p, dst);
    Parsed again;
    again.Decode(pkt);
    if (again.IPProto != proto) std::abort();
    if (proto != Proto::Unknown && (again.Src.Addr() != src || again.Dst.Addr() != dst)) {
      std::abort();
    }
  }
  for (size_t i = 0; i < kRoom; ++i) {
    if (storage[i] != 0xA5) std::abort();
  }
  for (size_t i = 0; i < kGuard; ++i) {
    if (storage[kRoom + size + i] != 0xA5) std::abort();
  }

  Proto proto;
  (void)proto.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  GeneveHeader g;
  if (!g.Decode(pkt)) {
    uint8_t out[8];
    if (g.Encode(out) || std::memcmp(out + 2, data + 2, 5) != 0) std::abort();
  }
  return 0;
}
