#pragma once
// A SOCKS5 client (RFC 1928, with the username/password method of RFC 1929): the CONNECT
// handshake over a connection already open to the proxy. Every byte from the proxy is checked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/sockets.h"

namespace nyx::netns {

struct Socks5Auth {
  std::string Username;
  std::string Password;
};

// Asks the proxy on conn to connect to host:port (an IP literal is sent as an address, anything
// else as a domain name the proxy resolves). On success conn carries the tunnelled stream.
Error Socks5Connect(const Context& ctx, platform::Conn& conn, std::string_view host, uint16_t port,
                    const std::optional<Socks5Auth>& auth);

// The proxy settings of a socks5:// or socks5h:// URL.
struct ProxyURL {
  std::string Scheme;
  std::string HostPort;  // "host:port" (port 1080 when the URL names none)
  std::optional<Socks5Auth> Auth;
};
// Parses a proxy URL; nullopt when it does not parse or names another scheme.
std::optional<ProxyURL> ParseSocks5URL(std::string_view url);

// The NO_PROXY rule: comma-separated addresses, networks, "*.zone" or ".zone" suffixes and host
// names (ports ignored).
class NoProxy {
 public:
  explicit NoProxy(std::string_view list);
  // True when host (a name or an IP literal) is to be dialed directly.
  bool Bypass(std::string_view host) const;

 private:
  std::vector<Addr> ips_;
  std::vector<Prefix> nets_;
  std::vector<std::string> zones_;  // with a leading dot
  std::vector<std::string> hosts_;
};

}  // namespace nyx::netns
