#pragma once
// Packets and filters for the wrapper's tests and benchmark: real IP packets with correct
// checksums (the wrapper rewrites addresses and must keep them right), and a checker.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ipset.h"
#include "base/netip.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"

namespace nyx::cvtun::testing {

// A WireGuard configuration as SetWGConfig reads it: this node's addresses and, per peer, its
// allowed prefixes, masquerade addresses and jail flag.
struct Peer {
  std::vector<Prefix> AllowedIPs;
  std::optional<Addr> V4MasqAddr, V6MasqAddr;
  bool IsJailed = false;
};
struct Config {
  std::vector<Prefix> Addresses;
  std::vector<Peer> Peers;
};

// An IPv4 or IPv6 packet of `proto` (TCP or UDP) from src to dst with `payload`, its IP header
// and transport checksums filled in.
std::vector<uint8_t> TransportPacket(packet::Proto proto, const AddrPort& src, const AddrPort& dst,
                                     uint8_t tcpFlags = packet::TCPAck,
                                     std::span<const uint8_t> payload = {});
// An ICMP echo request (IPv4 or IPv6 by the addresses) with the given identifier, sequence
// number and data.
std::vector<uint8_t> EchoRequest(const Addr& src, const Addr& dst, uint16_t id, uint16_t seq,
                                 std::span<const uint8_t> data);
// Whether the IPv4 header checksum (IPv4) and the TCP, UDP or ICMPv6 checksum over the
// pseudo-header check out.
bool ChecksumsValid(std::span<const uint8_t> pkt);

// A filter that accepts every flow to the given local networks from anywhere (nullptr nets:
// everything is local).
std::shared_ptr<filter::Filter> AllowAll(const IPSet* local = nullptr);
// A filter with rules for `n` unrelated sources before a last rule allowing everything, so the
// rule scan does real work.
std::shared_ptr<filter::Filter> ManyRules(size_t n);
IPSet Everything();

}  // namespace nyx::cvtun::testing
