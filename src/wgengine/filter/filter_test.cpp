/*
 * Checks the packet filter through its public calls: JSON rules are decoded and compiled into
 * matches, filters are built from a fixed rule set with a local-address set and a capability test,
 * and packets from the shared test helpers are judged with RunIn, RunOut and Check against
 * expected verdicts. Several tests chain filters through shareStateWith, so call order matters: a
 * reply passes only after RunOut has recorded its flow, and an eviction in one filter shows in
 * every filter sharing that table. The index threshold is a process-wide static, so tests that
 * change it set it back to 16 before going on.
 */
#include "wgengine/filter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/json.h"
#include "wgengine/filter/testing/packets.h"

namespace nyx::filter {
namespace {

using packet::Proto;
using testing::MakeICMP;
using testing::MakePacket;
using testing::TestPacket;

// A decode error is recorded as a non-fatal failure, and whatever decoded so far is still
// returned, so later assertions report the real mismatch.
std::vector<corvcfg::FilterRule> Rules(std::string_view json) {
  std::vector<corvcfg::FilterRule> rules;
  const Error err = JsonDecode(json, rules);
  if (err) ADD_FAILURE() << err.Text();
  return rules;
}

// Compilation is expected to succeed; on an error the partial matches are returned anyway.
std::vector<Match> Compile(std::string_view json) {
  std::vector<Match> m;
  const Error err = MatchesFromFilterRules(Rules(json), m);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

IPSet Set(std::initializer_list<const char*> prefixes) {
  IPSetBuilder b;
  for (const char* p : prefixes) b.AddPrefix(MustParsePrefix(p));
  return *b.IPSet();
}

AddrPort AP(const char* s) { return MustParseAddrPort(s); }
Addr A(const char* s) { return MustParseAddr(s); }

// ---- rule conversion ----

TEST(MatchesFromFilterRules, AddressForms) {
  // Each case pairs one source entry with the prefixes it should expand to and the error text it
  // should raise, empty when none.
  struct Case {
    std::string entry;
    std::vector<std::string> prefixes;  // of the rule's sources
    std::string err;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", {"10.0.0.0/8"}, ""},
      {"10.0.0.1/8", {}, "10.0.0.1/8 contains non-network bits set"},
      {"10.0.0.1-10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}, ""},
      {"10.0.0.6-10.0.0.1", {}, "invalid IP range \"10.0.0.6-10.0.0.1\""},
      {"10.0.0.1-::1", {}, "invalid IP range \"10.0.0.1-::1\""},
      {"*", {"0.0.0.0/0", "::/0"}, ""},
      {"100.64.0.1", {"100.64.0.1/32"}, ""},
      {"fd7a:115c:a1e0::1", {"fd7a:115c:a1e0::1/128"}, ""},
      {"1.2.3", {}, "invalid IP address \"1.2.3\""},
      {"1.2.3.4/33", {}, "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
  };
  for (const Case& c : cases) {
    corvcfg::FilterRule r;
    // The fixed second entry shows that conversion goes on past a bad first entry.
    r.SrcIPs = std::vector<std::string>{c.entry, "100.64.9.9"};
    r.DstPorts = {{"*", std::nullopt, {22, 22}}};
    std::vector<Match> m;
    const Error err = MatchesFromFilterRules({r}, m);
    // Even when an entry fails, the rule still yields exactly one match.
    ASSERT_EQ(m.size(), 1u) << c.entry;
    std::vector<std::string> got;
    for (const Prefix& p : m[0].Srcs) got.push_back(p.String());
    std::vector<std::string> want = c.prefixes;
    want.push_back("100.64.9.9/32");  // a bad entry drops only itself
    EXPECT_EQ(got, want) << c.entry;
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.entry;
    EXPECT_TRUE(m[0].SrcsContains(A("100.64.9.9")));
  }
}

TEST(MatchesFromFilterRules, RuleShapes) {
  std::vector<Match> m = Compile(R"([
    {"SrcIPs": ["100.64.0.2", "cap:admin"], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 22, "Last": 22}}]},
    {"SrcIPs": ["*"], "IPProto": [47, 300, 6], "DstPorts": [{"IP": "10.0.0.0/8", "Ports": {"First": 0, "Last": 65535}}, {"IP": "10.1.0.0/16", "Ports": {"First": 80, "Last": 90}}]},
    {"SrcIPs": ["100.64.0.3"], "CapGrant": [{"Dsts": ["100.64.0.1/32", "fd7a:115c:a1e0::1/128"], "Caps": ["files"], "CapMap": {"web": [{"port": 1}]}}]}
  ])");
  ASSERT_EQ(m.size(), 3u);
  // A rule with no IPProto gets TCP, UDP, ICMPv4 and ICMPv6, and a "cap:" source lands in SrcCaps
  // rather than among the prefixes.
  EXPECT_EQ(m[0].String(), "[TCP UDP ICMPv4 ICMPv6]100.64.0.2/32=>100.64.0.1/32:22");
  EXPECT_EQ(m[0].SrcCaps, std::vector<std::string>{"admin"});
  // Protocol 300 is dropped while 47 (GRE) and 6 (TCP) keep their given order; a full 0–65535 port
  // range prints as "*".
  EXPECT_EQ(m[1].String(), "[GRE TCP][0.0.0.0/0,::/0]=>[10.0.0.0/8:*,10.1.0.0/16:80-90]");
  // Two capabilities ("files" from Caps, "web" from CapMap) times two destinations give four
  // grants, grouped by destination: index 3 is "web" for the IPv6 address.
  ASSERT_EQ(m[2].Caps.size(), 4u);
  EXPECT_EQ(m[2].Caps[0].Cap, "files");
  EXPECT_TRUE(m[2].Caps[0].Values.empty());
  EXPECT_EQ(m[2].Caps[1].Cap, "web");
  EXPECT_EQ(m[2].Caps[1].Values[0].str(), R"({"port": 1})");
  EXPECT_EQ(m[2].Caps[3].Dst.String(), "fd7a:115c:a1e0::1/128");
}

// SrcBits or DstBits in any rule reject the whole list, leaving no matches at all.
TEST(MatchesFromFilterRules, Errors) {
  std::vector<Match> m;
  Error err = MatchesFromFilterRules(Rules(R"([{"SrcIPs": ["*"], "SrcBits": [8]}])"), m);
  EXPECT_EQ(err.Text(),
            "unexpected SrcBits; control plane should not send this to this client version");
  EXPECT_TRUE(m.empty());
  err = MatchesFromFilterRules(
      Rules(R"([{"SrcIPs": ["*"]}, {"SrcIPs": ["*"], "DstPorts": [{"IP": "1.2.3.4", "Bits": 32, "Ports": {"First": 1, "Last": 2}}]}])"),
      m);
  EXPECT_EQ(err.Text(),
            "unexpected DstBits; control plane should not send this to this client version");
  EXPECT_TRUE(m.empty());
  // A capability among the destinations wins over an earlier address error.
  err = MatchesFromFilterRules(
      Rules(R"([{"SrcIPs": ["bogus"], "DstPorts": [{"IP": "cap:x", "Ports": {"First": 1, "Last": 2}}, {"IP": "1.2.3.4", "Ports": {"First": 1, "Last": 2}}]}])"),
      m);
  // The capability destination's error is the one reported instead of the bad source's, yet the
  // rule survives with only its address destination.
  EXPECT_EQ(err.Text(), "unexpected capability \"cap:x\" in DstPorts");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Dsts.size(), 1u);
}

// ---- the filter ----

constexpr const char* kRules = R"([
  {"SrcIPs": ["100.64.0.2"], "IPProto": [6], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 22, "Last": 22}}]},
  {"SrcIPs": ["100.64.0.3"], "IPProto": [47], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 0, "Last": 65535}}]},
  {"SrcIPs": ["100.64.0.4"], "IPProto": [47], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 0, "Last": 100}}]},
  {"SrcIPs": ["100.64.0.5"], "DstPorts": [{"IP": "*", "Ports": {"First": 0, "Last": 65535}}]},
  {"SrcIPs": ["cap:ssh-ok"], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 2222, "Last": 2222}}]},
  {"SrcIPs": ["fd7a:115c:a1e0::2"], "DstPorts": [{"IP": "fd7a:115c:a1e0::1", "Ports": {"First": 80, "Last": 80}}]},
  {"SrcIPs": ["100.64.0.0/24"], "DstPorts": [{"IP": "100.64.0.1", "Ports": {"First": 7000, "Last": 7010}}]}
])";

CapTestFunc SSHCap() {
  return [](const Addr& a, std::string_view cap) {
    return a == MustParseAddr("100.64.0.8") && cap == "ssh-ok";
  };
}

std::shared_ptr<Filter> TestFilter(const Filter* share = nullptr, Logf logf = {}) {
  const IPSet local = Set({"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  return Filter::New(Compile(kRules), SSHCap(), &local, nullptr, share, std::move(logf));
}

constexpr uint8_t kSyn = packet::TCPSyn, kAck = packet::TCPAck;

struct InCase {
  const char* name;
  TestPacket pkt;
  Response want;
};

// Verdicts are compared as strings so a failure names them; flags 0 keeps logging out of the run.
void RunInCases(const Filter& f, const std::vector<InCase>& cases) {
  for (const InCase& c : cases) {
    EXPECT_EQ(String(f.RunIn(c.pkt.parsed, 0)), String(c.want)) << c.name;
  }
}

// Only a TCP SYN without ACK is judged against the rules: ACK, SYN+ACK and flagless packets pass
// for any local destination but not for a non-local one. An echo request needs only some rule from
// that source to the destination, whatever its protocol or port, while echo replies, unreachables,
// CVMP and later fragments pass from anyone. GRE passes only on a rule naming it with all ports. A
// v4-mapped IPv6 source is not served by the IPv4 rules.
std::vector<InCase> InboundCases() {
  return {
      {"SYN allowed by port", MakePacket(Proto::TCP, AP("100.64.0.2:40000"), AP("100.64.0.1:22"), kSyn), Response::Accept},
      {"SYN to another port", MakePacket(Proto::TCP, AP("100.64.0.2:40000"), AP("100.64.0.1:23"), kSyn), Response::Drop},
      {"ACK to a port no rule allows", MakePacket(Proto::TCP, AP("100.64.0.9:40000"), AP("100.64.0.1:9999"), kAck), Response::Accept},
      {"no SYN, no ACK", MakePacket(Proto::TCP, AP("100.64.0.9:40000"), AP("100.64.0.1:9999"), 0), Response::Accept},
      {"SYN+ACK is not a new connection", MakePacket(Proto::TCP, AP("100.64.0.9:40000"), AP("100.64.0.1:9999"), kSyn | kAck), Response::Accept},
      {"SYN from an unknown source", MakePacket(Proto::TCP, AP("100.64.0.9:40000"), AP("100.64.0.1:22"), kSyn), Response::Drop},
      {"ACK to a non-local address", MakePacket(Proto::TCP, AP("100.64.0.2:40000"), AP("100.64.0.7:22"), kAck), Response::Drop},
      {"SYN inside a source prefix and port range", MakePacket(Proto::TCP, AP("100.64.0.77:1"), AP("100.64.0.1:7005"), kSyn), Response::Accept},
      {"UDP on the all-ports rule", MakePacket(Proto::UDP, AP("100.64.0.5:1"), AP("100.64.0.1:53")), Response::Accept},
      {"UDP on a TCP-only rule", MakePacket(Proto::UDP, AP("100.64.0.2:1"), AP("100.64.0.1:22")), Response::Drop},
      {"SCTP is not in the default protocols", MakePacket(Proto::SCTP, AP("100.64.0.5:1"), AP("100.64.0.1:53")), Response::Drop},
      {"echo request from a TCP-only source", MakeICMP(A("100.64.0.2"), A("100.64.0.1"), 8), Response::Accept},
      {"echo request from an unknown source", MakeICMP(A("100.65.0.9"), A("100.64.0.1"), 8), Response::Drop},
      {"echo reply from anyone", MakeICMP(A("100.64.0.9"), A("100.64.0.1"), 0), Response::Accept},
      {"unreachable from anyone", MakeICMP(A("100.64.0.9"), A("100.64.0.1"), 3, 1), Response::Accept},
      {"GRE with an all-ports rule", MakePacket(Proto::GRE, AP("100.64.0.3:0"), AP("100.64.0.1:0")), Response::Accept},
      {"GRE with a port-range rule", MakePacket(Proto::GRE, AP("100.64.0.4:0"), AP("100.64.0.1:0")), Response::Drop},
      {"GRE on the default protocols", MakePacket(Proto::GRE, AP("100.64.0.5:0"), AP("100.64.0.1:0")), Response::Drop},
      {"capability holder's SYN", MakePacket(Proto::TCP, AP("100.64.0.8:1"), AP("100.64.0.1:2222"), kSyn), Response::Accept},
      {"capability holder's ping", MakeICMP(A("100.64.0.8"), A("100.64.0.1"), 8), Response::Accept},
      {"capability holder on another port", MakePacket(Proto::TCP, AP("100.64.0.8:1"), AP("100.64.0.1:22"), kSyn), Response::Drop},
      {"ICMPv6 inside IPv4 needs a portless rule", MakePacket(Proto::ICMPv6, AP("100.64.0.2:0"), AP("100.64.0.1:0")), Response::Drop},
      {"CVMP from anyone", MakePacket(Proto::CVMP, AP("100.64.0.9:0"), AP("100.64.0.1:0")), Response::Accept},
      {"a later fragment", MakePacket(Proto::TCP, AP("100.64.0.9:0"), AP("100.64.0.1:0"), 0, 20), Response::Accept},
      {"multicast", MakePacket(Proto::UDP, AP("100.64.0.5:1"), AP("224.0.0.251:5353")), Response::Drop},
      {"IPv6 SYN allowed", MakePacket(Proto::TCP, AP("[fd7a:115c:a1e0::2]:1"), AP("[fd7a:115c:a1e0::1]:80"), kSyn), Response::Accept},
      {"IPv6 SYN to another port", MakePacket(Proto::TCP, AP("[fd7a:115c:a1e0::2]:1"), AP("[fd7a:115c:a1e0::1]:81"), kSyn), Response::Drop},
      {"IPv6 echo request", MakeICMP(A("fd7a:115c:a1e0::2"), A("fd7a:115c:a1e0::1"), 128), Response::Accept},
      {"IPv6 echo reply", MakeICMP(A("fd7a:115c:a1e0::9"), A("fd7a:115c:a1e0::1"), 129), Response::Accept},
      {"IPv4 rules do not serve IPv6", MakePacket(Proto::UDP, AP("[::ffff:100.64.0.5]:1"), AP("[fd7a:115c:a1e0::1]:53")), Response::Drop},
  };
}

TEST(Filter, RunInTable) { RunInCases(*TestFilter(), InboundCases()); }

// The filter keeps the index choice made when it was built, so resetting the threshold before
// running the table still tests the indexed lookup.
TEST(Filter, IndexedRulesGiveTheSameVerdicts) {
  Filter::SetIndexMinRulesForTest(1);
  const auto indexed = TestFilter();
  Filter::SetIndexMinRulesForTest(16);
  RunInCases(*indexed, InboundCases());

  // Random rule sets over a small address space, every packet judged both ways.
  std::mt19937 rng(7);
  auto addr = [&] { return Addr::From4(0x0A000000 | (rng() % 64)); };
  for (int round = 0; round < 20; ++round) {
    std::vector<corvcfg::FilterRule> rules;
    for (int i = 0; i < 40; ++i) {
      corvcfg::FilterRule r;
      std::vector<std::string> srcs;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
        switch (rng() % 5) {
          case 0: srcs.push_back(addr().String()); break;
          case 1: srcs.push_back(PrefixFrom(addr(), 26 + static_cast<int>(rng() % 7)).Masked().String()); break;
          case 2: srcs.push_back(addr().String() + "-" + Addr::From4(0x0A00003F).String()); break;
          case 3: srcs.push_back(rng() % 8 == 0 ? "*" : "cap:c" + std::to_string(rng() % 3)); break;
          default: srcs.push_back(addr().String());
        }
      }
      r.SrcIPs = srcs;
      // Ranges start below 100 and span at most 20 ports, while packets use ports 0–119, so some
      // packets land outside every range.
      const uint16_t lo = static_cast<uint16_t>(rng() % 100);
      r.DstPorts = {{rng() % 4 == 0 ? "*" : addr().String(), std::nullopt,
                     {lo, static_cast<uint16_t>(lo + rng() % 20)}}};
      if (rng() % 3 == 0) r.IPProto = {6};
      rules.push_back(r);
    }
    std::vector<Match> m;
    ASSERT_FALSE(MatchesFromFilterRules(rules, m));
    const IPSet local = Set({"10.0.0.0/26"});
    // Addresses whose 32-bit value divides by 5 hold c1 and by 7 hold c2; no address holds c0, so
    // rules naming only c0 never match.
    CapTestFunc caps = [](const Addr& a, std::string_view c) {
      return (a.V4() % 5 == 0 && c == "c1") || (a.V4() % 7 == 0 && c == "c2");
    };
    Filter::SetIndexMinRulesForTest(1);
    const auto fi = Filter::New(m, caps, &local, nullptr, nullptr, {});
    // A threshold far above the 40 rules keeps fl on the plain scan while fi, built just before,
    // is indexed.
    Filter::SetIndexMinRulesForTest(1000000);
    const auto fl = Filter::New(m, caps, &local, nullptr, nullptr, {});
    Filter::SetIndexMinRulesForTest(16);
    for (int i = 0; i < 500; ++i) {
      const Proto proto = std::array<Proto, 3>{Proto::TCP, Proto::UDP, Proto::ICMPv4}[rng() % 3];
      // Only ICMP echo requests and TCP SYNs are sent, so every verdict depends on the rules
      // rather than on the stateless passes.
      TestPacket p = proto == Proto::ICMPv4
                         ? MakeICMP(addr(), addr(), 8)
                         : MakePacket(proto, AddrPort(addr(), 1),
                                      AddrPort(addr(), static_cast<uint16_t>(rng() % 120)), kSyn);
      ASSERT_EQ(fi->RunIn(p.parsed, 0), fl->RunIn(p.parsed, 0)) << p.parsed.String();
    }
  }
}

// A decoded empty buffer passes both ways instead of being dropped as too short.
TEST(Filter, PreChecks) {
  const auto f = TestFilter();
  std::vector<uint8_t> empty;
  packet::Parsed q;
  q.Decode(empty);
  EXPECT_EQ(f->RunIn(q, 0), Response::Accept);
  EXPECT_EQ(f->RunOut(q, 0).first, Response::Accept);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Response want;
    std::string_view reason;
  };
  TestPacket unknown = MakePacket(Proto::TCP, AP("100.64.0.1:1"), AP("100.64.0.2:2"));
  unknown.bytes[0] = 0x44;  // header length below 5 words
  const std::vector<Case> cases = {
      {"too short", std::vector<uint8_t>(19, 0x45), Response::Drop, kReasonTooShort},
      {"unknown", unknown.bytes, Response::Drop, kReasonUnknownProtocol},
      {"multicast", MakePacket(Proto::UDP, AP("100.64.0.1:1"), AP("224.0.0.251:5353")).bytes, Response::Drop, kReasonMulticast},
      {"link-local", MakePacket(Proto::UDP, AP("100.64.0.1:1"), AP("169.254.1.1:53")).bytes, Response::Drop, kReasonLinkLocalUnicast},
      {"metadata service", MakePacket(Proto::UDP, AP("100.64.0.1:1"), AP("169.254.169.254:53")).bytes, Response::Accept, ""},
      {"ordinary", MakePacket(Proto::UDP, AP("100.64.0.1:1"), AP("100.64.0.2:53")).bytes, Response::Accept, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = c.bytes;
    // The same Parsed is re-decoded from a fresh copy of each case's bytes.
    q.Decode(b);
    const auto [r, reason] = f->RunOut(q, 0);
    EXPECT_EQ(r, c.want) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(Filter, UDPRepliesPassThroughTheFlowCacheUntilPushedOut) {
  const auto f = TestFilter();
  const TestPacket out = MakePacket(Proto::UDP, AP("100.64.0.1:5000"), AP("100.64.0.2:53"));
  const TestPacket reply = MakePacket(Proto::UDP, AP("100.64.0.2:53"), AP("100.64.0.1:5000"));
  const TestPacket other = MakePacket(Proto::UDP, AP("100.64.0.2:53"), AP("100.64.0.1:5001"));
  // Before any outbound packet, the UDP reply has no rule and no flow and is dropped.
  EXPECT_EQ(f->RunIn(reply.parsed, 0), Response::Drop);
  EXPECT_EQ(f->RunOut(out.parsed, 0).first, Response::Accept);
  EXPECT_EQ(f->RunIn(reply.parsed, 0), Response::Accept);
  // The flow is keyed on both ends, so the same peer answering to port 5001 is still dropped.
  EXPECT_EQ(f->RunIn(other.parsed, 0), Response::Drop);

  // A replacement filter built on this one keeps the flows.
  const auto next = TestFilter(f.get());
  EXPECT_EQ(next->RunIn(reply.parsed, 0), Response::Accept);

  for (uint16_t port = 1; port <= kLRUMax; ++port) {
    const TestPacket flow = MakePacket(Proto::UDP, AP("100.64.0.1:6000"), AddrPort(A("100.64.0.3"), port));
    ASSERT_EQ(next->RunOut(flow.parsed, 0).first, Response::Accept);
  }
  // The eviction done through next shows in f, so the two filters hold one table.
  EXPECT_EQ(f->RunIn(reply.parsed, 0), Response::Drop);
}

// Four threads, two per filter, each open 2000 flows from their own local port, far beyond the 512
// entries, so insertions, evictions and lookups race on one table; the RunIn verdict is ignored
// because other threads may already have evicted that flow.
TEST(Filter, ConcurrentRunsShareTheFlowTable) {
  const auto f = TestFilter();
  const auto g = TestFilter(f.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Filter& mine = t % 2 == 0 ? *f : *g;
      for (uint16_t i = 0; i < 2000; ++i) {
        const AddrPort local(A("100.64.0.1"), static_cast<uint16_t>(10000 + t));
        const AddrPort peer(A("100.64.0.2"), i);
        const TestPacket out = MakePacket(Proto::UDP, local, peer);
        const TestPacket reply = MakePacket(Proto::UDP, peer, local);
        ASSERT_EQ(mine.RunOut(out.parsed, 0).first, Response::Accept);
        (void)mine.RunIn(reply.parsed, 0);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The table still works, for both filters.
  const TestPacket out = MakePacket(Proto::UDP, AP("100.64.0.1:9"), AP("100.64.0.2:9"));
  const TestPacket reply = MakePacket(Proto::UDP, AP("100.64.0.2:9"), AP("100.64.0.1:9"));
  // After the threads finish, a flow opened through g is found by f.
  ASSERT_EQ(g->RunOut(out.parsed, 0).first, Response::Accept);
  EXPECT_EQ(f->RunIn(reply.parsed, 0), Response::Accept);
}

// The first shields-up filter does not take the flows of a normal filter. Its SYN is dropped
// although kRules would allow it, while the ACK still passes because TCP is judged without state.
TEST(Filter, ShieldsUp) {
  const IPSet local = Set({"100.64.0.1/32"});
  const auto normal = TestFilter();
  const TestPacket out = MakePacket(Proto::UDP, AP("100.64.0.1:5000"), AP("100.64.0.2:53"));
  const TestPacket reply = MakePacket(Proto::UDP, AP("100.64.0.2:53"), AP("100.64.0.1:5000"));
  ASSERT_EQ(normal->RunOut(out.parsed, 0).first, Response::Accept);

  // Turning shields up starts with an empty flow table.
  const auto shields = Filter::NewShieldsUpFilter(&local, nullptr, normal.get(), {});
  EXPECT_TRUE(shields->ShieldsUp());
  EXPECT_EQ(shields->RunIn(reply.parsed, 0), Response::Drop);
  EXPECT_EQ(shields->RunIn(MakePacket(Proto::TCP, AP("100.64.0.2:1"), AP("100.64.0.1:22"), kSyn).parsed, 0),
            Response::Drop);
  EXPECT_EQ(shields->RunIn(MakePacket(Proto::TCP, AP("100.64.0.2:1"), AP("100.64.0.1:22"), kAck).parsed, 0),
            Response::Accept);
  ASSERT_EQ(shields->RunOut(out.parsed, 0).first, Response::Accept);
  EXPECT_EQ(shields->RunIn(reply.parsed, 0), Response::Accept);
  // A shields-up successor of a shields-up filter keeps its flows.
  const auto again = Filter::NewShieldsUpFilter(&local, nullptr, shields.get(), {});
  EXPECT_EQ(again->RunIn(reply.parsed, 0), Response::Accept);
}

TEST(Filter, Check) {
  const auto f = TestFilter();
  EXPECT_EQ(f->Check(A("100.64.0.2"), A("100.64.0.1"), 22, Proto::TCP), Response::Accept);
  EXPECT_EQ(f->Check(A("100.64.0.2"), A("100.64.0.1"), 23, Proto::TCP), Response::Drop);
  EXPECT_EQ(f->Check(A("100.64.0.5"), A("100.64.0.1"), 53, Proto::UDP), Response::Accept);
  // An IPv4 source towards an IPv6 destination matches no rule of either family.
  EXPECT_EQ(f->Check(A("100.64.0.2"), A("fd7a:115c:a1e0::1"), 22, Proto::TCP), Response::Drop);
  EXPECT_EQ(f->Check(A("fd7a:115c:a1e0::2"), A("fd7a:115c:a1e0::1"), 80, Proto::TCP), Response::Accept);
}

// No capability test is given here, so only address sources can match.
TEST(Filter, CapsWithValues) {
  const IPSet local = Set({"100.64.0.1/32"});
  const auto f = Filter::New(Compile(R"([
    {"SrcIPs": ["100.64.0.0/24"], "CapGrant": [{"Dsts": ["100.64.0.1/32"], "CapMap": {"web": [1], "drive": []}}]},
    {"SrcIPs": ["100.64.0.3"], "CapGrant": [{"Dsts": ["100.64.0.0/16"], "Caps": ["files"], "CapMap": {"web": [2, 3]}}]},
    {"SrcIPs": ["fd7a:115c:a1e0::3"], "CapGrant": [{"Dsts": ["100.64.0.1/32"], "Caps": ["v6only"]}]}
  ])"), nullptr, &local, nullptr, nullptr, {});
  const corvcfg::PeerCapMap caps = f->CapsWithValues(A("100.64.0.3"), A("100.64.0.1"));
  ASSERT_EQ(caps.size(), 3u);
  std::vector<std::string> web;
  for (const RawJSON& v : caps.at("web")) web.push_back(v.str());
  EXPECT_EQ(web, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(caps.at("drive").empty());
  EXPECT_TRUE(caps.at("files").empty());
  EXPECT_EQ(f->CapsWithValues(A("100.64.0.4"), A("100.64.0.1")).size(), 2u);
  EXPECT_TRUE(f->CapsWithValues(A("100.64.0.3"), A("100.65.0.1")).empty());
  EXPECT_TRUE(f->CapsWithValues(A("100.65.0.3"), A("100.64.0.1")).empty());
  // The zero Addr matches no rule.
  EXPECT_TRUE(f->CapsWithValues(Addr(), A("100.64.0.1")).empty());
}

TEST(Filter, LogsOnlyWhatItMay) {
  std::vector<std::string> lines;
  const Logf logf([&](const SourceLocation&, std::string_view m) { lines.emplace_back(m); });
  const IPSet local = Set({"100.64.0.1/32"});
  const IPSet logs = Set({"100.64.0.0/10", "224.0.0.0/4"});
  const auto f = Filter::New(Compile(kRules), nullptr, &local, &logs, nullptr, logf);
  const TestPacket refused = MakePacket(Proto::TCP, AP("100.64.0.9:1"), AP("100.64.0.1:23"), kSyn);
  EXPECT_EQ(f->RunIn(refused.parsed, LogDrops | HexdumpDrops), Response::Drop);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "Drop: TCP{100.64.0.9:1 > 100.64.0.1:23} 40 no rules matched\n  0000  45 00"));
  // Outbound multicast drops are not worth a line; traffic outside the log networks neither.
  f->RunOut(MakePacket(Proto::UDP, AP("100.64.0.1:1"), AP("224.0.0.251:5353")).parsed, LogDrops);
  f->RunIn(MakePacket(Proto::TCP, AP("10.0.0.9:1"), AP("100.64.0.1:23"), kSyn).parsed, LogDrops);
  // Accepts only with their flag.
  f->RunIn(MakePacket(Proto::TCP, AP("100.64.0.2:1"), AP("100.64.0.1:22"), kSyn).parsed, LogDrops);
  // Still only the first line: the other three wrote nothing.
  EXPECT_EQ(lines.size(), 1u);
}

TEST(TokenBucket, RateAndBurst) {
  // At 0.1 tokens a second one token takes 10 s, and at most 3 are held.
  TokenBucket b(0.1, 3);  // one token every 10 s
  const MonoTime t0(1'000'000'000'000);
  // The first three calls at t0 all pass, so the bucket starts out able to spend its whole burst.
  EXPECT_TRUE(b.Allow(t0));
  EXPECT_TRUE(b.Allow(t0));
  EXPECT_TRUE(b.Allow(t0));
  // Only half a token has built up after 5 s.
  EXPECT_FALSE(b.Allow(t0 + Duration(std::chrono::seconds(5))));
  EXPECT_TRUE(b.Allow(t0 + Duration(std::chrono::seconds(10))));
  EXPECT_FALSE(b.Allow(t0 + Duration(std::chrono::seconds(10))));
  // A clock going backwards adds nothing.
  EXPECT_FALSE(b.Allow(t0));
  // After 1000 s the refill is capped at the burst of 3, so a call passes again.
  EXPECT_TRUE(b.Allow(t0 + Duration(std::chrono::seconds(1000))));
}

TEST(Response, Strings) {
  EXPECT_EQ(String(Response::Drop), "Drop");
  EXPECT_EQ(String(Response::DropSilently), "DropSilently");
  EXPECT_EQ(String(Response::Accept), "Accept");
  EXPECT_EQ(String(Response(9)), "???");
}

// The list sizes reach every shape: 0 is empty, 1 and 2 are the single-address special cases, 3
// and up a hash set; for prefixes 1 is one prefix, 2 to 5 a scan, and 7 and 20 a table.
TEST(ContainsIP, EveryShapeAgreesWithThePrefixes) {
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 2, 3, 5, 7, 20}) {
    for (bool single : {true, false}) {
      std::vector<Prefix> ps;
      for (size_t i = 0; i < n; ++i) {
        const Addr a = Addr::From4(0x0A000000 | (rng() & 0xFFFF));
        // Lengths run from /20 to /32 and are masked, so the non-single lists may still hold some
        // /32s.
        ps.push_back(single ? PrefixFrom(a, 32) : PrefixFrom(a, 20 + static_cast<int>(rng() % 13)).Masked());
      }
      const ContainsIP c = NewContainsIPFunc(ps);
      for (int i = 0; i < 2000; ++i) {
        const Addr a = i < static_cast<int>(n) ? ps[i].Addr() : Addr::From4(0x0A000000 | (rng() & 0xFFFF));
        const bool want = std::any_of(ps.begin(), ps.end(), [&](const Prefix& p) { return p.Contains(a); });
        ASSERT_EQ(c(a), want) << a.String() << " n=" << n;
      }
    }
  }
}

}  // namespace
}  // namespace nyx::filter
