#pragma once
// Socket addresses to and from AddrPort, for the socket implementations of linux/ and windows/.
// The including file includes its system's socket headers first: sockaddr_storage,
// sockaddr_in, sockaddr_in6, htons, ntohs and getaddrinfo are named alike on every system.

#include <array>
#include <cstdint>
#include <cstring>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip.h"
#include "platform/socket_addr.h"

namespace nyx::platform {

struct SockAddr {
  sockaddr_storage ss{};
  int len = 0;  // the bytes of ss in use
};

// ap as an address of the socket's family: an IPv4 socket takes IPv4 (or IPv4-mapped IPv6)
// addresses; an invalid address is the unspecified one.
inline SockAddr ToSockAddr(const AddrPort& ap, bool v6) {
  SockAddr out;
  const Addr a = ap.Addr();
  if (!v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    if (a.IsValid()) {
      const auto b = a.Unmap().As4();
      std::memcpy(&sin->sin_addr, b.data(), 4);
    }
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.Port());
    if (a.IsValid()) {
      const auto b = a.As16();
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
    }
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// Invalid for a family other than IPv4 and IPv6.
inline AddrPort FromSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort(AddrFrom4(b), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return AddrPort(AddrFrom16(b), ntohs(sin6->sin6_port));
  }
  return AddrPort();
}

// An address to dial, of a network allowing `fam` (socket_addr.h): an IP literal, or a name
// looked up with the system resolver (its first IPv4 or IPv6 address).
inline Result<AddrPort> Resolve(std::string_view address, int fam) {
  Result<HostPort> hp = ParseHostPort(address);
  if (!hp) return hp.error();
  std::string host = hp->host;
  if (host.empty()) host = fam == 6 ? "::1" : "127.0.0.1";
  if (Result<Addr> ip = ParseAddr(host); ip) {
    if (!FamilyAllows(fam, *ip)) return Error::New(Sprintf("address %s: no suitable address", address));
    return AddrPort(*ip, hp->port);
  }
  addrinfo hints{};
  hints.ai_family = fam == 4 ? AF_INET : fam == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  AddrPort out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    AddrPort ap = FromSockAddr(ss);
    if (ap.IsValid()) {
      out = AddrPort(ap.Addr(), hp->port);
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!out.IsValid()) return Error::New(Sprintf("lookup %s: no such host", host));
  return out;
}

}  // namespace nyx::platform
