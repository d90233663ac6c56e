/*
 * Decides whether a parsed packet may pass in each direction. Filter::New splits every match rule
 * into IPv4 and IPv6 copies, keeps capability rules apart, and indexes rules by source prefix once
 * there are enough of them. RunIn applies the shared pre checks, then runIn picks a matcher
 * according to the protocol. RunOut records the reply key of each outbound UDP or SCTP flow in a
 * flow table that runIn consults, and filters built with shareStateWith use the same table under
 * its mutex. Log lines must pass each filter's log-IP check and token buckets shared by the whole
 * process.
 */
#include "wgengine/filter/filter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "base/clock.h"
#include "base/envknob.h"
#include "base/fmt.h"

namespace nyx::filter {

using packet::Parsed;
using packet::Proto;

namespace {

// Rule count from which BuildRules builds the source index; atomic because SetIndexMinRulesForTest
// may change it while filters are being built.
std::atomic<size_t> gIndexMinRules{16};

// Exempt from the link-local drop in pre and from the outbound drop-log suppression.
const Addr kMetadataAddr = Addr::From4(0xA9FEA9FE);  // 169.254.169.254

// "unknown-protocol-%d" for every protocol number, formatted once.
const std::array<std::string, 256>& UnknownProtoTexts() {
  // Built on the first call and indexed by the protocol byte, so every value from 0 to 255 has an
  // entry.
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[i] = Sprintf("unknown-protocol-%d", i);
    return t;
  }();
  return texts;
}

// The log rate limits, shared by every filter of the process.
bool LogEverything() {
  // Read once, on the first call; later changes to the environment are ignored.
  static const bool all = envknob::String("CV_DEBUG_FILTER_RATE_LIMIT_LOGS") == "all";
  return all;
}
TokenBucket& DropBucket() {
  static TokenBucket b(LogEverything() ? 1000 : 0.2, 10);
  return b;
}
TokenBucket& AcceptBucket() {
  static TokenBucket b(LogEverything() ? 1000 : 0.1, LogEverything() ? 10 : 3);
  return b;
}

std::vector<Prefix> OfFamily(const std::vector<Prefix>& ps, bool v4) {
  std::vector<Prefix> out;
  for (const Prefix& p : ps) {
    if (p.Addr().Is4() == v4) out.push_back(p);
  }
  return out;
}

// Both port bounds are inclusive, and a single destination entry has to hold both the address and
// the port.
bool DstMatches(const Match& m, const Addr& dst, uint16_t port) {
  for (const NetPortRange& d : m.Dsts) {
    if (d.Net.Contains(dst) && d.Ports.First <= port && port <= d.Ports.Last) return true;
  }
  return false;
}

bool DstIPMatches(const Match& m, const Addr& dst) {
  for (const NetPortRange& d : m.Dsts) {
    if (d.Net.Contains(dst)) return true;
  }
  return false;
}

}  // namespace

std::string String(Response r) {
  switch (r) {
    case Response::Drop: return "Drop";
    case Response::DropSilently: return "DropSilently";
    case Response::Accept: return "Accept";
    case Response::noVerdict: return "noVerdict";
  }
  return "???";
}

bool TokenBucket::Allow(MonoTime now) {
  MutexLock lock(mu_);
  // Clamping keeps elapsed from going negative.
  if (now < last_) now = last_;  // a clock going backwards counts as no time passing
  const double elapsed = static_cast<double>((now - last_).Nanoseconds()) / 1e9;
  // With rate 0.2, burst 10 and tokens_ at 0, ten seconds give min(10, 2) - 1 = 1, so the line is
  // allowed and 1 token remains; three seconds give 0.6 - 1 < 0 and the line is refused.
  const double tokens = std::min(burst_, tokens_ + rate_ * elapsed) - 1;
  // A refusal changes neither tokens_ nor last_, so the waiting time keeps counting toward the
  // next call.
  if (tokens < 0) return false;
  tokens_ = tokens;
  last_ = now;
  return true;
}

void Filter::SetIndexMinRulesForTest(size_t n) { gIndexMinRules = n; }

void Filter::BuildRules(Rules& r) {
  // Below the threshold nothing is indexed, and the matchers scan every rule in order.
  r.indexed = r.matches.size() >= gIndexMinRules.load();
  if (!r.indexed) return;
  std::map<Prefix, std::vector<uint32_t>> own;
  for (uint32_t i = 0; i < r.matches.size(); ++i) {
    const Match& m = r.matches[i];
    for (const Prefix& p : m.Srcs) {
      std::vector<uint32_t>& v = own[p.Masked()];
      // Because i only grows, each list stays sorted and free of duplicates even when a rule names
      // a prefix twice; set_union below relies on this.
      if (v.empty() || v.back() != i) v.push_back(i);
    }
    // Capability rules can match any source, so they are kept as a separate candidate group.
    if (!m.SrcCaps.empty()) r.withCaps.push_back(i);
  }
  // std::map already orders the entries by prefix, and the stable sort keeps that order among
  // prefixes of the same length.
  std::vector<std::pair<Prefix, std::vector<uint32_t>>> byLength(own.begin(), own.end());
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first.Bits() < b.first.Bits(); });
  // Shorter prefixes first: the longest prefix already in the table that holds a new prefix's
  // address holds the whole new prefix, and its list already has every rule of the prefixes
  // around it.
  for (auto& [p, rules] : byLength) {
    const auto outer = r.bySrc.LookupPrefix(p.Addr());
    std::vector<uint32_t> all;
    if (outer.value != nullptr) {
      std::set_union(outer.value->begin(), outer.value->end(), rules.begin(), rules.end(),
                     std::back_inserter(all));
    } else {
      all = std::move(rules);
    }
    r.bySrc.Insert(p, std::move(all));
  }
}

std::shared_ptr<Filter> Filter::New(std::vector<Match> matches, CapTestFunc capTest,
                                    const IPSet* localNets, const IPSet* logIPs,
                                    const Filter* shareStateWith, Logf logf) {
  std::shared_ptr<Filter> f(new Filter());
  f->logf_ = std::move(logf);
  f->srcIPHasCap_ = std::move(capTest);
  // Sharing the State shares its flow table, so replies recorded by the old filter are still
  // accepted by the new one.
  f->state_ = shareStateWith != nullptr ? shareStateWith->state_ : std::make_shared<State>();

  for (bool v4 : {true, false}) {
    Rules& rules = v4 ? f->matches4_ : f->matches6_;
    std::vector<Match>& caps = v4 ? f->cap4_ : f->cap6_;
    for (const Match& m : matches) {
      Match n;
      n.IPProto = m.IPProto;
      n.Srcs = OfFamily(m.Srcs, v4);
      n.SrcCaps = m.SrcCaps;
      for (const NetPortRange& d : m.Dsts) {
        if (d.Net.Addr().Is4() == v4) n.Dsts.push_back(d);
      }
      // A rule survives this family's pass only if it has a source (a prefix or a capability) and
      // a destination in the family; a rule with only IPv6 destinations is dropped from the IPv4
      // pass.
      if ((!n.Srcs.empty() || !n.SrcCaps.empty()) && !n.Dsts.empty()) {
        n.SrcsContains = NewContainsIPFunc(n.Srcs);
        rules.matches.push_back(std::move(n));
      }
      if (!m.Caps.empty()) {
        Match c;
        c.IPProto = m.IPProto;
        c.Srcs = OfFamily(m.Srcs, v4);
        // Skips only the capability entry, since the ordinary rule was already added above; rules
        // whose only sources are capabilities get no entry here.
        if (c.Srcs.empty()) continue;
        c.SrcsContains = NewContainsIPFunc(c.Srcs);
        c.Caps = m.Caps;
        caps.push_back(std::move(c));
      }
    }
    // Runs after every rule is pushed, because the index stores positions in matches.
    BuildRules(rules);
    const std::vector<Prefix> local =
        localNets != nullptr ? OfFamily(localNets->Prefixes(), v4) : std::vector<Prefix>();
    const std::vector<Prefix> logs =
        logIPs != nullptr ? OfFamily(logIPs->Prefixes(), v4) : std::vector<Prefix>();
    (v4 ? f->local4_ : f->local6_) = NewContainsIPFunc(local);
    (v4 ? f->logIPs4_ : f->logIPs6_) = NewContainsIPFunc(logs);
  }
  return f;
}

std::shared_ptr<Filter> Filter::NewShieldsUpFilter(const IPSet* localNets, const IPSet* logIPs,
                                                   const Filter* shareStateWith, Logf logf) {
  // Turning shields up starts with an empty flow table.
  if (shareStateWith != nullptr && !shareStateWith->shieldsUp_) shareStateWith = nullptr;
  std::shared_ptr<Filter> f =
      New({}, nullptr, localNets, logIPs, shareStateWith, std::move(logf));
  // Set after New returns; with no rules, every match call fails for this filter.
  f->shieldsUp_ = true;
  return f;
}

bool Filter::srcHasCap(const Match& m, const Addr& src) const {
  for (const std::string& c : m.SrcCaps) {
    if (srcIPHasCap_(src, c)) return true;
  }
  return false;
}

// Calls f(rule, sourceKnownToMatch) for the rules that may hold the packet's source, in
// ascending order within each group, until f returns true.
template <class F>
static bool AnyCandidate(const std::vector<Match>& ms, bool indexed,
                         const PrefixTable<std::vector<uint32_t>>& bySrc,
                         const std::vector<uint32_t>& withCaps, bool useCaps, const Addr& src,
                         F&& f) {
  // Without an index every rule is offered with false, so the caller has to check the source
  // itself.
  if (!indexed) {
    for (const Match& m : ms) {
      if (f(m, false)) return true;
    }
    return false;
  }
  // The index list already proves the source is inside one of the rule's prefixes, so the rule is
  // offered with true.
  if (const std::vector<uint32_t>* v = bySrc.Lookup(src)) {
    for (uint32_t i : *v) {
      if (f(ms[i], true)) return true;
    }
  }
  // A rule in both groups can be offered twice, once from the index and once from withCaps.
  if (useCaps) {
    for (uint32_t i : withCaps) {
      if (f(ms[i], false)) return true;
    }
  }
  return false;
}

bool Filter::match(const Rules& rules, const Parsed& q) const {
  const Addr& src = q.Src.Addr();
  const Addr& dst = q.Dst.Addr();
  // Capabilities are checked only when New was given a cap test.
  const bool useCaps = static_cast<bool>(srcIPHasCap_);
  return AnyCandidate(rules.matches, rules.indexed, rules.bySrc, rules.withCaps, useCaps, src,
                      [&](const Match& m, bool srcKnown) {
                        if (!m.HasProto(q.IPProto)) return false;
                        if (!srcKnown && !m.SrcsContains(src) &&
                            !(useCaps && srcHasCap(m, src))) {
                          return false;
                        }
                        return DstMatches(m, dst, q.Dst.Port());
                      });
}

bool Filter::matchIPsOnly(const Rules& rules, const Parsed& q) const {
  const Addr& src = q.Src.Addr();
  const Addr& dst = q.Dst.Addr();
  if (AnyCandidate(rules.matches, rules.indexed, rules.bySrc, rules.withCaps, false, src,
                   [&](const Match& m, bool srcKnown) {
                     return (srcKnown || m.SrcsContains(src)) && DstIPMatches(m, dst);
                   })) {
    return true;
  }
  // This fallback ignores the rule's protocol and destination.
  if (!srcIPHasCap_) return false;
  // A source holding any rule's capability may ping, whatever the destination.
  for (const Match& m : rules.matches) {
    if (!m.SrcCaps.empty() && srcHasCap(m, src)) return true;
  }
  return false;
}

bool Filter::matchProtoAndIPsOnly(const Rules& rules, const Parsed& q) const {
  const Addr& src = q.Src.Addr();
  const Addr& dst = q.Dst.Addr();
  return AnyCandidate(rules.matches, rules.indexed, rules.bySrc, rules.withCaps, false, src,
                      [&](const Match& m, bool srcKnown) {
                        if (!m.HasProto(q.IPProto)) return false;
                        if (!srcKnown && !m.SrcsContains(src)) return false;
                        for (const NetPortRange& d : m.Dsts) {
                          // Only destinations that cover every port count, because these protocols
                          // carry no port to check.
                          if (d.Ports == AllPorts && d.Net.Contains(dst)) return true;
                        }
                        return false;
                      });
}

Response Filter::pre(const Parsed& q, RunFlags rf, Dir dir, std::string_view* reason) const {
  const size_t n = q.Buffer().size();
  // An empty buffer is accepted before any check runs.
  if (n == 0) return Response::Accept;
  const Addr& dst = q.Dst.Addr();
  // 20 bytes is the size of a minimal IPv4 header.
  if (n < 20) {
    *reason = kReasonTooShort;
    logRateLimit(rf, q, dir, Response::Drop, "too short");
    return Response::Drop;
  }
  if (q.IPProto == Proto::Unknown) {
    *reason = kReasonUnknownProtocol;
    logRateLimit(rf, q, dir, Response::Drop, "unknown proto");
    return Response::Drop;
  }
  if (dst.IsMulticast()) {
    *reason = kReasonMulticast;
    logRateLimit(rf, q, dir, Response::Drop, "multicast");
    return Response::Drop;
  }
  if (dst.IsLinkLocalUnicast() && dst != kMetadataAddr) {
    *reason = kReasonLinkLocalUnicast;
    logRateLimit(rf, q, dir, Response::Drop, "link-local-unicast");
    return Response::Drop;
  }
  // Fragments are accepted only after the multicast and link-local drops.
  if (q.IPProto == Proto::Fragment) {
    logRateLimit(rf, q, dir, Response::Accept, "fragment");
    return Response::Accept;
  }
  return Response::noVerdict;
}

Response Filter::RunIn(const Parsed& q, RunFlags rf) const {
  std::string_view reason;
  const Response r = pre(q, rf, Dir::kIn, &reason);
  // Any other result, such as noVerdict, falls through to the rules.
  if (r == Response::Accept || r == Response::Drop) return r;
  const char* why = "";
  Response verdict;
  if (q.IPVersion == 4) {
    verdict = runIn(q, matches4_, local4_, &why);
  } else if (q.IPVersion == 6) {
    verdict = runIn(q, matches6_, local6_, &why);
  } else {
    verdict = Response::Drop;
    why = "not-ip";
  }
  logRateLimit(rf, q, Dir::kIn, verdict, why);
  return verdict;
}

Response Filter::runIn(const Parsed& q, const Rules& rules, const ContainsIP& local,
                       const char** why) const {
  // Destinations outside the local nets are dropped before the protocol is even looked at.
  if (!local(q.Dst.Addr())) {
    *why = "destination not allowed";
    return Response::Drop;
  }
  // ICMP of the packet's own family; the other family's ICMP is just another protocol.
  if (q.IPProto == (q.IPVersion == 4 ? Proto::ICMPv4 : Proto::ICMPv6)) {
    // Echo replies and errors are accepted without any rule.
    if (q.IsEchoResponse() || q.IsError()) {
      *why = "icmp response ok";
      return Response::Accept;
    }
    if (matchIPsOnly(rules, q)) {
      *why = "icmp ok";
      return Response::Accept;
    }
    *why = "no rules matched";
    return Response::Drop;
  }
  switch (q.IPProto.value()) {
    case Proto::TCP:
      // Only connection-opening SYNs are judged; everything else belongs to a connection.
      if (!q.IsTCPSyn()) {
        *why = "tcp non-syn";
        return Response::Accept;
      }
      if (match(rules, q)) {
        *why = "tcp ok";
        return Response::Accept;
      }
      break;
    case Proto::UDP:
    case Proto::SCTP: {
      const flowtrack::Tuple t(q.IPProto, q.Src, q.Dst);
      bool hit;
      {
        // The lock covers only the table lookup, so rule matching runs without holding it.
        MutexLock lock(state_->mu);
        hit = state_->lru.Get(t) != nullptr;
      }
      if (hit) {
        *why = "cached";
        return Response::Accept;
      }
      if (match(rules, q)) {
        *why = "ok";
        return Response::Accept;
      }
      break;
    }
    case Proto::CVMP:
      *why = "cvmp ok";
      return Response::Accept;
    default:
      if (matchProtoAndIPsOnly(rules, q)) {
        *why = "other-portless ok";
        return Response::Accept;
      }
      *why = UnknownProtoTexts()[q.IPProto.value()].c_str();
      return Response::Drop;
  }
  *why = "no rules matched";
  return Response::Drop;
}

std::pair<Response, std::string_view> Filter::RunOut(const Parsed& q, RunFlags rf) const {
  std::string_view reason;
  const Response r = pre(q, rf, Dir::kOut, &reason);
  // Verdicts from pre keep their reason; every other outbound packet is accepted with an empty
  // reason.
  if (r == Response::Accept || r == Response::Drop) return {r, reason};
  if (q.IPProto == Proto::UDP || q.IPProto == Proto::SCTP) {
    // The reply's key as RunIn will see it.
    const flowtrack::Tuple reply(q.IPProto, q.Dst, q.Src);
    MutexLock lock(state_->mu);
    state_->lru.Add(reply, true);
  }
  logRateLimit(rf, q, Dir::kOut, Response::Accept, "ok out");
  return {Response::Accept, {}};
}

Response Filter::Check(const Addr& src, const Addr& dst, uint16_t dport, Proto proto) const {
  if (!src.IsValid()) Fatal("unreachable");
  // A 20-byte buffer so that the length checks pass; the fields are set by hand.
  std::array<uint8_t, 20> dummy;
  dummy.fill(0xFF);
  Parsed q;
  q.Decode(dummy);
  if (src.Is4()) {
    // An IPv4 source with an IPv6 destination is dropped at once; an invalid destination is let
    // through to the rules.
    if (dst.IsValid() && !dst.Is4()) return Response::Drop;
    q.IPVersion = 4;
  } else {
    q.IPVersion = 6;
  }
  q.Src = AddrPort(src, 0);
  q.Dst = AddrPort(dst, dport);
  q.IPProto = proto;
  // The SYN flag makes runIn judge the TCP check by the rules instead of accepting it as a non-SYN
  // packet.
  if (proto == Proto::TCP) q.TCPFlags = packet::TCPSyn;
  // With zero run flags, logRateLimit returns at once and nothing is logged.
  return RunIn(q, 0);
}

corvcfg::PeerCapMap Filter::CapsWithValues(const Addr& src, const Addr& dst) const {
  corvcfg::PeerCapMap out;
  // A source that is neither IPv4 nor IPv6 yields an empty map.
  const std::vector<Match>* rules = src.Is4() ? &cap4_ : src.Is6() ? &cap6_ : nullptr;
  if (rules == nullptr) return out;
  for (const Match& m : *rules) {
    if (!m.SrcsContains(src)) continue;
    for (const CapMatch& c : m.Caps) {
      if (c.Cap.empty() || !c.Dst.Contains(dst)) continue;
      auto it = out.find(c.Cap);
      if (it == out.end()) {
        out.emplace(c.Cap, c.Values);
      } else {
        // Values from every matching rule are appended, and duplicates are kept.
        it->second.insert(it->second.end(), c.Values.begin(), c.Values.end());
      }
    }
  }
  return out;
}

bool Filter::loggingAllowed(const Parsed& q) const {
  // Both ends of the packet have to be in the log set before a line is written.
  if (q.IPVersion == 4) return logIPs4_(q.Src.Addr()) && logIPs4_(q.Dst.Addr());
  if (q.IPVersion == 6) return logIPs6_(q.Src.Addr()) && logIPs6_(q.Dst.Addr());
  return false;
}

void Filter::logRateLimit(RunFlags rf, const Parsed& q, Dir dir, Response r,
                          std::string_view why) const {
  if (rf == 0 || !loggingAllowed(q)) return;
  if (r == Response::Drop && dir == Dir::kOut) {
    // Traffic that systems send unasked is not worth a line when it goes out.
    const Addr& dst = q.Dst.Addr();
    if (dst.IsMulticast() || (dst.IsLinkLocalUnicast() && dst != kMetadataAddr) ||
        q.IPProto == Proto::IGMP) {
      return;
    }
  }
  const char* words;
  std::string dump;
  if (r == Response::Drop) {
    // The bucket is consulted only after the flag check, so packets whose flags disable logging
    // spend no tokens.
    if ((rf & LogDrops) == 0 || !DropBucket().Allow(RealClock().Now())) return;
    words = "Drop";
    if (rf & HexdumpDrops) dump = packet::Hexdump(q.Buffer()) + "\n";
  } else if (r == Response::Accept) {
    if ((rf & LogAccepts) == 0 || !AcceptBucket().Allow(RealClock().Now())) return;
    words = "[v1] Accept";
    if (rf & HexdumpAccepts) dump = packet::Hexdump(q.Buffer()) + "\n";
  } else {
    return;
  }
  logf_("%s: %s %d %s\n%s", words, q.String(), q.Buffer().size(), why, dump);
}

}  // namespace nyx::filter
