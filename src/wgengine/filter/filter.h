#pragma once
// The packet filter: for every packet crossing the TUN wrapper, may it pass?
//
// Inbound packets (from peers) are judged against the network's rules; outbound packets are
// always allowed, and their UDP and SCTP flows are remembered so that the replies come back
// in. TCP is judged statelessly: only a connection-opening SYN needs a rule.
//
//   auto f = Filter::New(matches, capTest, &localNets, &logNets, previous.get(), logf);
//   if (f->RunIn(parsed, LogDrops | LogAccepts) != Response::Accept) drop();
//
// A Filter is immutable once built apart from its flow table, which successive filters may
// share: RunIn, RunOut, Check and CapsWithValues may be called from any number of threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ipset.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/prefix_table.h"
#include "base/time.h"
#include "corvcfg/filter_types.h"
#include "net/flowtrack/flowtrack.h"
#include "net/packet/packet.h"
#include "wgengine/filter/ipset.h"
#include "wgengine/filter/match.h"

namespace nyx::filter {

enum class Response : uint8_t { Drop = 0, DropSilently = 1, Accept = 2, noVerdict = 3 };
// "Drop", "DropSilently", "Accept", "noVerdict"; "???" otherwise.
std::string String(Response r);

using RunFlags = uint8_t;
inline constexpr RunFlags LogDrops = 1;
inline constexpr RunFlags LogAccepts = 2;
inline constexpr RunFlags HexdumpDrops = 4;
inline constexpr RunFlags HexdumpAccepts = 8;

// Drop reasons (the label of the dropped-packets metric).
inline constexpr std::string_view kReasonTooShort = "too_short";
inline constexpr std::string_view kReasonUnknownProtocol = "unknown_protocol";
inline constexpr std::string_view kReasonMulticast = "multicast";
inline constexpr std::string_view kReasonLinkLocalUnicast = "link_local_unicast";

// Whether the address holds the node capability.
using CapTestFunc = std::function<bool(const Addr&, std::string_view)>;

inline constexpr size_t kLRUMax = 512;

// A token bucket: `rate` tokens a second up to `burst`. Allow takes one token if there is one.
class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, double burst) : rate_(ratePerSecond), burst_(burst) {}
  bool Allow(MonoTime now);

 private:
  Mutex mu_;
  const double rate_;
  const double burst_;
  double tokens_ NYX_GUARDED_BY(mu_) = 0;
  MonoTime last_ NYX_GUARDED_BY(mu_);
};

class Filter {
 public:
  // localNets: destinations this node accepts traffic for; logIPs: networks whose traffic may
  // be logged (both may be null: empty). The flow state of shareStateWith is reused when given.
  static std::shared_ptr<Filter> New(std::vector<Match> matches, CapTestFunc capTest,
                                     const IPSet* localNets, const IPSet* logIPs,
                                     const Filter* shareStateWith, Logf logf);
  // No rules: only flows opened from this side come in. Shares the flow state of a shields-up
  // predecessor only.
  static std::shared_ptr<Filter> NewShieldsUpFilter(const IPSet* localNets, const IPSet* logIPs,
                                                    const Filter* shareStateWith, Logf logf);

  Response RunIn(const packet::Parsed& q, RunFlags rf) const;
  // The verdict and, for a drop, its reason label.
  std::pair<Response, std::string_view> RunOut(const packet::Parsed& q, RunFlags rf) const;
  // The verdict an inbound new connection (a SYN for TCP) from src to dst:port would get.
  Response Check(const Addr& src, const Addr& dst, uint16_t dport, packet::Proto proto) const;
  // The capabilities (with their values) that rules grant src towards dst; empty when none.
  corvcfg::PeerCapMap CapsWithValues(const Addr& src, const Addr& dst) const;

  bool ShieldsUp() const { return shieldsUp_; }

  // Rules are looked up through an index by source once a family has this many rules;
  // below it they are scanned. Tests lower it to compare both ways.
  static void SetIndexMinRulesForTest(size_t n);

 private:
  struct State {
    Mutex mu;
    flowtrack::Cache<bool> lru NYX_GUARDED_BY(mu){kLRUMax};
  };
  // One family's rules, with the index of its rules by source prefix.
  struct Rules {
    std::vector<Match> matches;
    bool indexed = false;
    // For each source prefix of any rule: the rules (ascending) that contain it; a lookup of
    // the longest prefix holding an address gives every rule whose sources hold it.
    PrefixTable<std::vector<uint32_t>> bySrc;
    std::vector<uint32_t> withCaps;  // rules with source capabilities
  };
  enum class Dir { kIn, kOut };

  Filter() = default;
  static void BuildRules(Rules& r);

  Response pre(const packet::Parsed& q, RunFlags rf, Dir dir, std::string_view* reason) const;
  Response runIn4(const packet::Parsed& q, const char** why) const;
  Response runIn6(const packet::Parsed& q, const char** why) const;
  Response runIn(const packet::Parsed& q, const Rules& rules, const ContainsIP& local,
                 const char** why) const;
  // Whether a rule lets the packet's protocol, source, destination and port through.
  bool match(const Rules& rules, const packet::Parsed& q) const;
  bool matchIPsOnly(const Rules& rules, const packet::Parsed& q) const;
  bool matchProtoAndIPsOnly(const Rules& rules, const packet::Parsed& q) const;
  bool srcHasCap(const Match& m, const Addr& src) const;
  void logRateLimit(RunFlags rf, const packet::Parsed& q, Dir dir, Response r,
                    std::string_view why) const;
  bool loggingAllowed(const packet::Parsed& q) const;

  Logf logf_;
  ContainsIP local4_, local6_;
  ContainsIP logIPs4_, logIPs6_;
  CapTestFunc srcIPHasCap_;
  Rules matches4_, matches6_;
  std::vector<Match> cap4_, cap6_;
  std::shared_ptr<State> state_;
  bool shieldsUp_ = false;
};

}  // namespace nyx::filter
