#pragma once
// The mesh's address ranges and service addresses:
//   IPv4 mesh range   100.64.0.0/10 (the CGNAT range) without 100.115.92.0/23
//   IPv6 mesh range   fd7a:115c:a1e0::/48 (the ULA range)
//   service address   100.100.100.100 and fd7a:115c:a1e0::53
//
// The membership tests take addresses as they are: an IPv4-mapped IPv6 address is IPv6 and
// so never a mesh IPv4 address; callers that accept mapped forms Unmap() first.

#include "base/netip.h"

namespace nyx::cvaddr {

// 100.64.0.0/10.
Prefix CGNATRange();
// 100.115.92.0/23, inside the CGNAT range but never a mesh address.
Prefix ChromeOSVMRange();
// fd7a:115c:a1e0::/48.
Prefix CorvaneULARange();
// 0.0.0.0/0 and ::/0.
Prefix AllIPv4();
Prefix AllIPv6();

// 100.100.100.100.
constexpr Addr CorvaneServiceIP() { return Addr::From4(0x64646464); }
// fd7a:115c:a1e0::53.
constexpr Addr CorvaneServiceIPv6() { return Addr::From16(0xfd7a115ca1e00000ull, 0x53); }

// An IPv4 address in 100.64.0.0/10 but not in 100.115.92.0/23.
constexpr bool IsCorvaneIPv4(const Addr& a) {
  return a.Is4() && (a.V4() >> 22) == (0x64400000u >> 22) && (a.V4() >> 9) != (0x64735c00u >> 9);
}
// An IPv6 address (without a zone) in fd7a:115c:a1e0::/48.
inline bool IsCorvaneIPv6(const Addr& a) {
  return a.Is6() && !a.HasZone() && (a.Hi() >> 16) == 0xfd7a115ca1e0ull;
}
// A mesh address of either family.
inline bool IsCorvaneIP(const Addr& a) { return IsCorvaneIPv4(a) || IsCorvaneIPv6(a); }

}  // namespace nyx::cvaddr
