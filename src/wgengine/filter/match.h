#pragma once
// The packet filter's compiled rules and their conversion from the coordination server's
// FilterRule records.
//
//   std::vector<Match> matches;
//   Error err = MatchesFromFilterRules(netmap.PacketFilterRules, matches);
//
// One Match per rule, in order. SrcBits or DstBits in a rule fail the whole conversion (no
// matches); a bad address in one entry drops only that entry, and the first such error comes
// back beside the matches.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/netip.h"
#include "corvcfg/filter_types.h"
#include "net/packet/ipproto.h"
#include "wgengine/filter/ipset.h"

namespace nyx::filter {

using corvcfg::PortRange;
inline constexpr PortRange AllPorts{0, 65535};

struct NetPortRange {
  Prefix Net;
  PortRange Ports;

  // "10.0.0.0/8:22-25"
  std::string String() const;
  friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
};

// A capability granted towards the destinations of Dst.
struct CapMatch {
  Prefix Dst;
  corvcfg::PeerCapability Cap;
  std::vector<RawJSON> Values;

  friend bool operator==(const CapMatch&, const CapMatch&) = default;
};

struct Match {
  std::vector<packet::Proto> IPProto;
  std::vector<Prefix> Srcs;
  ContainsIP SrcsContains;  // over Srcs; built, never serialised
  std::vector<corvcfg::PeerCapability> SrcCaps;
  std::vector<NetPortRange> Dsts;
  std::vector<CapMatch> Caps;

  bool HasProto(packet::Proto p) const {
    for (packet::Proto x : IPProto) {
      if (x == p) return true;
    }
    return false;
  }
  // "[TCP UDP]100.64.0.1=>[10.0.0.0/8:22,10.1.0.0/16:*]"
  std::string String() const;
};

// The compiled filter rules that a network map carries (see corvcfg/filter_match.h).
class MatchList {
 public:
  explicit MatchList(std::vector<Match> matches) : matches_(std::move(matches)) {}
  const std::vector<Match>& matches() const { return matches_; }

 private:
  std::vector<Match> matches_;
};

// The protocols a rule without IPProto applies to.
inline const std::vector<packet::Proto>& DefaultProtos() {
  static const std::vector<packet::Proto> kDefault = {packet::Proto::TCP, packet::Proto::UDP,
                                                      packet::Proto::ICMPv4,
                                                      packet::Proto::ICMPv6};
  return kDefault;
}

Error MatchesFromFilterRules(const std::vector<corvcfg::FilterRule>& rules,
                             std::vector<Match>& out);

}  // namespace nyx::filter
