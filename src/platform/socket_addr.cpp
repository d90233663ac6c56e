/*
 * Parses the network and address texts that dialing and listening take. The network name gives the
 * allowed family, and the address is split and its port checked. ParseListenAddress combines both
 * to pick the socket's family.
 */
#include "platform/socket_addr.h"

#include <charconv>

#include "base/fmt.h"
#include "platform/sockets.h"

namespace nyx::platform {

Result<int> NetworkFamily(std::string_view network, std::string_view proto) {
  if (network == proto) return 0;
  // For network "tcp4" and proto "tcp": the network is one character longer with proto as prefix,
  // and its last character picks 4; "tcp5" falls through to the error.
  if (network.size() == proto.size() + 1 && network.substr(0, proto.size()) == proto) {
    if (network.back() == '4') return 4;
    if (network.back() == '6') return 6;
  }
  return Error::New(Sprintf("unknown network %s", network));
}

bool FamilyAllows(int family, const Addr& a) {
  if (family == 4) return a.Unmap().Is4();
  // Family 6 refuses only plain IPv4, so an IPv4-mapped IPv6 address passes here, while family 4
  // accepts it after Unmap.
  if (family == 6) return !a.Is4();
  return true;
}

Result<HostPort> ParseHostPort(std::string_view address) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string& s = hp->second;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check rejects "80x"; an empty port and
  // values above 65535 fail too.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) {
    return Error::New(Sprintf("invalid port %q", s));
  }
  return HostPort{std::move(hp->first), static_cast<uint16_t>(v)};
}

Result<ListenAddress> ParseListenAddress(std::string_view network, std::string_view proto,
                                         std::string_view address) {
  Result<int> fam = NetworkFamily(network, proto);
  if (!fam) return fam.error();
  Result<HostPort> hp = ParseHostPort(address);
  if (!hp) return hp.error();
  if (hp->host.empty()) {
    const bool v6 = *fam != 4;
    return ListenAddress{AddrPort(v6 ? IPv6Unspecified() : IPv4Unspecified(), hp->port), v6};
  }
  Result<Addr> ip = ParseAddr(hp->host);
  if (!ip) return ip.error();
  const bool v6 = ip->Is6() && !(ip->Is4In6() && *fam == 4);
  if ((*fam == 4 && v6) || (*fam == 6 && !v6)) return Error::New(Sprintf("address %s: no suitable address", address));
  return ListenAddress{AddrPort(*ip, hp->port), v6};
}

}  // namespace nyx::platform
