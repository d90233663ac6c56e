// Filter rules from any JSON, compiled and run on any packet: no crash, every packet gets a
// verdict, and the verdicts do not depend on whether the rules are indexed.
//
// Input: two bytes (big-endian) giving the length n of the JSON, n bytes of JSON rules, then the
// packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ipset.h"
#include "base/json.h"
#include "corvcfg/filter_types.h"
#include "net/packet/packet.h"
#include "wgengine/filter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nyx;
  if (size < 2) return 0;
  const size_t n = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
  const std::string_view json(reinterpret_cast<const char*>(data + 2), n);
  std::vector<uint8_t> pkt(data + 2 + n, data + size);

  std::vector<corvcfg::FilterRule> rules;
  if (JsonDecode(json, rules)) return 0;
  std::vector<filter::Match> matches;
  (void)filter::MatchesFromFilterRules(rules, matches);
  for (const filter::Match& m : matches) (void)m.String();

  IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(MustParsePrefix("fd7a:115c:a1e0::/48"));
  const IPSet local = *b.IPSet();
  const filter::CapTestFunc caps = [](const Addr& a, std::string_view c) {
    return a.IsValid() && (a.Lo() & 1) == 1 && !c.empty();
  };
  filter::Filter::SetIndexMinRulesForTest(1);
  const auto indexed = filter::Filter::New(matches, caps, &local, &local, nullptr, {});
  filter::Filter::SetIndexMinRulesForTest(1u << 30);
  const auto linear = filter::Filter::New(matches, caps, &local, &local, nullptr, {});

  packet::Parsed q;
  q.Decode(pkt);
  const filter::RunFlags all =
      filter::LogDrops | filter::LogAccepts | filter::HexdumpDrops | filter::HexdumpAccepts;
  (void)indexed->RunOut(q, all);
  const filter::Response a = indexed->RunIn(q, all);
  const filter::Response b2 = linear->RunIn(q, 0);
  // The UDP reply cache lives in each filter's own state, filled by RunOut above only for
  // `indexed`; compare the rule verdicts where the cache plays no part.
  if (q.IPProto != packet::Proto::UDP && q.IPProto != packet::Proto::SCTP && a != b2) {
    std::abort();
  }
  if (q.Src.Addr().IsValid()) {
    (void)indexed->Check(q.Src.Addr(), q.Dst.Addr(), q.Dst.Port(), q.IPProto);
    (void)indexed->CapsWithValues(q.Src.Addr(), q.Dst.Addr());
  }
  return 0;
}
