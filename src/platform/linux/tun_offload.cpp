/*
 * Completes checksums, cuts TCP super-packets read from a TUN device into wire-sized segments, and
 * joins runs of segments into super-packets to write back. Every checksum goes through
 * ChecksumAdd, which sums words in native order, so results are folded with ChecksumFold and
 * stored with memcpy rather than as big-endian numbers. GsoSplitter keeps only a view of the
 * packet between Start and its last Next; Start validates once, and Next derives each segment from
 * that view and its index. When writing, PlanCoalesce fills a CoalescePlan from the header facts
 * gathered by Inspect, and BuildCoalesced then rewrites each group's head in place from that plan.
 */
#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"

namespace nyx::platform::linux {
namespace {

// IP protocol number of TCP, as found in the IPv4 protocol and IPv6 next-header fields.
constexpr uint8_t kProtoTcp = 6;
// Bits of byte 13 of the TCP header.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpCwr = 0x80;
// Largest value of a 16-bit IP length field; a joined group's size is capped at it.
constexpr size_t kMaxIpPacket = 65535;

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Only the low 16 bits of v are stored.
void StoreBE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The complemented checksum, stored as summed.
void StoreChecksum(uint8_t* at, uint64_t sum) {
  // The running sum was taken in native order, and a ones' complement sum does not depend on byte
  // order, so memcpy puts the bytes back in wire order.
  const uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  std::memcpy(at, &c, 2);
}

bool Ipv4HeaderOk(std::span<const uint8_t> p, size_t ihl) {
  // A header summed together with its correct checksum folds to 0xffff, so the stored field needs
  // no separate comparison.
  return ChecksumFold(ChecksumAdd(p.first(ihl))) == 0xffff;
}

// What PlanCoalesce needs of a packet; tcp false when it cannot be joined to anything.
CoalescePlan::Info Inspect(std::span<const uint8_t> p) {
  CoalescePlan::Info in;
  // 40 bytes is the smallest IPv4 header plus TCP header; shorter buffers come back with tcp
  // false.
  if (p.size() < 40) return in;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    // No IP options (flows are compared on the fixed header), no fragments, the exact length.
    if ((p[0] & 0xf) != 5 || p[9] != kProtoTcp || LoadBE16(p.data() + 2) != p.size() ||
        (LoadBE16(p.data() + 6) & 0x3fff) != 0) {
      return in;
    }
    // Mask 0x3fff covers the more-fragments bit and the fragment offset but not DF, so DF packets
    // still qualify.
    in.iph = 20;
  } else if (version == 6) {
    // 60 bytes is the fixed IPv6 header plus a minimal TCP header; the next header must be TCP
    // directly, and the payload length plus 40 must equal the buffer size.
    if (p.size() < 60 || p[6] != kProtoTcp || size_t{LoadBE16(p.data() + 4)} + 40 != p.size()) {
      return in;
    }
    in.v6 = true;
    in.iph = 40;
  } else {
    return in;
  }
  const uint8_t* t = p.data() + in.iph;
  // Data offset counts 32-bit words: a value of 8 gives 32 bytes, that is 12 bytes of options.
  in.th = static_cast<size_t>(t[12] >> 4) * 4;
  if (in.th < 20 || in.iph + in.th >= p.size()) return in;  // no payload: nothing to join
  const uint8_t flags = t[13];
  // ACK must be set and none of SYN, RST, URG, FIN or CWR; PSH passes here and ends a group in
  // PlanCoalesce.
  if ((flags & kTcpAck) == 0 || (flags & (kTcpSyn | kTcpRst | kTcpUrg | kTcpFin | kTcpCwr)) != 0) {
    return in;
  }
  // Example: a 1440-byte IPv4 packet with a 20-byte TCP header carries 1400 payload bytes.
  in.payload = p.size() - in.iph - in.th;
  in.seq = LoadBE32(t + 4);
  in.tcp = true;
  return in;
}

// Whether the IP and TCP checksums of packet i verify (computed once).
bool SumsOk(std::span<const uint8_t> p, CoalescePlan::Info& in) {
  // PlanCoalesce calls this only when a packet otherwise fits a group, and the result is cached in
  // the Info.
  if (!in.checked) {
    in.checked = true;
    const size_t tl = p.size() - in.iph;
    // The TCP sum covers the pseudo-header and the whole segment including its checksum field, so
    // a correct segment folds to 0xffff.
    const uint64_t s = ChecksumAdd(p.subspan(in.iph), PseudoHeaderSum(p, kProtoTcp, tl));
    in.sums_ok = ChecksumFold(s) == 0xffff && (in.v6 || Ipv4HeaderOk(p, in.iph));
  }
  return in.sums_ok;
}

// Same flow and the same IP and TCP header fields where they must match to be joined (all but
// lengths, IDs, checksums, sequence numbers and PSH).
bool SameFlow(std::span<const uint8_t> a, const CoalescePlan::Info& ia, std::span<const uint8_t> b,
              const CoalescePlan::Info& ib) {
  // Equal data offsets are required because the options are compared byte for byte below.
  if (ia.v6 != ib.v6 || ia.th != ib.th) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  // Byte 6 carries DF; its fragment bits are already zero from Inspect. Length, ID and header
  // checksum are not compared.
  if (!ia.v6) {
    // TOS, DF, TTL, protocol, addresses.
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) {
      return false;
    }
  } else {
    // Traffic class and flow label, hop limit, addresses.
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) {
      return false;
    }
  }
  // Compared: bytes 0-3 (ports), 8-12 (acknowledgement and data offset), 13 without PSH, 14-15
  // (window) and the options from 20. Sequence number, checksum and urgent pointer are skipped.
  const uint8_t* s = x + ia.iph;
  const uint8_t* t = y + ib.iph;
  // Ports; acknowledgement; data offset; flags but PSH; window; options.
  return std::memcmp(s, t, 4) == 0 && std::memcmp(s + 8, t + 8, 5) == 0 &&
         ((s[13] ^ t[13]) & ~kTcpPsh) == 0 && std::memcmp(s + 14, t + 14, 2) == 0 &&
         std::memcmp(s + 20, t + 20, ia.th - 20) == 0;
}

}  // namespace

// Adds 32-bit native words into four 64-bit accumulators. End-around carries make 32-bit words
// fold to the same 16-bit result as 16-bit words.
uint64_t ChecksumAdd(std::span<const uint8_t> p, uint64_t sum) {
  const uint8_t* d = p.data();
  size_t n = p.size();
  uint64_t a = 0, b = 0, c = 0, e = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, d, 16);
    a += w[0];
    b += w[1];
    c += w[2];
    e += w[3];
    d += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, d, 4);
    a += w;
    d += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, d, 2);
    b += w;
    d += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the first of a word padded with zero, in the order the bytes are summed.
    uint8_t w[2] = {d[0], 0};
    uint16_t v;
    std::memcpy(&v, w, 2);
    c += v;
  }
  // Each partial sum is below 2^48 for any packet; their total cannot overflow.
  const uint64_t fold = [](uint64_t v) { return (v & 0xffffffff) + (v >> 32); }(sum);
  return fold + (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32) + (c & 0xffffffff) +
         (c >> 32) + (e & 0xffffffff) + (e >> 32);
}

// Repeats because one end-around carry can cause another: 0x2fffe gives 0xfffe + 2 = 0x10000, then
// 0 + 1 = 0x0001.
uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t len) {
  const bool v6 = (ip[0] >> 4) == 6;
  // The source and destination addresses are contiguous: 8 bytes at offset 12 for IPv4, 32 bytes
  // at offset 8 for IPv6.
  uint64_t s = v6 ? ChecksumAdd(ip.subspan(8, 32)) : ChecksumAdd(ip.subspan(12, 8));
  // As 16-bit words this tail is 0, length high, length low and proto. That sums like IPv4's zero,
  // protocol and 16-bit length, and like IPv6's 32-bit length and next header.
  const uint8_t tail[8] = {0,
                           0,
                           static_cast<uint8_t>(len >> 24),
                           static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len),
                           0,
                           proto};
  return ChecksumAdd(tail, s);
}

// ---- segmentation ----

Error GsoSplitter::Start(std::span<uint8_t> pkt, const VirtioNetHdr& hdr) {
  // Resetting first lets a splitter be reused, and a failed Start leaves count_ 0, so Done() is
  // true.
  pkt_ = pkt;
  next_ = 0;
  count_ = 0;
  gso_ = false;
  // The ECN bit only qualifies the type, so it is masked off before comparing.
  const uint8_t type = hdr.gso_type & static_cast<uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    if ((hdr.flags & kVirtioNeedsCsum) != 0) {
      // The checksum field holds the pseudo-header's sum; the bytes from csum_start complete it.
      const size_t start = hdr.csum_start;
      const size_t at = start + hdr.csum_offset;
      // The start must be even because ChecksumAdd sums from an even offset, and the 2-byte field
      // must lie inside the packet.
      if (start % 2 != 0 || at + 2 > pkt.size()) {
        return Error::New(Sprintf("tun: checksum at %d+%d beyond a packet of %d bytes", start,
                                  hdr.csum_offset, pkt.size()));
      }
      // Example: with csum_start 20 and offset 16, byte 36 already holds the pseudo-header sum, so
      // summing from byte 20 and complementing gives the final checksum.
      StoreChecksum(pkt.data() + at, ChecksumAdd(pkt.subspan(start)));
    }
    count_ = 1;
    return Error();
  }
  if (type != kGsoTcpV4 && type != kGsoTcpV6) {
    return Error::New(Sprintf("tun: segmentation type %d not offered", type));
  }
  v6_ = type == kGsoTcpV6;
  // csum_start marks where the TCP header begins, so it is also the IP header length.
  iph_len_ = hdr.csum_start;
  if (pkt.size() < 20 || (pkt[0] >> 4) != (v6_ ? 6 : 4)) {
    return Error::New("tun: segmentation type and IP version disagree");
  }
  if (v6_ ? iph_len_ < 40 || iph_len_ % 2 != 0 : iph_len_ != static_cast<size_t>(pkt[0] & 0xf) * 4 || iph_len_ < 20) {
    return Error::New(Sprintf("tun: TCP header at %d", iph_len_));
  }
  if (hdr.csum_offset != 16 || iph_len_ + 20 > pkt.size() || (!v6_ && pkt[9] != kProtoTcp)) {
    return Error::New("tun: segmentation of a packet that is not TCP");
  }
  const size_t th = static_cast<size_t>(pkt[iph_len_ + 12] >> 4) * 4;
  if (th < 20 || iph_len_ + th > pkt.size()) return Error::New("tun: TCP header beyond the packet");
  if (hdr.gso_size == 0) return Error::New("tun: segment size 0");
  hdr_len_ = iph_len_ + th;
  seg_ = hdr.gso_size;
  const size_t payload = pkt.size() - hdr_len_;
  // Example: 4157 payload bytes at gso_size 1380 give (4157 + 1379) / 1380 = 4 segments, the last
  // with 17 bytes; an empty payload still yields one packet.
  count_ = payload == 0 ? 1 : (payload + seg_ - 1) / seg_;
  gso_ = true;
  return Error();
}

size_t GsoSplitter::NextSize() const {
  if (!gso_) return pkt_.size();
  const size_t payload = pkt_.size() - hdr_len_;
  // The remaining payload is clamped at zero before taking at most seg_: in the example, next_ 3
  // leaves 4157 - 4140 = 17 bytes.
  return hdr_len_ + std::min(seg_, payload - std::min(payload, next_ * seg_));
}

size_t GsoSplitter::Next(std::span<uint8_t> out) {
  const size_t len = NextSize();
  // Calling after Done() or with less room than NextSize() is fatal, so callers check both first.
  if (out.size() < len || Done()) Fatal("GsoSplitter::Next: no room or no packet");
  uint8_t* o = out.data();
  if (!gso_) {
    std::memcpy(o, pkt_.data(), len);
    ++next_;
    return len;
  }
  const size_t off = next_ * seg_;
  std::memcpy(o, pkt_.data(), hdr_len_);
  std::memcpy(o + hdr_len_, pkt_.data() + hdr_len_ + off, len - hdr_len_);
  if (!v6_) {
    StoreBE16(o + 2, len);
    // Each segment gets the original ID plus its index, wrapping modulo 2^16.
    StoreBE16(o + 4, static_cast<uint16_t>(LoadBE16(pkt_.data() + 4) + next_));
    // The field is zeroed so its old value does not enter the new header checksum.
    o[10] = o[11] = 0;
    StoreChecksum(o + 10, ChecksumAdd(std::span<const uint8_t>(o, iph_len_)));
  } else {
    // IPv6 payload length excludes only the 40-byte fixed header.
    StoreBE16(o + 4, len - 40);
  }
  uint8_t* t = o + iph_len_;
  // The sequence number advances by the payload offset and wraps modulo 2^32.
  StoreBE32(t + 4, LoadBE32(pkt_.data() + iph_len_ + 4) + static_cast<uint32_t>(off));
  uint8_t flags = t[13];
  // next_ + 1 < count_ holds for every segment except the last.
  if (next_ + 1 < count_) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (next_ > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
  t[13] = flags;
  // The full TCP checksum replaces the partial pseudo-header sum that was copied from the
  // super-packet.
  t[16] = t[17] = 0;
  const size_t tl = len - iph_len_;
  StoreChecksum(t + 16, ChecksumAdd(std::span<const uint8_t>(t, tl),
                                    PseudoHeaderSum(std::span<const uint8_t>(o, len), kProtoTcp, tl)));
  ++next_;
  return len;
}

// ---- coalescing ----

void PlanCoalesce(std::span<const std::span<uint8_t>> pkts, CoalescePlan& plan) {
  const size_t n = pkts.size();
  plan.groups.clear();
  // Links start as kEnd on every call, while info and groups keep their capacity between batches.
  plan.next.assign(n, CoalescePlan::kEnd);
  plan.info.resize(n);
  // Every packet is inspected up front, so a head's Info is ready when later packets are compared
  // with it.
  for (size_t i = 0; i < n; ++i) plan.info[i] = Inspect(pkts[i]);

  // Groups still open to more segments are looked for among the most recent few.
  constexpr size_t kLookBack = 8;
  for (size_t i = 0; i < n; ++i) {
    CoalescePlan::Info& in = plan.info[i];
    if (in.tcp) {
      // Only the last kLookBack groups are searched, newest first: with 20 groups, indices 19 down
      // to 12.
      const size_t stop = plan.groups.size() > kLookBack ? plan.groups.size() - kLookBack : 0;
      bool joined = false;
      for (size_t gi = plan.groups.size(); gi-- > stop;) {
        CoalescePlan::Group& g = plan.groups[gi];
        CoalescePlan::Info& head = plan.info[g.head];
        // Groups whose head is not TCP are skipped. The first same-flow group found is that flow's
        // latest, and the search stops there either way.
        if (!head.tcp || !SameFlow(pkts[g.head], head, pkts[i], in)) continue;
        // The flow's latest group: join it or start the flow's next one.
        const bool fits = !g.closed && g.count < kMaxCoalesce && in.payload <= g.seg &&
                          g.bytes + in.payload <= kMaxIpPacket &&
                          in.seq == head.seq + static_cast<uint32_t>(g.bytes - head.iph - head.th) &&
                          SumsOk(pkts[i], in) && SumsOk(pkts[g.head], head);
        // The sequence check expects the payload already joined: with head seq 1000 and one
        // 1000-byte payload, the next packet must start at 2000. Checksums are checked last, so
        // only otherwise fitting candidates pay for them. A misfit closes the group, so later
        // packets of the flow cannot join it out of order.
        if (!fits) {
          g.closed = true;
          break;
        }
        // Links i after the group's last member through next, so members need not be adjacent in
        // pkts.
        plan.next[g.last] = i;
        g.last = i;
        ++g.count;
        g.bytes += in.payload;
        // A shorter payload can only be a group's final segment, and PSH also ends the group.
        if (in.payload < g.seg || (pkts[i][in.iph + 13] & kTcpPsh) != 0) g.closed = true;
        joined = true;
        break;
      }
      if (joined) continue;
    }
    CoalescePlan::Group g;
    g.head = i;
    g.last = i;
    g.count = 1;
    // bytes counts the head's headers once; joined members add only their payload.
    g.bytes = pkts[i].size();
    g.seg = in.payload;
    g.closed = !in.tcp || (pkts[i][in.iph + 13] & kTcpPsh) != 0;
    plan.groups.push_back(g);
  }
}

VirtioNetHdr BuildCoalesced(std::span<const std::span<uint8_t>> pkts, const CoalescePlan& plan,
                            const CoalescePlan::Group& g) {
  // A group of one keeps its own headers and checksums, and the all-zero header asks the kernel
  // for nothing.
  if (g.count < 2) return VirtioNetHdr{};
  const CoalescePlan::Info& in = plan.info[g.head];
  // The head packet is rewritten in place.
  uint8_t* p = pkts[g.head].data();
  if (!in.v6) {
    StoreBE16(p + 2, g.bytes);
    p[10] = p[11] = 0;
    StoreChecksum(p + 10, ChecksumAdd(std::span<const uint8_t>(p, in.iph)));
  } else {
    // Inspect admits IPv6 only with a 40-byte header, so the payload length is everything after
    // it.
    StoreBE16(p + 4, g.bytes - 40);
  }
  uint8_t* t = p + in.iph;
  // A group with more than one member has PSH, if at all, only on its last member, because PSH
  // closes a group.
  if ((pkts[g.last][plan.info[g.last].iph + 13] & kTcpPsh) != 0) t[13] |= kTcpPsh;
  // The partial checksum: the pseudo-header's sum, not complemented; the kernel adds the rest.
  const uint16_t partial =
      ChecksumFold(PseudoHeaderSum(std::span<const uint8_t>(p, in.iph + in.th), kProtoTcp,
                                   g.bytes - in.iph));
  // The uncomplemented partial sum is stored in native order and overwrites the head's full
  // checksum.
  std::memcpy(t + 16, &partial, 2);
  VirtioNetHdr h;
  h.flags = kVirtioNeedsCsum;
  h.gso_type = in.v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.hdr_len = static_cast<uint16_t>(in.iph + in.th);
  // Every member except the last has exactly the head's payload size.
  h.gso_size = static_cast<uint16_t>(g.seg);
  h.csum_start = static_cast<uint16_t>(in.iph);
  h.csum_offset = 16;
  return h;
}

std::span<uint8_t> TcpPayload(std::span<uint8_t> pkt, const CoalescePlan& plan, size_t i) {
  const CoalescePlan::Info& in = plan.info[i];
  return pkt.subspan(in.iph + in.th);
}

}  // namespace nyx::platform::linux
