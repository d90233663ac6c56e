/*
 * Decides which interface each outgoing or listening socket is pinned to, and builds dialers and
 * listen configs that apply that choice. controlC runs as the socket control hook. It skips
 * localhost and looks up the default adapter for each family through netmon::GetWindowsDefault. It
 * can swap that for the route's best interface to the destination, unless that is the mesh
 * adapter, then sets the unicast-interface options. FromDialer wraps the platform dialer in a
 * SOCKS5 dialer when ALL_PROXY parses as one, and every constructor demands a non-null
 * netmon::Monitor.
 */
#include "net/netns/netns.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "base/envknob.h"
#include "base/fmt.h"
#include "net/netns/socks5.h"
#include "platform/platform.h"

namespace nyx::netns {
namespace {

using platform::AddressFamily;

// Process-wide switch set by SetBindToInterfaceByRoute. It is atomic because the hook reads it on
// whichever thread creates a socket.
std::atomic<bool> bindToInterfaceByRoute{false};

// Known loopback host names, or a literal loopback address; the IPv4-mapped form counts after
// Unmap.
bool IsLocalhost(std::string_view host) {
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" || host == "ip6-localhost") return true;
  Result<Addr> ip = ParseAddr(host);
  return ip && ip->Unmap().IsLoopback();
}

Result<uint32_t> defaultInterfaceIndex(netmon::Monitor& netMon, AddressFamily family) {
  Result<std::optional<platform::Adapter>> a = netmon::GetWindowsDefault(netMon.NetConfig(), family);
  if (!a) return a.error();
  // No default adapter gives index 0, which controlC writes to the socket option unchanged.
  if (!*a) return uint32_t{0};
  return static_cast<uint32_t>((*a)->IfIndex);
}

// The mesh adapter as the hook sees it: type 53 and "Corvane Tunnel" in the description.
Result<bool> isCorvaneInterface(netmon::Monitor& netMon, int index) {
  Result<std::vector<platform::Adapter>> adapters = netMon.NetConfig().Adapters();
  if (!adapters) return adapters.error();
  for (const platform::Adapter& a : *adapters) {
    if (a.IfIndex != index) continue;
    return a.IfType == platform::kIfTypePropVirtual && a.Description.find("Corvane Tunnel") != std::string::npos;
  }
  // An index that no adapter has is not the mesh.
  return false;
}

// When the route to addr leads to the mesh adapter, dflt is returned instead, so binding by route
// never pins a socket to the mesh.
Result<uint32_t> interfaceIndexFor(netmon::Monitor& netMon, const Addr& addr, uint32_t dflt) {
  Result<int> best = netMon.NetConfig().BestInterface(addr);
  if (!best) return Errorf("interfaceIndexFor: %w", best.error());
  Result<bool> cv = isCorvaneInterface(netMon, *best);
  if (!cv) return Errorf("isCorvaneInterface: %w", cv.error());
  if (*cv) return dflt;
  return static_cast<uint32_t>(*best);
}

class PlatformDialer : public Dialer {
 public:
  PlatformDialer(std::shared_ptr<platform::Sockets> s, platform::DialOptions opts)
      : sockets_(std::move(s)), opts_(std::move(opts)) {}
  Result<std::unique_ptr<platform::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                      std::string_view address) override {
    // Every dial passes opts_, whose Control is the binding hook.
    return sockets_->DialTCP(ctx, network, address, opts_);
  }

 private:
  std::shared_ptr<platform::Sockets> sockets_;
  platform::DialOptions opts_;
};

class SocksDialer : public Dialer {
 public:
  SocksDialer(std::shared_ptr<Dialer> direct, ProxyURL proxy, NoProxy bypass)
      : direct_(std::move(direct)), proxy_(std::move(proxy)), bypass_(std::move(bypass)) {}
  Result<std::unique_ptr<platform::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                      std::string_view address) override {
    Result<std::pair<std::string, std::string>> hp = platform::SplitHostPort(address);
    if (!hp) return Errorf("dial %s %s: %w", network, address, hp.error());
    // Bypassed hosts go straight to the direct dialer before the network is checked, so any
    // network type can bypass.
    if (bypass_.Bypass(hp->first)) return direct_->DialContext(ctx, network, address);
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error::New(Sprintf("socks connect %s %s->%s: network not implemented", network, proxy_.HostPort, address));
    }
    uint16_t port = 0;
    const std::string& p = hp->second;
    // An empty port, or one with a non-digit character, fails before the proxy is contacted.
    if (p.empty() || std::from_chars(p.data(), p.data() + p.size(), port).ptr != p.data() + p.size()) {
      return Error::New(Sprintf("socks connect %s %s->%s: invalid port", network, proxy_.HostPort, address));
    }
    // The proxy itself is reached over plain TCP through the direct dialer, so the hook binds that
    // connection too.
    Result<std::unique_ptr<platform::Conn>> c = direct_->DialContext(ctx, "tcp", proxy_.HostPort);
    if (!c) return c.error();
    if (Error err = Socks5Connect(ctx, **c, hp->first, port, proxy_.Auth)) {
      (void)(*c)->Close();
      return err;
    }
    return c;
  }

 private:
  std::shared_ptr<Dialer> direct_;
  ProxyURL proxy_;
  NoProxy bypass_;
};

// The upper-case variable wins when set and non-empty.
std::string EnvEither(std::string_view upper, std::string_view lower) {
  std::string v = envknob::String(upper);
  return v.empty() ? envknob::String(lower) : v;
}

}  // namespace

void SetBindToInterfaceByRoute(bool v) { bindToInterfaceByRoute.store(v); }

bool ShouldBindToInterfaceByRoute() {
  // Either the switch or the environment knob turns binding by route on.
  return bindToInterfaceByRoute.load() || envknob::Bool("CV_BIND_TO_INTERFACE_BY_ROUTE");
}

// Network byte order: index 7 gives {0,0,0,7}.
std::array<uint8_t, 4> UnicastIfValue4(uint32_t index) {
  return {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(index)};
}

// Host byte order copied as is: on a little-endian machine, index 7 gives {7,0,0,0}.
std::array<uint8_t, 4> UnicastIfValue6(uint32_t index) {
  std::array<uint8_t, 4> out;
  std::memcpy(out.data(), &index, 4);
  return out;
}

Error controlC(const Logf& logf, netmon::Monitor& netMon, std::string_view network, std::string_view address,
               platform::RawSocket& s) {
  std::string host;
  bool have_host = false;
  if (Result<std::pair<std::string, std::string>> hp = platform::SplitHostPort(address); hp) {
    host = hp->first;
    have_host = !host.empty();
  }
  // Localhost destinations get no options at all. An address whose host cannot be split out skips
  // this check and gets the defaults.
  if (have_host && IsLocalhost(host)) return Error();

  bool use4 = false, use6 = false;
  // Plain "tcp" or "udp" may use either family, so both options are set; any other network is left
  // untouched.
  if (network == "tcp" || network == "udp") {
    use4 = use6 = true;
  } else if (network == "tcp4" || network == "udp4") {
    use4 = true;
  } else if (network == "tcp6" || network == "udp6") {
    use6 = true;
  } else {
    return Error();
  }

  uint32_t idx4 = 0, idx6 = 0;
  if (use4) {
    Result<uint32_t> i = defaultInterfaceIndex(netMon, AddressFamily::kIPv4);
    if (!i) return Errorf("defaultInterfaceIndex(AF_INET): %w", i.error());
    idx4 = *i;
  }
  if (use6) {
    Result<uint32_t> i = defaultInterfaceIndex(netMon, AddressFamily::kIPv6);
    if (!i) return Errorf("defaultInterfaceIndex(AF_INET6): %w", i.error());
    idx6 = *i;
  }

  // Binding by route needs a literal host. A host that fails to parse is logged and keeps the
  // defaults, and so does an unspecified address.
  if (ShouldBindToInterfaceByRoute() && have_host) {
    Result<Addr> ip = ParseAddr(host);
    if (!ip) {
      logf("[unexpected] netns: error parsing address %q: %v", host, ip.error());
    } else if (ip->IsUnspecified()) {
      // A listening socket's own address names no destination: it stays on the defaults.
    } else {
      const Addr a = ip->WithZone("");
      if (use4) {
        if (a.Is4() || a.Is4In6()) {
          Result<uint32_t> i = interfaceIndexFor(netMon, a.Unmap(), idx4);
          if (!i) return Errorf("getInterfaceIndex(%v): %w", a, i.error());
          idx4 = *i;
        } else {
          idx4 = 0;
        }
      }
      if (use6) {
        if (a.Is6()) {
          Result<uint32_t> i = interfaceIndexFor(netMon, a, idx6);
          if (!i) return Errorf("getInterfaceIndex(%v): %w", a, i.error());
          idx6 = *i;
        } else {
          idx6 = 0;
        }
      }
    }
  }

  // Options are set only for the families in use, and an option error is returned with the index
  // in its message.
  if (use4) {
    const auto v = UnicastIfValue4(idx4);
    if (Error err = s.SetOption(platform::SocketOption::kIPUnicastIf, v)) return Errorf("bindSocket4(%d): %w", idx4, err);
  }
  if (use6) {
    const auto v = UnicastIfValue6(idx6);
    if (Error err = s.SetOption(platform::SocketOption::kIPv6UnicastIf, v)) return Errorf("bindSocket6(%d): %w", idx6, err);
  }
  return Error();
}

platform::SocketControl Control(Logf logf, netmon::Monitor* netMon) {
  // The hook keeps the raw netMon pointer, so the monitor must outlive every socket created
  // through it.
  return [logf = std::move(logf), netMon](std::string_view network, std::string_view address, platform::RawSocket& s) {
    return controlC(logf, *netMon, network, address, s);
  };
}

std::shared_ptr<Dialer> FromDialer(Logf logf, netmon::Monitor* netMon, DialerConfig d) {
  if (netMon == nullptr) Fatal("netns.FromDialer called with nil netMon");
  platform::DialOptions opts;
  opts.Control = Control(logf, netMon);
  opts.Timeout = d.Timeout;
  opts.KeepAlive = d.KeepAlive;
  // Without sockets in the config, the platform's native sockets are used.
  auto sockets = d.Sockets ? d.Sockets : platform::Native().sockets;
  auto direct = std::make_shared<PlatformDialer>(std::move(sockets), std::move(opts));
  // When ALL_PROXY (or all_proxy) parses as a SOCKS5 URL, the proxy dialer wraps the direct one.
  // NO_PROXY then picks the hosts that bypass it.
  std::optional<ProxyURL> proxy = ParseSocks5URL(EnvEither("ALL_PROXY", "all_proxy"));
  if (!proxy) return direct;
  return std::make_shared<SocksDialer>(direct, std::move(*proxy), NoProxy(EnvEither("NO_PROXY", "no_proxy")));
}

std::shared_ptr<Dialer> NewDialer(Logf logf, netmon::Monitor* netMon, DialerConfig d) {
  // Checks the pointer itself, so the fatal message names NewDialer, then builds the same dialer
  // as FromDialer.
  if (netMon == nullptr) Fatal("netns.NewDialer called with nil netMon");
  return FromDialer(std::move(logf), netMon, std::move(d));
}

Result<std::unique_ptr<platform::PacketConn>> ListenConfig::ListenPacket(std::string_view network,
                                                                       std::string_view address) const {
  // Listening sockets get the same control hook as dialed ones.
  return sockets_->ListenUDP(network, address, platform::ListenOptions{control_});
}

Result<std::unique_ptr<platform::Listener>> ListenConfig::Listen(std::string_view network,
                                                                std::string_view address) const {
  return sockets_->ListenTCP(network, address, platform::ListenOptions{control_});
}

ListenConfig Listener(Logf logf, netmon::Monitor* netMon, std::shared_ptr<platform::Sockets> sockets) {
  if (netMon == nullptr) Fatal("netns.Listener called with nil netMon");
  // Falls back to the native sockets when none are given.
  return ListenConfig(Control(std::move(logf), netMon), sockets ? std::move(sockets) : platform::Native().sockets);
}

}  // namespace nyx::netns
