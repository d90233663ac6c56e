/*
 * Picks, once per prefix list, the ContainsIP shape that answers membership: single addresses
 * become equality tests or a shared hash set, other lists one containment test, a short scan or a
 * shared prefix table.
 */
#include "wgengine/filter/ipset.h"

#include <algorithm>

namespace nyx::filter {

ContainsIP NewContainsIPFunc(std::span<const Prefix> prefixes) {
  ContainsIP c;
  using Kind = ContainsIP::Kind;
  if (prefixes.empty()) return c;
  const bool allSingle =
      std::all_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.IsSingleIP(); });
  if (allSingle) {
    if (prefixes.size() == 1) {
      c.kind_ = Kind::kOne;
      c.a0_ = prefixes[0].Addr();
    } else if (prefixes.size() == 2) {
      c.kind_ = Kind::kTwo;
      c.a0_ = prefixes[0].Addr();
      c.a1_ = prefixes[1].Addr();
    } else {
      auto set = std::make_shared<std::unordered_set<Addr>>();
      for (const Prefix& p : prefixes) set->insert(p.Addr());
      c.kind_ = Kind::kHash;
      c.set_ = std::move(set);
    }
    return c;
  }
  // A single non-single prefix sends the whole list here, so any /32s among wider prefixes are
  // tested by containment.
  if (prefixes.size() == 1) {
    c.kind_ = Kind::kPrefix;
    c.p0_ = prefixes[0];
  } else if (prefixes.size() <= 6) {
    c.kind_ = Kind::kLinear;
    c.list_.assign(prefixes.begin(), prefixes.end());
  } else {
    auto table = std::make_shared<PrefixTable<uint8_t>>();
    for (const Prefix& p : prefixes) table->Insert(p, 1);
    c.kind_ = Kind::kTable;
    c.table_ = std::move(table);
  }
  return c;
}

}  // namespace nyx::filter
