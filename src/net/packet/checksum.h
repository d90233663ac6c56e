#pragma once
// Rewriting a packet's source or destination address in place, with an incremental update
// (RFC 1624) of every checksum that covers it: the IPv4 header checksum and the TCP, UDP, DCCP
// and ICMPv6 checksums over their pseudo-headers. ICMPv4, SCTP and GRE checksums do not cover
// the addresses and stay as they are. An IPv4 UDP checksum of 0 ("none", RFC 768) stays 0.
//
// The address must be of the packet's family (a programming error otherwise); a packet that
// did not decode as IP is left alone.

#include "base/netip.h"
#include "net/packet/packet.h"

namespace nyx::packet {

void UpdateSrcAddr(Parsed& q, const Addr& a);
void UpdateDstAddr(Parsed& q, const Addr& a);

}  // namespace nyx::packet
