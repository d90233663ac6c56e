/*
 * Tests the offload code against an independent big-endian checksum reference and hand-built
 * packets. Make builds valid IPv4 or IPv6 TCP packets from a Seg, MakeSuper turns one into the
 * super-packet the kernel would hand over, Split drives GsoSplitter over it, and WritePlan
 * reassembles what PlanCoalesce and BuildCoalesced would write. The tests check split segments
 * field by field, the completion of partial checksums, the rejection of bad headers, a split then
 * join round trip, which sequences are joined, and ChecksumAdd over awkward lengths.
 */
#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nyx::platform::linux {
namespace {

// Local TCP flag bits, independent of the constants in the code under test.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void PutBe16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A plain reference checksum, word by word in network order (independent of the code tested).
uint32_t RefSum(const std::vector<uint8_t>& b, uint32_t sum = 0) {
  // Byte pairs form big-endian words; a trailing odd byte is the high half of a zero-padded word.
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2 != 0) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}
uint16_t RefFold(uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool IsV6(const std::vector<uint8_t>& p) { return (p[0] >> 4) == 6; }
size_t IpHdrLen(const std::vector<uint8_t>& p) { return IsV6(p) ? 40 : (p[0] & 0xf) * 4u; }

// Whether the TCP checksum of packet p (and for IPv4 its header checksum) verifies.
bool ChecksumsValid(const std::vector<uint8_t>& p) {
  const size_t ih = IpHdrLen(p);
  std::vector<uint8_t> pseudo;
  if (IsV6(p)) {
    // The pseudo-header is the addresses, then zero, protocol 6 and a 16-bit length. For IPv6 this
    // sums the same as its 32-bit length form while the length fits in 16 bits.
    pseudo.assign(p.begin() + 8, p.begin() + 40);
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    // An IPv4 header summed with a correct checksum folds to 0xffff.
    if (RefFold(RefSum(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(ih)))) != 0xffff) {
      return false;
    }
  }
  const size_t tl = p.size() - ih;
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(tl >> 8), static_cast<uint8_t>(tl)});
  return RefFold(RefSum(std::vector<uint8_t>(p.begin() + static_cast<long>(ih), p.end()),
                        RefSum(pseudo))) == 0xffff;
}

// Rewrites the IPv4 header checksum (over 20 bytes) and the TCP checksum in network order, zeroing
// each field first so its old value is not summed.
void FixChecksums(std::vector<uint8_t>& p) {
  const size_t ih = IpHdrLen(p);
  if (!IsV6(p)) {
    p[10] = p[11] = 0;
    PutBe16(&p[10], static_cast<uint16_t>(~RefFold(RefSum(std::vector<uint8_t>(p.begin(), p.begin() + 20)))));
  }
  p[ih + 16] = p[ih + 17] = 0;
  std::vector<uint8_t> pseudo =
      IsV6(p) ? std::vector<uint8_t>(p.begin() + 8, p.begin() + 40)
              : std::vector<uint8_t>(p.begin() + 12, p.begin() + 20);
  const size_t tl = p.size() - ih;
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(tl >> 8), static_cast<uint8_t>(tl)});
  PutBe16(&p[ih + 16],
          static_cast<uint16_t>(~RefFold(RefSum(std::vector<uint8_t>(p.begin() + static_cast<long>(ih), p.end()),
                                                RefSum(pseudo)))));
}

// The defaults describe an ACK with a 100-byte payload from port 40000 to 5201; tests override
// single fields.
struct Seg {
  bool v6 = false;
  size_t payload = 100;
  uint32_t seq = 1000;
  uint8_t flags = kAck;
  size_t options = 0;  // bytes of TCP options (a multiple of 4)
  uint16_t sport = 40000;
  uint16_t id = 7;
  uint8_t fill = 0;  // payload byte i is fill + i
};

// A TCP packet with valid checksums.
std::vector<uint8_t> Make(const Seg& s) {
  // Addresses, ports, acknowledgement 0x11223344 and window 512 are fixed, so packets differing
  // only in seq, payload, id or fill share a flow for PlanCoalesce.
  const size_t ih = s.v6 ? 40 : 20;
  const size_t th = 20 + s.options;
  std::vector<uint8_t> p(ih + th + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    PutBe16(&p[4], static_cast<unsigned>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<uint8_t>(0x20 + i);
      p[24 + i] = static_cast<uint8_t>(0x40 + i);
    }
  } else {
    p[0] = 0x45;
    PutBe16(&p[2], static_cast<unsigned>(p.size()));
    PutBe16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
  }
  uint8_t* t = &p[ih];
  PutBe16(t, s.sport);
  PutBe16(t + 2, 5201);
  PutBe32(t + 4, s.seq);
  PutBe32(t + 8, 0x11223344);
  // Data offset in 32-bit words: 12 option bytes give 32 / 4 = 8.
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = s.flags;
  PutBe16(t + 14, 512);
  for (size_t i = 0; i < s.options; ++i) t[20 + i] = i % 4 == 0 ? 1 : static_cast<uint8_t>(i);  // NOPs and bytes
  for (size_t i = 0; i < s.payload; ++i) p[ih + th + i] = static_cast<uint8_t>(s.fill + i);
  // Checksums are computed last, over the final bytes.
  FixChecksums(p);
  return p;
}

// The super-packet the kernel would hand over for `s` cut at gso bytes: the checksum field holds
// the pseudo-header sum only.
std::vector<uint8_t> MakeSuper(const Seg& s, VirtioNetHdr& hdr, uint16_t gso) {
  std::vector<uint8_t> p = Make(s);
  const size_t ih = s.v6 ? 40 : 20;
  // Mirrors a kernel TSO header: csum_start at the TCP header and csum_offset 16 at its checksum.
  hdr = {};
  hdr.flags = kVirtioNeedsCsum;
  hdr.gso_type = s.v6 ? kGsoTcpV6 : kGsoTcpV4;
  hdr.hdr_len = static_cast<uint16_t>(ih + 20 + s.options);
  hdr.gso_size = gso;
  hdr.csum_start = static_cast<uint16_t>(ih);
  hdr.csum_offset = 16;
  // The full TCP checksum is replaced by the pseudo-header sum alone, in native order, as the
  // kernel leaves it.
  const uint16_t partial = ChecksumFold(PseudoHeaderSum(p, 6, p.size() - ih));
  std::memcpy(&p[ih + 16], &partial, 2);
  return p;
}

std::vector<std::vector<uint8_t>> Split(std::vector<uint8_t>& pkt, const VirtioNetHdr& hdr) {
  GsoSplitter sp;
  Error err = sp.Start(pkt, hdr);
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::vector<uint8_t>> out;
  // A failed Start ends the loop at once, giving no packets.
  while (!err && !sp.Done()) {
    // Three spare bytes check that Next writes exactly NextSize() bytes into a larger buffer; its
    // return value trims the buffer.
    std::vector<uint8_t> b(sp.NextSize() + 3);
    b.resize(sp.Next(b));
    out.push_back(std::move(b));
  }
  return out;
}

TEST(TunOffload, SplitsSuperPacketsIntoValidSegments) {
  struct Case {
    std::string name;
    Seg seg;
    uint16_t gso;
  };
  // Examples: 4157 / 1380 gives 4 segments with a 17-byte tail; 2501 / 333 gives 8; 4000 / 1448
  // gives 3, with seq wrapping on the second and ID 0xfffe on the third; 65495 / 1240 gives 53.
  const Case cases[] = {
      {"v4 even cut", {.payload = 1380 * 4, .seq = 5000}, 1380},
      {"v4 short last segment", {.payload = 1380 * 3 + 17}, 1380},
      {"v4 FIN PSH CWR", {.payload = 3000, .flags = kAck | kPsh | kFin | kCwr}, 1000},
      {"v4 options and odd sizes", {.payload = 2501, .options = 12}, 333},
      {"v4 sequence wraps", {.payload = 4000, .seq = 0xffffff00u, .id = 0xfffe}, 1448},
      {"v4 one segment", {.payload = 900, .flags = kAck | kPsh}, 1380},
      {"v4 64 KB", {.payload = 65535 - 40, .fill = 9}, 1240},
      {"v6 even cut", {.v6 = true, .payload = 1220 * 5}, 1220},
      {"v6 FIN PSH CWR odd", {.v6 = true, .payload = 3001, .flags = kAck | kPsh | kFin | kCwr, .options = 12}, 1208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioNetHdr hdr;
    std::vector<uint8_t> super = MakeSuper(c.seg, hdr, c.gso);
    const std::vector<uint8_t> original = Make(c.seg);
    const size_t ih = c.seg.v6 ? 40 : 20, th = 20 + c.seg.options;
    const auto segs = Split(super, hdr);
    // The expected count is the ceiling of payload over gso_size.
    const size_t want = (c.seg.payload + c.gso - 1) / c.gso;
    ASSERT_EQ(segs.size(), want);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = segs[i];
      const bool last = i + 1 == segs.size();
      // Every segment except the last holds exactly gso bytes; the last holds the remainder.
      ASSERT_EQ(s.size(), ih + th + (last ? c.seg.payload - i * c.gso : c.gso));
      if (c.seg.v6) {
        EXPECT_EQ(Be16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(Be16(&s[2]), s.size());
        // IDs rise by one per segment, truncated to 16 bits to match the wrap.
        EXPECT_EQ(Be16(&s[4]), static_cast<uint16_t>(c.seg.id + i));
      }
      // Sequence numbers advance by the payload already sent, modulo 2^32.
      EXPECT_EQ(Be32(&s[ih + 4]), static_cast<uint32_t>(c.seg.seq + i * c.gso));
      uint8_t want_flags = c.seg.flags;
      // FIN and PSH survive only on the last segment, CWR only on the first.
      if (!last) want_flags &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) want_flags &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(s[ih + 13], want_flags);
      EXPECT_TRUE(ChecksumsValid(s));
      // Everything else of the headers as in the super-packet.
      EXPECT_EQ(std::vector<uint8_t>(s.begin() + static_cast<long>(ih), s.begin() + static_cast<long>(ih + 4)),
                std::vector<uint8_t>(original.begin() + static_cast<long>(ih), original.begin() + static_cast<long>(ih + 4)));
      // Options are copied unchanged into every segment; the ports were compared just above.
      EXPECT_EQ(0, std::memcmp(&s[ih + 20], &original[ih + 20], c.seg.options));
      // The payloads, concatenated, must give back the original payload byte for byte.
      joined.insert(joined.end(), s.begin() + static_cast<long>(ih + th), s.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(original.begin() + static_cast<long>(ih + th), original.end()));
  }
}

TEST(TunOffload, CompletesPartialChecksumsAndRejectsBadHeaders) {
  // A single packet with its checksum left to finish.
  std::vector<uint8_t> p = Make({.payload = 301});
  const std::vector<uint8_t> want = p;
  const uint16_t partial = ChecksumFold(PseudoHeaderSum(p, 6, p.size() - 20));
  // Byte 36 is the TCP checksum after a 20-byte IPv4 header (20 + 16); it now holds only the
  // pseudo-header sum.
  std::memcpy(&p[36], &partial, 2);
  VirtioNetHdr hdr{.flags = kVirtioNeedsCsum, .csum_start = 20, .csum_offset = 16};
  auto segs = Split(p, hdr);
  ASSERT_EQ(segs.size(), 1u);
  // Start completes the checksum, so the packet equals the fully checksummed original.
  EXPECT_EQ(segs[0], want);

  // A packet without a header passes as it is.
  std::vector<uint8_t> plain = Make({.payload = 10});
  // An all-zero header means no segmentation and no checksum to finish.
  segs = Split(plain, VirtioNetHdr{});
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], Make({.payload = 10}));

  struct Bad {
    std::string name;
    VirtioNetHdr hdr;
    bool v6;
  };
  // Each case fails a different check in Start: type 3 is not offered, an IPv6 type meets an IPv4
  // packet, 24 differs from IHL 5 times 4, gso_size is 0, a checksum at 2020 lies beyond a
  // 540-byte packet, and an IPv6 start is below 40.
  const Bad bad[] = {
      {"UDP segmentation", {.gso_type = 3, .gso_size = 100, .csum_start = 20, .csum_offset = 6}, false},
      {"v6 type on v4", {.gso_type = kGsoTcpV6, .gso_size = 100, .csum_start = 40, .csum_offset = 16}, false},
      {"header start wrong", {.gso_type = kGsoTcpV4, .gso_size = 100, .csum_start = 24, .csum_offset = 16}, false},
      {"segment size 0", {.gso_type = kGsoTcpV4, .gso_size = 0, .csum_start = 20, .csum_offset = 16}, false},
      {"checksum beyond", {.flags = kVirtioNeedsCsum, .csum_start = 20, .csum_offset = 2000}, false},
      {"v6 start short", {.gso_type = kGsoTcpV6, .gso_size = 100, .csum_start = 20, .csum_offset = 16}, true},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> q = Make({.v6 = b.v6, .payload = 500});
    GsoSplitter sp;
    // Error tests true when set, so every Start here must fail.
    EXPECT_TRUE(sp.Start(q, b.hdr));
  }
}

// Writes the plan's groups as the kernel would take them: each joined packet rebuilt from its
// head and the members' payloads, with the header it comes with.
struct Written {
  VirtioNetHdr hdr;
  std::vector<uint8_t> pkt;
};
std::vector<Written> WritePlan(std::vector<std::vector<uint8_t>>& pkts) {
  // The spans alias pkts, so BuildCoalesced's edits to heads land in the caller's packets.
  std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
  CoalescePlan plan;
  PlanCoalesce(spans, plan);
  std::vector<Written> out;
  for (const auto& g : plan.groups) {
    Written w;
    w.hdr = BuildCoalesced(spans, plan, g);
    w.pkt.assign(spans[g.head].begin(), spans[g.head].end());
    for (size_t i = plan.next[g.head]; i != CoalescePlan::kEnd; i = plan.next[i]) {
      auto p = TcpPayload(spans[i], plan, i);
      w.pkt.insert(w.pkt.end(), p.begin(), p.end());
    }
    out.push_back(std::move(w));
  }
  return out;
}

TEST(TunOffload, SplitThenJoinGivesTheSuperPacketBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    // 7855 payload bytes at 1300 per segment give 7 segments, the last of 55; 12 option bytes make
    // the TCP header 32 bytes.
    const Seg seg{.v6 = v6, .payload = 1300 * 6 + 55, .flags = kAck | kPsh, .options = 12};
    VirtioNetHdr hdr;
    std::vector<uint8_t> super = MakeSuper(seg, hdr, 1300);
    auto segs = Split(super, hdr);
    ASSERT_EQ(segs.size(), 7u);
    // All seven segments qualify, so they form one group.
    auto written = WritePlan(segs);
    ASSERT_EQ(written.size(), 1u);
    const Written& w = written[0];
    EXPECT_EQ(w.hdr.flags, kVirtioNeedsCsum);
    EXPECT_EQ(w.hdr.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(w.hdr.gso_size, 1300);
    EXPECT_EQ(w.hdr.csum_start, v6 ? 40 : 20);
    EXPECT_EQ(w.hdr.csum_offset, 16);
    EXPECT_EQ(w.hdr.hdr_len, (v6 ? 40 : 20) + 32);
    // The kernel's view: the same bytes as the super-packet read, partial checksum included
    // (PSH came back with the last segment).
    EXPECT_EQ(w.pkt, MakeSuper(seg, hdr, 1300));
  }
}

TEST(TunOffload, JoinsOnlyWhatMayBeJoined) {
  auto at = [](Seg s, uint32_t seq) {
    s.seq = seq;
    return Make(s);
  };
  // 1000-byte payloads, so in-order neighbours are 1000 apart in sequence.
  const Seg a{.payload = 1000};
  const Seg other_flow{.payload = 1000, .sport = 40001};
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<size_t> group_sizes;  // of the groups written, in order
  };
  std::vector<uint8_t> corrupt = at(a, 2000);
  // Flipping a payload bit breaks the TCP checksum, so SumsOk rejects the packet.
  corrupt.back() ^= 1;
  // group_sizes counts segments per written packet. A gap or a retransmission closes a group, and
  // the misfit starts the next one. A damaged segment neither joins a group nor lets the next one
  // join it. A shorter segment joins and then closes the group, and a longer one cannot follow a
  // shorter head.
  std::vector<Case> cases = {
      {"in order", {at(a, 1000), at(a, 2000), at(a, 3000)}, {3}},
      {"gap in sequence", {at(a, 1000), at(a, 2500), at(a, 3500)}, {1, 2}},
      {"retransmission", {at(a, 1000), at(a, 2000), at(a, 1000)}, {2, 1}},
      {"damaged segment", {at(a, 1000), corrupt, at(a, 3000)}, {1, 1, 1}},
      {"shorter segment ends the group", {at(a, 1000), Make({.payload = 400, .seq = 2000}), at(a, 2400)}, {2, 1}},
      {"longer segment starts another", {Make({.payload = 400, .seq = 600}), at(a, 1000)}, {1, 1}},
      {"PSH ends the group", {at(a, 1000), Make({.payload = 1000, .seq = 2000, .flags = kAck | kPsh}), at(a, 3000)}, {2, 1}},
      {"SYN never joined", {Make({.payload = 1000, .seq = 0, .flags = kAck | kSyn}), at(a, 1000)}, {1, 1}},
      {"pure ACKs never joined", {Make({.payload = 0}), Make({.payload = 0})}, {1, 1}},
      {"flows interleaved", {at(a, 1000), at(other_flow, 1000), at(a, 2000), at(other_flow, 2000)}, {2, 2}},
      {"v4 and v6 apart", {at(a, 1000), Make({.v6 = true, .payload = 1000, .seq = 2000})}, {1, 1}},
      {"options differ", {at(a, 1000), Make({.payload = 1000, .seq = 2000, .options = 4})}, {1, 1}},
  };
  // 64 KB at most.
  Case big{"64 KB at most", {}, {}};
  // 70 packets of 1440 bytes: 1440 + 45 * 1400 = 64440 fits in 65535 but one more would not, so 46
  // join and the remaining 24 form a second group.
  for (uint32_t i = 0; i < 70; ++i) big.pkts.push_back(at({.payload = 1400}, 1000 + i * 1400));
  big.group_sizes = {46, 24};
  cases.push_back(big);

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied first because BuildCoalesced rewrites head packets.
    std::vector<std::vector<uint8_t>> originals = c.pkts;
    auto written = WritePlan(c.pkts);
    std::vector<size_t> sizes;
    size_t total_payload = 0;
    for (const auto& w : written) {
      const size_t ih = IsV6(w.pkt) ? 40 : 20;
      const size_t th = (w.pkt[ih + 12] >> 4) * 4u;
      const size_t seg = w.hdr.gso_size;
      // Segments per written packet: the ceiling of payload over gso_size, or 1 for an unjoined
      // packet.
      sizes.push_back(seg == 0 ? 1 : (w.pkt.size() - ih - th + seg - 1) / seg);
      total_payload += w.pkt.size() - ih - th;
      EXPECT_LE(w.pkt.size(), 65535u);
      // An unjoined packet comes with an all-zero header.
      if (w.hdr.gso_type == kGsoNone) {
        EXPECT_EQ(w.hdr.flags, 0);
      } else {
        // A joined packet's IP length field must match its rebuilt size.
        EXPECT_EQ(IsV6(w.pkt) ? Be16(&w.pkt[4]) + 40u : Be16(&w.pkt[2]), w.pkt.size());
      }
    }
    EXPECT_EQ(sizes, c.group_sizes);
    // No payload lost or doubled.
    size_t want_payload = 0;
    for (const auto& p : originals) {
      const size_t ih = IsV6(p) ? 40 : 20;
      want_payload += p.size() - ih - (p[ih + 12] >> 4) * 4u;
    }
    EXPECT_EQ(total_payload, want_payload);
  }
}

TEST(TunOffload, ChecksumOfOddLengthsAndLargeSums) {
  // The lengths exercise the 16-byte loop, the 4-byte loop and the 2- and 1-byte tails; 65535
  // bytes makes the sums large.
  for (size_t n : {0, 1, 2, 3, 15, 16, 17, 1499, 65535}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xff - i * 7);
    // Feeding a sum back in tests a nonzero incoming sum.
    const uint16_t got = ChecksumFold(ChecksumAdd(b, ChecksumAdd(b)));
    uint8_t bytes[2];
    // ChecksumFold returns bytes in the order summed, so read as big-endian they must equal the
    // reference.
    std::memcpy(bytes, &got, 2);
    EXPECT_EQ(Be16(bytes), RefFold(RefSum(b, RefSum(b))));
  }
}

}  // namespace
}  // namespace nyx::platform::linux
