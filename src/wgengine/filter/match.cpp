/*
 * Converts the coordination server's filter rules into Match values and renders matches as text.
 * For each rule, the protocol list is filtered to byte values, and each source and destination
 * entry goes through ParseEntry. ParseEntry turns an entry into prefixes or a capability name.
 * Capability grants are expanded to one CapMatch per destination and capability. An entry that
 * fails to parse is dropped and an error is kept, while SrcBits or DstBits abort the whole
 * conversion. Bracketed gives the list parts of Match::String.
 */
#include "wgengine/filter/match.h"

#include "base/fmt.h"
#include "base/ipset.h"

namespace nyx::filter {

namespace {

// "x" for one item, "[x,y]" otherwise.
template <class T>
std::string Bracketed(const std::vector<T>& items) {
  // A single item prints bare. An empty list skips the loop and prints "[]".
  if (items.size() == 1) return items[0].String();
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i].String();
  }
  out.push_back(']');
  return out;
}

// One address entry of a rule: prefixes, or a capability name.
struct Entry {
  std::vector<Prefix> prefixes;
  bool isCap = false;
  std::string cap;
};

Result<Entry> ParseEntry(std::string_view s) {
  Entry e;
  // "*" stands for every address, so it expands to both the all-IPv4 and all-IPv6 prefixes.
  if (s == "*") {
    e.prefixes = {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
    return e;
  }
  if (s.starts_with("cap:")) {
    e.isCap = true;
    // The name is everything after the four-character "cap:" marker, so "cap:" alone gives an
    // empty name.
    e.cap = std::string(s.substr(4));
    return e;
  }
  // Without a '/', the entry is either an address range or a single address.
  if (s.find('/') == std::string_view::npos) {
    const size_t dash = s.find('-');
    if (dash != std::string_view::npos && s.find('-', dash + 1) == std::string_view::npos) {
      Result<Addr> from = ParseAddr(s.substr(0, dash));
      if (!from.ok()) return from.error();
      Result<Addr> to = ParseAddr(s.substr(dash + 1));
      if (!to.ok()) return to.error();
      const IPRange r = IPRangeFrom(*from, *to);
      if (!r.IsValid()) return Errorf("invalid IP range %q", s);
      // The range becomes its prefix list, so one entry may add several prefixes.
      e.prefixes = r.Prefixes();
      return e;
    }
    Result<Addr> a = ParseAddr(s);
    if (!a.ok()) return Errorf("invalid IP address %q", s);
    // A lone address becomes a full-length prefix: /32 for IPv4 and /128 for IPv6.
    e.prefixes = {PrefixFrom(*a, a->BitLen())};
    return e;
  }
  Result<Prefix> p = ParsePrefix(s);
  if (!p.ok()) return p.error();
  if (p->Masked() != *p) return Errorf("%v contains non-network bits set", *p);
  e.prefixes = {*p};
  return e;
}

}  // namespace

std::string NetPortRange::String() const { return Sprintf("%v:%v", Net, Ports); }

std::string Match::String() const {
  return Sprintf("%v%s=>%s", IPProto, Bracketed(Srcs), Bracketed(Dsts));
}

Error MatchesFromFilterRules(const std::vector<corvcfg::FilterRule>& rules,
                             std::vector<Match>& out) {
  // The output is cleared first, so an early return over SrcBits or DstBits leaves it empty.
  out.clear();
  std::vector<Match> matches;
  matches.reserve(rules.size());
  // This stays unset, and so reads as false, until an entry fails.
  Error first;
  for (const corvcfg::FilterRule& r : rules) {
    if (!r.SrcBits.empty()) {
      return Error::New("unexpected SrcBits; control plane should not send this to this client version");
    }
    Match m;
    for (int p : r.IPProto) {
      // Values outside 0 to 255 are dropped silently. A list made only of such values leaves
      // IPProto empty, so HasProto is false for every protocol.
      if (p >= 0 && p < 256) m.IPProto.push_back(static_cast<uint8_t>(p));
    }
    // Only a rule with no protocols at all gets the defaults (TCP, UDP, ICMPv4, ICMPv6).
    if (r.IPProto.empty()) m.IPProto = DefaultProtos();

    // An absent source list leaves Srcs and SrcCaps empty.
    if (r.SrcIPs) {
      for (const std::string& s : *r.SrcIPs) {
        Result<Entry> e = ParseEntry(s);
        if (!e.ok()) {
          if (!first) first = e.error();
          continue;
        }
        if (e->isCap) {
          m.SrcCaps.push_back(std::move(e->cap));
        } else {
          m.Srcs.insert(m.Srcs.end(), e->prefixes.begin(), e->prefixes.end());
        }
      }
    }
    // This is built after every source entry is added, so it covers exactly Srcs. Source
    // capabilities are not part of it.
    m.SrcsContains = NewContainsIPFunc(m.Srcs);

    for (const corvcfg::NetPortRange& d : r.DstPorts) {
      if (d.Bits) {
        return Error::New("unexpected DstBits; control plane should not send this to this client version");
      }
      Result<Entry> e = ParseEntry(d.IP);
      if (!e.ok()) {
        if (!first) first = e.error();
        continue;
      }
      if (e->isCap) {
        // A capability name cannot be a destination, so the entry is dropped and this error
        // recorded.
        first = Errorf("unexpected capability %q in DstPorts", d.IP);
        continue;
      }
      for (const Prefix& p : e->prefixes) m.Dsts.push_back({p, d.Ports});
    }

    for (const corvcfg::CapGrant& g : r.CapGrant) {
      // A grant without destinations adds nothing.
      if (!g.Dsts) continue;
      for (const Prefix& dst : *g.Dsts) {
        // There is one CapMatch per destination and per capability. For example, two destinations
        // with one Caps entry and one CapMap entry give four CapMatches.
        for (const corvcfg::PeerCapability& c : g.Caps) m.Caps.push_back({dst, c, {}});
        for (const auto& [name, values] : g.CapMap) m.Caps.push_back({dst, name, values});
      }
    }
    matches.push_back(std::move(m));
  }
  out = std::move(matches);
  return first;
}

}  // namespace nyx::filter
