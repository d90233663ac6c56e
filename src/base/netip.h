#pragma once
// IP addresses, prefixes and address:port pairs as small values, with the semantics and text
// forms of Go's net/netip:
//
//   Addr      an IPv4 or IPv6 address (IPv6 possibly with a zone), or the invalid zero value.
//             IPv4 is kept apart from its IPv4-mapped IPv6 form ::ffff:a.b.c.d: they compare
//             unequal and print differently ("1.2.3.4" and "::ffff:1.2.3.4"); Unmap converts.
//   Prefix    an address and a prefix length; "1.2.3.4/24" is a valid, non-masked prefix,
//             Masked() gives "1.2.3.0/24". Prefixes never carry a zone.
//   AddrPort  an address and a port; text "1.2.3.4:80" or "[::1]:80".
//
// Parsing is strict: IPv4 needs exactly four decimal fields without leading zeros, IPv6 at
// most one "::", at most four hex digits per field, an embedded IPv4 only as the last 32 bits,
// a non-empty zone after "%". IPv6 text is written as RFC 5952 says (lower case, the longest
// run of two or more zero fields shortened to "::", the first such run on a tie).
//
// Addr is trivially copyable (16 bytes of address and one pointer). Zones are interned for
// the life of the process; to bound that memory a zone is at most kMaxZoneLen bytes and at
// most kMaxZones distinct zones exist: ParseAddr fails beyond these limits.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx {

namespace netip_detail {
// A zone, or one of the two markers of a zone-less family. Interned records live forever.
struct ZoneRec {
  const char* name;
  size_t len;
};
inline constexpr ZoneRec kZ4{"", 0};     // IPv4
inline constexpr ZoneRec kZ6NoZone{"", 0};  // IPv6 without a zone
}  // namespace netip_detail

class Prefix;

class Addr {
 public:
  static constexpr size_t kMaxZoneLen = 255;
  static constexpr size_t kMaxZones = 1 << 16;

  constexpr Addr() = default;  // invalid

  static constexpr Addr From4(uint32_t v4) {
    return Addr(0, 0xffff00000000ull | v4, &netip_detail::kZ4);
  }
  static constexpr Addr From16(uint64_t hi, uint64_t lo) {
    return Addr(hi, lo, &netip_detail::kZ6NoZone);
  }

  constexpr bool IsValid() const { return z_ != nullptr; }
  constexpr bool Is4() const { return z_ == &netip_detail::kZ4; }
  constexpr bool Is6() const { return z_ != nullptr && z_ != &netip_detail::kZ4; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  constexpr bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // 0 for the zero value, 32 for IPv4, 128 for IPv6.
  constexpr int BitLen() const { return z_ == nullptr ? 0 : Is4() ? 32 : 128; }

  // The IPv4 address of an IPv4-mapped one (its zone dropped); any other unchanged.
  constexpr Addr Unmap() const {
    return Is4In6() ? Addr(hi_, lo_, &netip_detail::kZ4) : *this;
  }
  std::string_view Zone() const {
    return z_ == nullptr ? std::string_view() : std::string_view(z_->name, z_->len);
  }
  bool HasZone() const { return Is6() && z_ != &netip_detail::kZ6NoZone; }
  // The address with this zone (an empty zone removes it); IPv4 and invalid addresses are
  // returned unchanged. A zone beyond the limits above is a programming error (zones that
  // come from outside are checked by ParseAddr).
  Addr WithZone(std::string_view zone) const;

  // IPv4 (or IPv4-mapped) address as four bytes; anything else is a programming error.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form: IPv4 as IPv4-mapped, the zone dropped, zeros for the zero value.
  std::array<uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the zero value.
  size_t AsSlice(std::span<uint8_t, 16> out) const;
  // The IPv4 address as an integer in host order (Is4 only).
  constexpr uint32_t V4() const { return static_cast<uint32_t>(lo_); }
  // The 128 bits (IPv4 in its mapped form) as two halves in host order.
  constexpr uint64_t Hi() const { return hi_; }
  constexpr uint64_t Lo() const { return lo_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsLinkLocalMulticast() const;
  bool IsLinkLocalUnicast() const;
  // RFC 1918 (10/8, 172.16/12, 192.168/16) and RFC 4193 (fc00::/7).
  bool IsPrivate() const;
  // Not unspecified, not the IPv4 broadcast, not loopback, multicast or link-local unicast.
  // Private and unique-local addresses count as global unicast.
  bool IsGlobalUnicast() const;

  // The following or preceding address, keeping the zone; the zero value past the end of the
  // family and for the zero value.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of this address with b bits, masked; the zone dropped. Errors for b < 0 or
  // beyond the family's length. The zero value gives an invalid Prefix and no error.
  Result<nyx::Prefix> Prefix(int b) const;

  // Ordering: invalid < IPv4 < IPv6, then by address, then by zone text.
  int Compare(const Addr& o) const;
  bool Less(const Addr& o) const { return Compare(o) < 0; }
  friend constexpr bool operator==(const Addr& a, const Addr& b) {
    return a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.z_ == b.z_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4"; "invalid IP" for the zero
  // value.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // IPv6 with every field in four digits ("2001:0db8:0000:...").
  std::string StringExpanded() const;

  size_t Hash() const;

  // Text encoding (JSON): the String() form, and the empty text for the zero value both ways.
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  static Result<nyx::Addr> ParseText(std::string_view s);

 private:
  friend class nyx::Prefix;
  friend Addr AddrFrom16(const std::array<uint8_t, 16>& b);
  friend Result<Addr> ParseAddr(std::string_view s);
  constexpr Addr(uint64_t hi, uint64_t lo, const netip_detail::ZoneRec* z)
      : hi_(hi), lo_(lo), z_(z) {}

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  const netip_detail::ZoneRec* z_ = nullptr;
};

constexpr Addr AddrFrom4(const std::array<uint8_t, 4>& b) {
  return Addr::From4(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                     static_cast<uint32_t>(b[2]) << 8 | b[3]);
}
Addr AddrFrom16(const std::array<uint8_t, 16>& b);
// 4 bytes give IPv4, 16 bytes IPv6; any other length nullopt.
std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b);

constexpr Addr IPv4Unspecified() { return Addr::From4(0); }
constexpr Addr IPv6Unspecified() { return Addr::From16(0, 0); }
constexpr Addr IPv6Loopback() { return Addr::From16(0, 1); }

// Errors read like Go's: `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);
// For constants in code: a parse failure is a programming error.
Addr MustParseAddr(std::string_view s);

class Prefix {
 public:
  constexpr Prefix() = default;  // invalid

  constexpr const nyx::Addr& Addr() const { return ip_; }
  // -1 for an invalid prefix.
  constexpr int Bits() const { return static_cast<int>(bits_plus_one_) - 1; }
  constexpr bool IsValid() const { return bits_plus_one_ > 0; }
  bool IsSingleIP() const { return IsValid() && Bits() == ip_.BitLen(); }
  // The prefix with the bits beyond its length cleared; invalid stays invalid.
  Prefix Masked() const;
  // False for an invalid prefix, an address of the other family (IPv4-mapped addresses are
  // IPv6) and an address with a zone.
  bool Contains(const nyx::Addr& a) const;
  bool Overlaps(const Prefix& o) const;

  // "1.2.3.0/24", "invalid Prefix".
  std::string String() const;
  void AppendTo(std::string& out) const;

  friend constexpr bool operator==(const Prefix& a, const Prefix& b) {
    return a.ip_ == b.ip_ && a.bits_plus_one_ == b.bits_plus_one_;
  }
  // Ordering: invalid first, IPv4 before IPv6, then by address, then shorter first. (A
  // prefix sorts right before its more specific prefixes that share its first address.)
  int Compare(const Prefix& o) const;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

  // Text encoding (JSON): the String() form, and the empty text for the zero value both ways.
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  static Result<Prefix> ParseText(std::string_view s);

 private:
  friend Prefix PrefixFrom(const nyx::Addr& ip, int bits);
  nyx::Addr ip_;
  uint8_t bits_plus_one_ = 0;
};

// An unmasked prefix of ip with this length; invalid if ip is invalid or bits out of range.
// The zone is dropped.
Prefix PrefixFrom(const Addr& ip, int bits);
// "1.2.3.0/24", "1.2.3.4/24" (not masked); no zone; the length in plain decimal without sign
// or leading zeros. Errors read like Go's: `netip.ParsePrefix("1.2.3.4"): no '/'`.
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

class AddrPort {
 public:
  constexpr AddrPort() = default;
  constexpr AddrPort(const nyx::Addr& ip, uint16_t port) : ip_(ip), port_(port) {}

  constexpr const nyx::Addr& Addr() const { return ip_; }
  constexpr uint16_t Port() const { return port_; }
  constexpr bool IsValid() const { return ip_.IsValid(); }

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80", "invalid AddrPort".
  std::string String() const;
  void AppendTo(std::string& out) const;

  friend constexpr bool operator==(const AddrPort& a, const AddrPort& b) {
    return a.ip_ == b.ip_ && a.port_ == b.port_;
  }
  int Compare(const AddrPort& o) const;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }

  size_t Hash() const;

  // Text encoding (JSON): the String() form, and the empty text for the zero value both ways.
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  static Result<AddrPort> ParseText(std::string_view s);

 private:
  nyx::Addr ip_;
  uint16_t port_ = 0;
};

constexpr AddrPort AddrPortFrom(const Addr& ip, uint16_t port) { return AddrPort(ip, port); }
// "ip:port" with IPv6 in brackets; the port in decimal (leading zeros allowed, at most 65535).
Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

// Test output (GoogleTest's printer): the String() form.
void PrintTo(const Addr& a, std::ostream* os);
void PrintTo(const Prefix& p, std::ostream* os);
void PrintTo(const AddrPort& ap, std::ostream* os);

}  // namespace nyx

template <>
struct std::hash<nyx::Addr> {
  size_t operator()(const nyx::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<nyx::Prefix> {
  size_t operator()(const nyx::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<nyx::AddrPort> {
  size_t operator()(const nyx::AddrPort& p) const noexcept { return p.Hash(); }
};
