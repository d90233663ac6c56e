#pragma once
// Membership tests over a list of prefixes, specialised by the list's shape once, when a filter
// is built: the per-packet test is then one switch and the cheapest lookup for that shape.
//
//   empty                         always false
//   only single addresses         1: equality, 2: two equalities, more: a hash set
//   otherwise                     1 prefix: containment, 2 to 6: a linear scan,
//                                 more: a longest-prefix-match table

#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/netip.h"
#include "base/prefix_table.h"

namespace nyx::filter {

class ContainsIP {
 public:
  ContainsIP() = default;  // always false

  bool operator()(const Addr& a) const {
    switch (kind_) {
      case Kind::kNone: return false;
      case Kind::kOne: return a == a0_;
      case Kind::kTwo: return a == a0_ || a == a1_;
      case Kind::kHash: return set_->contains(a);
      case Kind::kPrefix: return p0_.Contains(a);
      case Kind::kLinear:
        for (const Prefix& p : list_) {
          if (p.Contains(a)) return true;
        }
        return false;
      case Kind::kTable: return table_->Contains(a);
    }
    return false;
  }

 private:
  friend ContainsIP NewContainsIPFunc(std::span<const Prefix> prefixes);
  enum class Kind : uint8_t { kNone, kOne, kTwo, kHash, kPrefix, kLinear, kTable };
  Kind kind_ = Kind::kNone;
  Addr a0_, a1_;
  Prefix p0_;
  std::vector<Prefix> list_;
  std::shared_ptr<const std::unordered_set<Addr>> set_;
  std::shared_ptr<const PrefixTable<uint8_t>> table_;
};

ContainsIP NewContainsIPFunc(std::span<const Prefix> prefixes);

}  // namespace nyx::filter
