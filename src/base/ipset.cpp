/*
 * Represents sets of IP addresses as sorted, merged lists of inclusive ranges and converts them to
 * and from CIDR prefixes, doing the arithmetic on addresses as 128-bit integers. A builder
 * collects additions and pending removals in two unsorted lists; Normalize sorts and merges the
 * additions and subtracts the merged removals, and each operation that must see the set so far
 * calls it first. Invalid inputs are kept as error texts and reported together when the set is
 * built. Lookups on the finished set binary-search its range list.
 */
#include "base/ipset.h"

#include <algorithm>
#include <bit>

#include "base/fmt.h"

namespace nyx {

namespace {

// Wide enough for a whole IPv6 address, so block sizes and ends can be computed without splitting
// into halves.
__extension__ typedef unsigned __int128 U128;

// An address of the range's family as a number (IPv4 in the low 32 bits).
U128 ToNum(const Addr& a) {
  if (a.Is4()) return a.V4();
  return static_cast<U128>(a.Hi()) << 64 | a.Lo();
}

Addr FromNum(bool v4, U128 n) {
  if (v4) return Addr::From4(static_cast<uint32_t>(n));
  return Addr::From16(static_cast<uint64_t>(n >> 64), static_cast<uint64_t>(n));
}

int TrailingZeros(U128 n, int width) {
  // Zero gets the full width, so the all-zero address can start a /0 block.
  if (n == 0) return width;
  const uint64_t lo = static_cast<uint64_t>(n);
  if (lo != 0) return std::countr_zero(lo);
  return 64 + std::countr_zero(static_cast<uint64_t>(n >> 64));
}

// Sorts and merges overlapping or adjacent ranges.
std::vector<IPRange> Merge(std::vector<IPRange> rs) {
  // Ordering by start, then end, puts every range that can join a merged run right after it, so
  // one pass suffices.
  std::sort(rs.begin(), rs.end(), [](const IPRange& a, const IPRange& b) {
    const int c = a.From().Compare(b.From());
    return c != 0 ? c < 0 : a.To() < b.To();
  });
  std::vector<IPRange> out;
  out.reserve(rs.size());
  for (const IPRange& r : rs) {
    if (!out.empty()) {
      IPRange& last = out.back();
      const Addr after = last.To().Next();  // invalid at the end of the family
      const bool same_family = last.To().BitLen() == r.From().BitLen();
      if (same_family && (!after.IsValid() || r.From() <= after)) {
        if (last.To() < r.To()) last = IPRangeFrom(last.From(), r.To());
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// `in` minus `out`, both merged.
std::vector<IPRange> Subtract(const std::vector<IPRange>& in, const std::vector<IPRange>& out) {
  std::vector<IPRange> result;
  size_t j = 0;
  for (const IPRange& r : in) {
    Addr from = r.From();
    while (j < out.size() && out[j].To() < from) ++j;
    bool consumed = false;
    // Both inputs are sorted, so j only moves forward. Example: 10-20 minus 12-13 and 15-25 emits
    // 10-11, then 14-14, and stops because 15-25 covers the rest.
    for (size_t k = j; k < out.size() && out[k].From() <= r.To(); ++k) {
      const IPRange& o = out[k];
      if (from < o.From()) result.push_back(IPRangeFrom(from, o.From().Prev()));
      if (r.To() <= o.To()) {
        consumed = true;
        break;
      }
      from = o.To().Next();  // o.To() < r.To(), so this is valid
    }
    // Reached when no removal covers the end of r: the remainder from `from` to r.To() survives.
    if (!consumed) result.push_back(IPRangeFrom(from, r.To()));
  }
  return result;
}

// Both merged.
std::vector<IPRange> IntersectRanges(const std::vector<IPRange>& a, const std::vector<IPRange>& b) {
  std::vector<IPRange> result;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Addr from = std::max(a[i].From(), b[j].From());
    const Addr to = std::min(a[i].To(), b[j].To());
    // The family check drops a pair whose larger start and smaller end belong to different
    // families.
    if (from <= to && from.BitLen() == to.BitLen()) result.push_back(IPRangeFrom(from, to));
    // The range that ends first cannot meet any later range of the other list, so it is the one to
    // advance.
    if (a[i].To() < b[j].To()) {
      ++i;
    } else {
      ++j;
    }
  }
  return result;
}

const std::vector<IPRange>& Universe() {
  // Every IPv4 and every IPv6 address; Complement subtracts the set from this.
  static const std::vector<IPRange> all = {
      IPRangeFrom(Addr::From4(0), Addr::From4(0xffffffff)),
      IPRangeFrom(Addr::From16(0, 0), Addr::From16(~0ull, ~0ull)),
  };
  return all;
}

}  // namespace

// ---- IPRange ----

IPRange IPRangeFrom(const Addr& from, const Addr& to) {
  IPRange r;
  // Ranges keep no zone, and Contains accordingly rejects zoned addresses.
  r.from_ = from.WithZone("");
  r.to_ = to.WithZone("");
  return r;
}

IPRange RangeOfPrefix(const Prefix& p) {
  if (!p.IsValid()) return IPRange();
  const Prefix m = p.Masked();
  const bool v4 = m.Addr().Is4();
  const int width = v4 ? 32 : 128;
  const int host = width - m.Bits();
  const U128 first = ToNum(m.Addr());
  const U128 span = host == 128 ? ~U128{0} : (U128{1} << host) - 1;
  return IPRangeFrom(m.Addr(), FromNum(v4, first | span));
}

bool IPRange::IsValid() const {
  return from_.IsValid() && from_.BitLen() == to_.BitLen() && !(to_ < from_);
}

bool IPRange::Contains(const Addr& a) const {
  return IsValid() && !a.HasZone() && from_ <= a && a <= to_;
}

bool IPRange::Overlaps(const IPRange& o) const {
  return IsValid() && o.IsValid() && from_ <= o.to_ && o.from_ <= to_;
}

void IPRange::AppendPrefixes(std::vector<Prefix>& out) const {
  if (!IsValid()) return;
  const bool v4 = from_.Is4();
  const int width = v4 ? 32 : 128;
  U128 from = ToNum(from_);
  const U128 to = ToNum(to_);
  while (true) {
    // The largest aligned block at `from` that ends at or before `to`.
    int k = TrailingZeros(from, width);
    const U128 room = to - from;
    while (k > 0 && (k == 128 ? ~U128{0} : (U128{1} << k) - 1) > room) --k;
    out.push_back(PrefixFrom(FromNum(v4, from), width - k));
    const U128 last = k == 128 ? ~U128{0} : from + ((U128{1} << k) - 1);
    // Stopping before computing last + 1 keeps from from wrapping past the family's top address.
    if (last >= to) break;
    from = last + 1;
  }
}

std::vector<Prefix> IPRange::Prefixes() const {
  std::vector<Prefix> out;
  AppendPrefixes(out);
  return out;
}

std::optional<Prefix> IPRange::AsPrefix() const {
  std::vector<Prefix> ps = Prefixes();
  // A range is one prefix exactly when its greedy cover has a single block.
  if (ps.size() != 1) return std::nullopt;
  return ps[0];
}

std::string IPRange::String() const {
  if (IsZero()) return "zero IPRange";
  if (!IsValid()) return "invalid IPRange";
  return from_.String() + "-" + to_.String();
}

Result<IPRange> ParseIPRange(std::string_view s) {
  // Only the first hyphen splits, so anything after it goes to the To address parser.
  const size_t h = s.find('-');
  if (h == std::string_view::npos) return Errorf("no hyphen in range %q", s);
  const std::string_view from = s.substr(0, h), to = s.substr(h + 1);
  auto a = ParseAddr(from);
  if (!a) return Errorf("invalid From IP %q in range %q", from, s);
  auto b = ParseAddr(to);
  if (!b) return Errorf("invalid To IP %q in range %q", to, s);
  const IPRange r = IPRangeFrom(*a, *b);
  if (!r.IsValid()) return Errorf("range %v to %v not valid", r.From(), r.To());
  return r;
}

// ---- IPSet ----

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  for (const IPRange& r : ranges_) r.AppendPrefixes(out);
  return out;
}

bool IPSet::Contains(const Addr& a) const {
  if (!a.IsValid() || a.HasZone()) return false;
  // The last range that starts at or before a.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                             [](const Addr& x, const IPRange& r) { return x < r.From(); });
  // ranges_ is sorted and disjoint, so only the last range starting at or before a can hold it; if
  // none exists, a precedes every range.
  if (it == ranges_.begin()) return false;
  return a <= std::prev(it)->To();
}

bool IPSet::ContainsRange(const IPRange& r) const {
  if (!r.IsValid()) return false;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), r.From(),
                             [](const Addr& x, const IPRange& s) { return x < s.From(); });
  if (it == ranges_.begin()) return false;
  // Merging also joins adjacent ranges, so a covered range always lies inside one stored range and
  // checking that single candidate is enough.
  return r.To() <= std::prev(it)->To();
}

bool IPSet::ContainsPrefix(const Prefix& p) const { return ContainsRange(RangeOfPrefix(p)); }

bool IPSet::OverlapsRange(const IPRange& r) const {
  if (!r.IsValid()) return false;
  // The first range that ends at or after r.From().
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r.From(),
                             [](const IPRange& s, const Addr& x) { return s.To() < x; });
  // The first range not ending before r starts is the only one that can reach r; it overlaps when
  // it begins by r's end.
  return it != ranges_.end() && it->From() <= r.To();
}

bool IPSet::OverlapsPrefix(const Prefix& p) const { return OverlapsRange(RangeOfPrefix(p)); }

bool IPSet::Overlaps(const IPSet& o) const {
  size_t i = 0, j = 0;
  while (i < ranges_.size() && j < o.ranges_.size()) {
    if (ranges_[i].Overlaps(o.ranges_[j])) return true;
    // Same two-pointer walk as IntersectRanges: advance whichever range ends first.
    if (ranges_[i].To() < o.ranges_[j].To()) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// ---- IPSetBuilder ----

void IPSetBuilder::AddError(std::string text) { errs_.push_back(std::move(text)); }

void IPSetBuilder::Normalize() {
  in_ = Merge(std::move(in_));
  if (!out_.empty()) {
    // Subtract needs both lists merged, hence the second Merge; the removals are then spent.
    in_ = Subtract(in_, Merge(std::move(out_)));
    out_.clear();
  }
}

void IPSetBuilder::Add(const Addr& a) {
  if (!a.IsValid()) {
    AddError(Sprintf("Add(%v)", a));
    return;
  }
  AddRange(IPRangeFrom(a, a));
}

void IPSetBuilder::AddPrefix(const Prefix& p) {
  const IPRange r = RangeOfPrefix(p);
  if (!r.IsValid()) {
    AddError(Sprintf("AddPrefix(%v/%v)", p.Addr(), p.Bits()));
    return;
  }
  AddRange(r);
}

void IPSetBuilder::AddRange(const IPRange& r) {
  if (!r.IsValid()) {
    AddError(Sprintf("AddRange(%v-%v)", r.From(), r.To()));
    return;
  }
  // Pending removals apply to what was added before them only.
  if (!out_.empty()) Normalize();
  in_.push_back(r);
}

void IPSetBuilder::AddSet(const nyx::IPSet& s) {
  if (!out_.empty()) Normalize();
  // The set's ranges are merged again together with the other additions at the next Normalize.
  in_.insert(in_.end(), s.ranges_.begin(), s.ranges_.end());
}

void IPSetBuilder::Remove(const Addr& a) {
  if (!a.IsValid()) {
    AddError(Sprintf("Remove(%v)", a));
    return;
  }
  RemoveRange(IPRangeFrom(a, a));
}

void IPSetBuilder::RemovePrefix(const Prefix& p) {
  const IPRange r = RangeOfPrefix(p);
  if (!r.IsValid()) {
    AddError(Sprintf("RemovePrefix(%v/%v)", p.Addr(), p.Bits()));
    return;
  }
  RemoveRange(r);
}

void IPSetBuilder::RemoveRange(const IPRange& r) {
  if (!r.IsValid()) {
    AddError(Sprintf("RemoveRange(%v-%v)", r.From(), r.To()));
    return;
  }
  out_.push_back(r);
}

void IPSetBuilder::RemoveSet(const nyx::IPSet& s) {
  // Removals are only queued; they take effect when a later call normalizes.
  out_.insert(out_.end(), s.ranges_.begin(), s.ranges_.end());
}

void IPSetBuilder::Complement() {
  Normalize();
  // Normalize first so pending removals are applied before the set is inverted.
  in_ = Subtract(Universe(), in_);
}

void IPSetBuilder::Intersect(const nyx::IPSet& s) {
  Normalize();
  // Both lists are merged at this point, as IntersectRanges requires.
  in_ = IntersectRanges(in_, s.ranges_);
}

Result<nyx::IPSet> IPSetBuilder::IPSet() {
  Normalize();
  if (!errs_.empty()) {
    std::string text;
    for (const std::string& e : errs_) {
      // Errors are joined with "; " in the order they were recorded, then cleared so a later build
      // starts without them.
      if (!text.empty()) text += "; ";
      text += e;
    }
    errs_.clear();
    return Error::New(std::move(text));
  }
  nyx::IPSet s;
  // in_ is copied, so the builder keeps its contents and can go on adding.
  s.ranges_ = in_;
  return s;
}

}  // namespace nyx
