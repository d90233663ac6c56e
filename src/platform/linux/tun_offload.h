#pragma once
// TCP segmentation and coalescing for a TUN device opened with a virtio-net header
// (IFF_VNET_HDR) and TCP segmentation offload (TUNSETOFFLOAD with TSO4/TSO6).
//
// Reading, the kernel hands TCP "super-packets" of up to 64 KB with a header that says how to
// cut them (gso_size bytes of payload per segment) and packets whose checksum it left for us to
// finish. GsoSplitter cuts a super-packet into the packets the peer must see: each with its own
// IP length, IPv4 ID, TCP sequence number, flags (FIN and PSH on the last segment only, CWR on
// the first only) and checksums.
//
// Writing, consecutive TCP segments of one flow are joined into one super-packet for the kernel
// (PlanCoalesce, then BuildCoalesced): one system call and one pass through the kernel's TCP
// receive path instead of one per segment. Only segments whose checksums are right are joined,
// so the kernel, which trusts a joined packet's checksum, never takes damaged data; anything
// else is written as it is, and the kernel judges it.
//
// Header fields are in the host's byte order (the TUN device's legacy virtio byte order).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace nyx::platform::linux {

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr size_t kVirtioNetHdrLen = 10;
static_assert(sizeof(VirtioNetHdr) == kVirtioNetHdrLen);

inline constexpr uint8_t kVirtioNeedsCsum = 1;    // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;            // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;           // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;           // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoEcn = 0x80;          // VIRTIO_NET_HDR_GSO_ECN

// The Internet checksum's running sum of p (as if p started at an even offset), to be folded.
uint64_t ChecksumAdd(std::span<const uint8_t> p, uint64_t sum = 0);
// The folded 16-bit sum, in the byte order of the bytes summed (store it with memcpy).
uint16_t ChecksumFold(uint64_t sum);
// The sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet `ip` for a transport part of
// `len` bytes and protocol `proto`.
uint64_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t len);

// Cuts one packet read from the TUN device (after its virtio-net header) into the packets to
// send. Start checks the packet and its header; Next writes the packets one by one.
class GsoSplitter {
 public:
  // Error when the header asks for something this cannot do or the packet does not match it.
  // The packet must stay in place until the last Next.
  Error Start(std::span<uint8_t> pkt, const VirtioNetHdr& hdr);
  bool Done() const { return next_ >= count_; }
  // The size of the next packet.
  size_t NextSize() const;
  // Writes the next packet to out (at least NextSize() bytes); returns its size.
  size_t Next(std::span<uint8_t> out);

 private:
  std::span<uint8_t> pkt_;
  bool gso_ = false;
  bool v6_ = false;
  size_t iph_len_ = 0;
  size_t hdr_len_ = 0;  // IP and TCP headers
  size_t seg_ = 0;      // payload bytes per segment
  size_t count_ = 0;
  size_t next_ = 0;
};

// How to write a batch of packets: groups of packets to join, each written as one. Reused
// between batches (nothing is allocated once it has grown to the batch size).
struct CoalescePlan {
  struct Group {
    size_t head = 0;   // the first packet
    size_t last = 0;   // the last packet joined so far
    size_t count = 0;  // packets in the group
    size_t bytes = 0;  // the size of the joined packet
    size_t seg = 0;    // payload bytes of each segment but the last
    bool closed = false;
  };
  // Per packet of the batch, what the planning found in its headers.
  struct Info {
    bool tcp = false;  // a TCP segment that might be joined
    bool v6 = false;
    bool checked = false;  // its checksums verified
    bool sums_ok = false;
    size_t iph = 0;
    size_t th = 0;
    size_t payload = 0;
    uint32_t seq = 0;
  };
  std::vector<Group> groups;   // in the order of their first packets
  std::vector<size_t> next;    // next[i]: the packet after i in its group, kEnd at the end
  std::vector<Info> info;
  static constexpr size_t kEnd = static_cast<size_t>(-1);
};

// The most segments joined into one packet.
inline constexpr size_t kMaxCoalesce = 64;

// Plans how to write the packets pkts (each an IP packet, exactly its IP length): consecutive
// in-order TCP segments of one flow with the same ACK number, window and options, equal payload
// sizes (the last may be smaller), ACK set and no SYN, RST, URG, FIN or CWR (PSH ends a group),
// whose checksums verify, up to 64 KB, become one group; every other packet is a group of its
// own. Segments of other flows may lie between the members of a group; a flow's packets keep
// their order.
void PlanCoalesce(std::span<const std::span<uint8_t>> pkts, CoalescePlan& plan);

// Turns the head of a group into the head of the joined packet (its IP length, IPv4 header
// checksum, PSH from the last segment and the partial TCP checksum) and returns the virtio-net
// header to write in front of it; the payloads of the other members follow it in their order
// (TcpPayload). For a group of one, the header is all zero and the packet is left as it is.
VirtioNetHdr BuildCoalesced(std::span<const std::span<uint8_t>> pkts, const CoalescePlan& plan,
                            const CoalescePlan::Group& g);

// The TCP payload of a member of a joined group.
std::span<uint8_t> TcpPayload(std::span<uint8_t> pkt, const CoalescePlan& plan, size_t i);

}  // namespace nyx::platform::linux
