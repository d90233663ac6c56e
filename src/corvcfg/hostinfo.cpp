/*
 * Builds NetInfo's text forms and its "basically equal" comparison, plus the forms that take a
 * std::optional<NetInfo>. String assembles its text from each opt::Bool's Text(), PreferredDERP,
 * LinkType, FirewallMode and PortMapSummary. PortMapSummary calls AppendPortMapChar once each for
 * UPnP, PMP and PCP, in that order, so each protocol's character has a fixed position.
 */
#include "corvcfg/hostinfo.h"

#include "base/fmt.h"

namespace nyx::corvcfg {
namespace {

// One port-mapping protocol: its letter when true, "_" when empty, nothing when false, "x" for
// anything else.
void AppendPortMapChar(std::string& out, const opt::Bool& b, char letter) {
  if (b == opt::Bool::True()) {
    out.push_back(letter);
  } else if (b == opt::Bool()) {
    out.push_back('_');
  } else if (b == opt::Bool::False()) {
  } else {
    out.push_back('x');
  }
}

}  // namespace

std::string NetInfo::PortMapSummary() const {
  // "?" appears only when nothing is reported. Otherwise, for example, HavePortMap true, UPnP
  // True, PMP False and PCP Unset give "active-" then "U", "" and "x", which is "active-Ux". With
  // HavePortMap false, UPnP and PCP empty and PMP True, the result is "_M_".
  if (!HavePortMap && UPnP.empty() && PMP.empty() && PCP.empty()) return "?";
  std::string out;
  if (HavePortMap) out = "active-";
  AppendPortMapChar(out, UPnP, 'U');
  AppendPortMapChar(out, PMP, 'M');
  AppendPortMapChar(out, PCP, 'C');
  return out;
}

std::string NetInfo::String() const {
  return Sprintf(
      "NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v derp=#%v portmap=%v link=%q "
      "firewallmode=%q}",
      MappingVariesByDestIP.Text(), WorkingIPv6.Text(), OSHasIPv6.Text(), WorkingUDP.Text(),
      WorkingICMPv4.Text(), PreferredDERP, PortMapSummary(), LinkType, FirewallMode);
}

bool NetInfo::BasicallyEqual(const NetInfo& o) const {
  return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
         OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP &&
         WorkingICMPv4 == o.WorkingICMPv4 && HavePortMap == o.HavePortMap && UPnP == o.UPnP &&
         PMP == o.PMP && PCP == o.PCP && PreferredDERP == o.PreferredDERP &&
         LinkType == o.LinkType && FirewallMode == o.FirewallMode;
}

std::string String(const std::optional<NetInfo>& ni) {
  return ni.has_value() ? ni->String() : "NetInfo(nil)";
}

bool BasicallyEqual(const std::optional<NetInfo>& a, const std::optional<NetInfo>& b) {
  // When either side is absent, the result is whether both are, so absent against absent is true.
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return a->BasicallyEqual(*b);
}

}  // namespace nyx::corvcfg
