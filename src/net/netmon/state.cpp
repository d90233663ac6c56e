/*
 * Takes snapshots of the machine's interfaces through platform::NetConfig and answers queries over
 * them. ForeachInterface is the one walk over the system: it lists interfaces, fetches and sorts
 * each one's prefixes, and hands them to a callback. GetState, ForeachInterfaceAddress and
 * LocalAddresses are built on that walk. GetState also asks GetWindowsDefault for the IPv4
 * default-route adapter, and asks the proxy detector for a PAC URL when some usable address
 * exists. String, JSON and StatesEqual only read a finished State.
 */
#include "net/netmon/state.h"

#include <algorithm>
#include <limits>

#include "base/envknob.h"
#include "base/fmt.h"
#include "net/cvaddr/cvaddr.h"

namespace nyx::netmon {
namespace {

using platform::AddressFamily;

bool PrefixLess(const Prefix& a, const Prefix& b) {
  const int c = a.Addr().Compare(b.Addr());
  return c != 0 ? c < 0 : a.Bits() < b.Bits();
}

// substr clamps its length, so a prefix longer than s compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void JSONString(std::string& out, std::string_view s) { out += Quote(s); }

}  // namespace

// Equal when both lack an Iface, or both hold one agreeing on index, MTU, name, flags and hardware
// address. Desc and AltAddrs must match as well. Other NetInterface fields are not compared.
bool InterfaceEqual(const Interface& a, const Interface& b) {
  if (a.Iface.has_value() != b.Iface.has_value()) return false;
  if (a.Desc != b.Desc) return false;
  if (a.AltAddrs != b.AltAddrs) return false;
  if (a.Iface) {
    const platform::NetInterface &x = *a.Iface, &y = *b.Iface;
    if (x.Index != y.Index || x.MTU != y.MTU || x.Name != y.Name || x.Flags != y.Flags ||
        x.HardwareAddr != y.HardwareAddr) {
      return false;
    }
  }
  return true;
}

bool State::HasIP(const Addr& a) const {
  for (const auto& [name, pfxs] : InterfaceIPs) {
    for (const Prefix& p : pfxs) {
      if (p.Contains(a)) return true;
    }
  }
  return false;
}

std::string State::String() const {
  std::string out = Sprintf("interfaces.State{defaultRoute=%v ", DefaultRouteInterface);
  // The description appears only when DefaultRouteInterface names a known interface whose Desc
  // GetState filled in.
  if (auto it = Interface.find(DefaultRouteInterface); it != Interface.end() && !it->second.Desc.empty()) {
    out += Sprintf("(%s) ", it->second.Desc);
  }
  out += "ifs={";
  std::vector<std::string> names;
  for (const auto& [name, ifc] : Interface) {
    bool keep = name == DefaultRouteInterface;
    if (!keep) {
      auto ips = InterfaceIPs.find(name);
      if (ips != InterfaceIPs.end()) {
        for (const Prefix& p : ips->second) {
          const Addr& a = p.Addr();
          if (a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
          if (ifc.IsUp() || a.IsGlobalUnicast() || a.IsPrivate()) {
            keep = true;
            break;
          }
        }
      }
    }
    if (keep) names.push_back(name);
  }
  // Up interfaces come first, and each group is ordered by name. at() cannot throw here, since
  // every name was taken from Interface.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const bool ua = Interface.at(a).IsUp(), ub = Interface.at(b).IsUp();
    if (ua != ub) return ua;
    return a < b;
  });
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ' ';
    const std::string& name = names[i];
    auto it = Interface.find(name);
    // A name without a system record prints as "name:nil", and a down one as "name:down", with no
    // addresses.
    if (it == Interface.end() || !it->second.Iface) {
      out += name + ":nil";
      continue;
    }
    if (!it->second.IsUp()) {
      out += name + ":down";
      continue;
    }
    out += name + ":[";
    bool first = true;
    if (auto ips = InterfaceIPs.find(name); ips != InterfaceIPs.end()) {
      for (const Prefix& p : ips->second) {
        const Addr& a = p.Addr();
        if (a.IsMulticast()) continue;
        if (!first) out += ' ';
        first = false;
        const char* fam = a.Is4() ? "4" : "6";
        if (a.IsLoopback()) {
          out += Sprintf("lo%s", fam);
        } else if (a.IsLinkLocalUnicast()) {
          out += Sprintf("llu%s", fam);
        } else {
          out += p.String();
        }
      }
    }
    out += "]";
  }
  out += "}";
  if (IsExpensive) out += " expensive";
  if (!HTTPProxy.empty()) out += Sprintf(" httpproxy=%s", HTTPProxy);
  if (!PAC.empty()) out += Sprintf(" pac=%s", PAC);
  out += Sprintf(" v4=%v v6=%v}", HaveV4, HaveV6);
  return out;
}

// Written by hand in map order, so names come out sorted. Prefixes become strings, and an
// interface without a system record becomes {"Interface":null}. Hardware address and AltAddrs are
// not written.
std::string State::JSON() const {
  std::string out = "{\"InterfaceIPs\":{";
  bool first = true;
  for (const auto& [name, pfxs] : InterfaceIPs) {
    if (!first) out += ',';
    first = false;
    JSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < pfxs.size(); i++) {
      if (i > 0) out += ',';
      JSONString(out, pfxs[i].String());
    }
    out += ']';
  }
  out += "},\"Interface\":{";
  first = true;
  for (const auto& [name, ifc] : Interface) {
    if (!first) out += ',';
    first = false;
    JSONString(out, name);
    if (!ifc.Iface) {
      out += ":{\"Interface\":null}";
      continue;
    }
    out += Sprintf(":{\"Index\":%d,\"MTU\":%d,\"Name\":", ifc.Iface->Index, ifc.Iface->MTU);
    JSONString(out, ifc.Iface->Name);
    out += Sprintf(",\"Flags\":%d,\"Desc\":", ifc.Iface->Flags);
    JSONString(out, ifc.Desc);
    out += '}';
  }
  out += Sprintf("},\"HaveV6\":%v,\"HaveV4\":%v,\"IsExpensive\":%v,\"DefaultRouteInterface\":", HaveV6, HaveV4,
                 IsExpensive);
  JSONString(out, DefaultRouteInterface);
  out += ",\"HTTPProxy\":";
  JSONString(out, HTTPProxy);
  out += ",\"PAC\":";
  JSONString(out, PAC);
  out += '}';
  return out;
}

// Two nulls are equal and one null is not; otherwise the scalar fields are compared, then each
// map. Equal sizes plus a lookup in b of every key of a prove both maps have the same key set.
bool StatesEqual(const State* a, const State* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->HaveV6 != b->HaveV6 || a->HaveV4 != b->HaveV4 || a->IsExpensive != b->IsExpensive ||
      a->DefaultRouteInterface != b->DefaultRouteInterface || a->HTTPProxy != b->HTTPProxy || a->PAC != b->PAC) {
    return false;
  }
  if (a->Interface.size() != b->Interface.size()) return false;
  for (const auto& [name, ai] : a->Interface) {
    auto bi = b->Interface.find(name);
    if (bi == b->Interface.end() || !InterfaceEqual(ai, bi->second)) return false;
  }
  if (a->InterfaceIPs.size() != b->InterfaceIPs.size()) return false;
  for (const auto& [name, ap] : a->InterfaceIPs) {
    auto bp = b->InterfaceIPs.find(name);
    if (bp == b->InterfaceIPs.end() || ap != bp->second) return false;
  }
  return true;
}

// An empty cv_if_name is skipped, so it cannot match an interface with an empty name.
bool IsCorvaneInterfaceName(std::string_view name, std::string_view cv_if_name) {
  return (!cv_if_name.empty() && name == cv_if_name) || name == "Corvane" || StartsWith(name, "corvane");
}

bool IsMeshAdapter(const platform::Adapter& a) {
  return a.IfType == platform::kIfTypePropVirtual &&
         (a.Description.find("Corvane Tunnel") != std::string::npos ||
          a.Description.find("Wintun Userspace Tunnel") != std::string::npos);
}

bool IsUsableV4(const Addr& a, std::string_view host_env) {
  if (!a.Is4() || a.IsLoopback()) return false;
  if (a.IsLinkLocalUnicast()) return host_env == "az" || host_env == "lm";
  return true;
}

bool IsUsableV6(const Addr& a) {
  // Built once, on the first call. The zone is dropped before each range test, so a scoped address
  // is judged by its address alone. Unique local addresses count unless they fall in the mesh's
  // own ULA range.
  static const Prefix kGlobal = MustParsePrefix("2000::/3");
  if (!a.Is6()) return false;
  return kGlobal.Contains(a.WithZone("")) || (a.IsPrivate() && !cvaddr::CorvaneULARange().Contains(a.WithZone("")));
}

Result<State> GetState(platform::NetConfig& cfg, const SnapshotOptions& opts) {
  State s;
  // Every interface is recorded, down and mesh ones included, but only up non-mesh interfaces can
  // set HaveV4 or HaveV6.
  Error err = ForeachInterface(cfg, [&](const Interface& ni, const std::vector<Prefix>& pfxs) {
    const std::string& name = ni.Iface->Name;
    s.Interface[name] = ni;
    s.InterfaceIPs[name] = pfxs;
    if (!ni.IsUp() || IsCorvaneInterfaceName(name, opts.cv_if_name)) return;
    for (const Prefix& p : pfxs) {
      if (p.Addr().IsLoopback()) continue;
      s.HaveV4 = s.HaveV4 || IsUsableV4(p.Addr(), opts.host_env);
      s.HaveV6 = s.HaveV6 || IsUsableV6(p.Addr());
    }
  });
  // A failure listing the interfaces or any interface's addresses fails the whole snapshot.
  if (err) return err;
  // Only the IPv4 default is consulted, and an error from it is ignored, leaving no default route.
  // The adapter's friendly name is looked up among interface names, so Desc is set only when they
  // coincide.
  if (Result<std::optional<platform::Adapter>> def = GetWindowsDefault(cfg, AddressFamily::kIPv4); def && *def) {
    s.DefaultRouteInterface = (*def)->FriendlyName;
    auto it = s.Interface.find(s.DefaultRouteInterface);
    if (!(*def)->Description.empty() && it != s.Interface.end()) it->second.Desc = (*def)->Description;
  }
  // PAC detection is skipped when no usable address was found or no detector was given.
  if ((s.HaveV4 || s.HaveV6) && opts.proxy != nullptr) {
    platform::ProxyDetection d = opts.proxy->DetectAutoProxyURL();
    if (d.Ok) {
      if (!d.URL) {
        opts.std_logf("getPACWindows: unexpected success with nil result");
      } else {
        std::string u = *d.URL;
        const auto b = u.find_first_not_of(" \t\r\n");
        const auto e = u.find_last_not_of(" \t\r\n");
        // Trims spaces, tabs and line breaks at both ends. An all-whitespace result becomes empty
        // and is dropped below without a log line.
        u = b == std::string::npos ? "" : u.substr(b, e - b + 1);
        // A URL: a scheme ("x:" with a letter first) and no control characters or spaces.
        bool valid = !u.empty();
        const size_t colon = u.find(':');
        // colon == 0 means an empty scheme. A URL padded with spaces trims to one whose scheme is
        // all letters before its colon, so it is kept; "not a url" has no colon, so it is logged
        // and ignored.
        if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(u[0]))) valid = false;
        for (size_t i = 0; valid && i < u.size(); i++) {
          const unsigned char c = static_cast<unsigned char>(u[i]);
          // Rejects space, control characters and DEL anywhere, and any scheme character other
          // than letters, digits, '+', '-' and '.'.
          if (c < 0x21 || c == 0x7f) valid = false;
          if (i < colon && !(std::isalnum(c) || c == '+' || c == '-' || c == '.')) valid = false;
        }
        if (u.empty()) {
        } else if (valid) {
          s.PAC = u;
        } else {
          opts.std_logf("getPACWindows: invalid URL %q from winhttp; ignoring", u);
        }
      }
    } else if (d.Code != platform::kAutoProxyDetectionFailed) {
      // The expected detection-failed code is silent; any other failure is logged with its error
      // type and error.
      opts.std_logf("getPACWindows: %s=%v", d.ErrType, d.Err);
    }
  }
  return s;
}

Result<std::optional<platform::Adapter>> GetWindowsDefault(platform::NetConfig& cfg, AddressFamily family) {
  // candidates holds pointers into this vector, which lives until return; the winner is copied out
  // first.
  Result<std::vector<platform::Adapter>> adapters = cfg.Adapters();
  if (!adapters) return adapters.error();
  std::map<platform::Luid, const platform::Adapter*> candidates;
  for (const platform::Adapter& a : *adapters) {
    // Loopback, down and mesh adapters never become candidates, nor do adapters with the family
    // disabled. emplace keeps the first adapter when LUIDs repeat.
    if (a.IfType == platform::kIfTypeSoftwareLoopback || !a.FamilyEnabled(family) ||
        a.OperStatus != platform::IfOperStatus::kUp || IsMeshAdapter(a)) {
      continue;
    }
    candidates.emplace(a.LUID, &a);
  }
  Result<std::vector<platform::Route>> routes = cfg.Routes(family);
  if (!routes) return routes.error();
  const platform::Adapter* best = nullptr;
  uint64_t best_cost = std::numeric_limits<uint64_t>::max();
  for (const platform::Route& r : *routes) {
    if (r.Destination.Bits() != 0) continue;
    auto it = candidates.find(r.InterfaceLUID);
    if (it == candidates.end()) continue;
    // Cost is the route metric plus the adapter's metric for this family, summed in 64 bits. The
    // strict < keeps the earlier route on a tie: two metric-5 default routes on adapters of equal
    // metric pick the one listed first.
    const uint64_t cost = uint64_t{r.Metric} + it->second->Metric(family);
    if (cost < best_cost) {
      best_cost = cost;
      best = it->second;
    }
  }
  // No default route on a candidate yields an empty optional, not an error.
  if (best == nullptr) return std::optional<platform::Adapter>();
  return std::optional<platform::Adapter>(*best);
}

Result<std::map<platform::Luid, uint32_t>> NonCorvaneMTUs(platform::NetConfig& cfg) {
  Result<std::vector<platform::Adapter>> adapters = cfg.Adapters();
  if (!adapters) return adapters.error();
  std::map<platform::Luid, uint32_t> out;
  for (const platform::Adapter& a : *adapters) {
    // Down and loopback adapters are included; only mesh adapters are left out.
    if (!IsMeshAdapter(a)) out[a.LUID] = a.MTU;
  }
  return out;
}

Error ForeachInterface(platform::NetConfig& cfg,
                       const std::function<void(const Interface&, const std::vector<Prefix>&)>& fn) {
  Result<std::vector<platform::NetInterface>> ifs = cfg.Interfaces();
  if (!ifs) return ifs.error();
  // Each NetInterface is moved into the Interface given to fn, leaving Desc and AltAddrs empty.
  for (platform::NetInterface& ifc : *ifs) {
    Result<std::vector<Prefix>> addrs = cfg.InterfaceAddrs(ifc);
    // An address error stops the walk after fn has already run for the earlier interfaces.
    if (!addrs) return addrs.error();
    std::vector<Prefix> pfxs = std::move(*addrs);
    std::sort(pfxs.begin(), pfxs.end(), PrefixLess);
    Interface ni;
    ni.Iface = std::move(ifc);
    fn(ni, pfxs);
  }
  return Error();
}

Error ForeachInterfaceAddress(platform::NetConfig& cfg,
                              const std::function<void(const Interface&, const Prefix&)>& fn) {
  return ForeachInterface(cfg, [&](const Interface& ni, const std::vector<Prefix>& pfxs) {
    for (const Prefix& p : pfxs) fn(ni, p);
  });
}

Result<LocalAddrs> LocalAddresses(platform::NetConfig& cfg) {
  std::vector<Addr> regular4, regular6, linklocal4, ula6, loopback;
  // When set, the limit of two regular IPv6 addresses per prefix is lifted.
  const bool all6 = envknob::Bool("CV_DEBUG_FORCE_ALL_IPV6_ENDPOINTS");
  Error err = ForeachInterface(cfg, [&](const Interface& ni, const std::vector<Prefix>& pfxs) {
    const std::string& name = ni.Iface->Name;
    // Down interfaces are skipped entirely, as are those whose name starts with "zt" or contains
    // the other listed string.
    if (!ni.IsUp() || StartsWith(name, "zt") || name.find("ZeroTier") != std::string::npos) return;
    std::map<Prefix, int> per_prefix;
    for (const Prefix& p : pfxs) {
      // Unmap makes IPv4-mapped IPv6 addresses classify as IPv4.
      const Addr ip = p.Addr().Unmap();
      if (cvaddr::IsCorvaneIP(ip)) continue;
      // The order of tests picks the bucket. Any address on a loopback interface is loopback.
      // Link-local IPv6 is dropped, and IPv6 unique local goes to ula6. Only what remains is
      // regular.
      if (ip.IsLoopback() || ni.IsLoopback()) {
        loopback.push_back(ip);
      } else if (ip.IsLinkLocalUnicast()) {
        if (ip.Is4()) linklocal4.push_back(ip);
      } else if (ip.Is6() && ip.IsPrivate()) {
        ula6.push_back(ip);
      } else if (ip.Is4()) {
        regular4.push_back(ip);
      } else {
        // The address masked to its prefix length keys the count, so every address in one /64
        // shares a counter. Prefixes arrive sorted, so the two lowest addresses of each prefix are
        // kept.
        Result<Prefix> masked = ip.Prefix(ip.Unmap().Is4() ? p.Bits() : p.Bits());
        const Prefix key = masked ? *masked : p;
        if (!all6 && per_prefix[key] >= 2) continue;
        per_prefix[key]++;
        regular6.push_back(ip);
      }
    }
  });
  if (err) return err;
  if (regular4.empty() && regular6.empty()) {
    regular4 = std::move(linklocal4);
    regular6 = std::move(ula6);
  }
  LocalAddrs out;
  out.Regular = std::move(regular4);
  out.Regular.insert(out.Regular.end(), regular6.begin(), regular6.end());
  std::sort(out.Regular.begin(), out.Regular.end());
  out.Loopback = std::move(loopback);
  std::sort(out.Loopback.begin(), out.Loopback.end());
  return out;
}

}  // namespace nyx::netmon
