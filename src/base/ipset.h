#pragma once
// Address ranges and sets of addresses.
//
//   IPRange     an inclusive range of addresses of one family, "10.0.0.5-10.0.0.9".
//   IPSet       an immutable set of addresses, kept as sorted, disjoint, non-adjacent ranges.
//   IPSetBuilder  adds and removes addresses, ranges, prefixes and sets in any order, then
//               yields the IPSet; Prefixes() gives its minimal prefix list.
//
//   IPSetBuilder b;
//   b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
//   b.RemovePrefix(MustParsePrefix("10.0.0.0/8"));
//   auto set = b.IPSet();     // 0.0.0.0/5, 8.0.0.0/7, 11.0.0.0/8, ...
//
// Ranges and sets hold no zones: IPRangeFrom drops them, and a zoned address is never
// contained. IPv4 and IPv4-mapped IPv6 addresses are distinct, as for Addr.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace nyx {

class IPRange {
 public:
  constexpr IPRange() = default;  // the zero range

  const Addr& From() const { return from_; }
  const Addr& To() const { return to_; }
  // Both ends valid, of one family, From <= To.
  bool IsValid() const;
  bool IsZero() const { return !from_.IsValid() && !to_.IsValid(); }
  // False for an invalid range and for an address with a zone.
  bool Contains(const Addr& a) const;
  bool Overlaps(const IPRange& o) const;
  // The minimal list of prefixes that covers exactly this range (none if invalid).
  std::vector<Prefix> Prefixes() const;
  void AppendPrefixes(std::vector<Prefix>& out) const;
  // The range as one prefix, if it is exactly one.
  std::optional<Prefix> AsPrefix() const;

  // "1.2.3.4-1.2.3.9"; "zero IPRange"; "invalid IPRange".
  std::string String() const;

  friend bool operator==(const IPRange&, const IPRange&) = default;

 private:
  friend IPRange IPRangeFrom(const Addr& from, const Addr& to);
  Addr from_;
  Addr to_;
};

// The range from..to, zones dropped (check IsValid).
IPRange IPRangeFrom(const Addr& from, const Addr& to);
// The addresses of a prefix; the zero range for an invalid prefix.
IPRange RangeOfPrefix(const Prefix& p);
// "a-b" with both ends addresses of one family and a <= b. Errors: `no hyphen in range "x"`,
// `invalid From IP "x" in range "x-y"`, `invalid To IP ...`, `range a to b not valid`.
Result<IPRange> ParseIPRange(std::string_view s);

class IPSet {
 public:
  IPSet() = default;  // empty

  bool Empty() const { return ranges_.empty(); }
  // Sorted (IPv4 first), disjoint and non-adjacent.
  const std::vector<IPRange>& Ranges() const { return ranges_; }
  // The minimal sorted list of prefixes that covers the set.
  std::vector<Prefix> Prefixes() const;

  bool Contains(const Addr& a) const;
  bool ContainsRange(const IPRange& r) const;
  bool ContainsPrefix(const Prefix& p) const;
  bool Overlaps(const IPSet& o) const;
  bool OverlapsRange(const IPRange& r) const;
  bool OverlapsPrefix(const Prefix& p) const;

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  friend class IPSetBuilder;
  std::vector<IPRange> ranges_;
};

class IPSetBuilder {
 public:
  // Invalid inputs are ignored and remembered as errors for IPSet().
  void Add(const Addr& a);
  void AddPrefix(const Prefix& p);
  void AddRange(const IPRange& r);
  void AddSet(const nyx::IPSet& s);
  void Remove(const Addr& a);
  void RemovePrefix(const Prefix& p);
  void RemoveRange(const IPRange& r);
  void RemoveSet(const nyx::IPSet& s);
  // Everything not currently in the builder (both families).
  void Complement();
  // Keeps only what is also in s.
  void Intersect(const nyx::IPSet& s);

  // The set built so far. The builder stays usable. When invalid inputs were given, the
  // error names them ("AddPrefix(invalid IP/-1); Remove(invalid IP)") and forgets them.
  Result<nyx::IPSet> IPSet();

 private:
  void Normalize();
  void AddError(std::string text);

  std::vector<IPRange> in_;   // may overlap, unsorted
  std::vector<IPRange> out_;  // pending removals
  std::vector<std::string> errs_;
};

}  // namespace nyx
