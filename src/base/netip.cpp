/*
 * Parses, prints, classifies, orders and hashes IP addresses, prefixes and address:port pairs. An
 * Addr holds 128 bits in hi_/lo_ plus a pointer that marks the family or names an interned zone.
 * IPv4 is stored as its IPv4-mapped bit pattern with the kZ4 marker, so IPv4 bit tests read the
 * low 32 bits of lo_. Each parser first tries a one-pass path for common text and only on failure
 * runs the full parser, which builds the error texts. Zones are interned in one process-wide table
 * under a mutex, so equal zone texts share one record and equality and hashing can compare the
 * pointer.
 */
#include "base/netip.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <unordered_map>

#include "base/fmt.h"
#include "base/hex.h"
#include "base/mutex.h"

namespace nyx {

using netip_detail::kZ4;
using netip_detail::kZ6NoZone;
using netip_detail::ZoneRec;

namespace {

// Interned zones. Records are never freed: an Addr anywhere may point at one.
struct ZoneTable {
  Mutex mu;
  // Each key owns a zone's text; the ZoneRec it maps to points into that key's storage rather than
  // holding a copy.
  std::unordered_map<std::string, std::unique_ptr<ZoneRec>> by_name NYX_GUARDED_BY(mu);
};

// A function-local static, so the table is created once, on first use, even under concurrent
// callers.
ZoneTable& Zones() {
  static ZoneTable* table = new ZoneTable;  // outlives every static Addr
  return *table;
}

// nullptr when the zone is too long or the table is full.
const ZoneRec* InternZone(std::string_view zone) {
  // Checked before taking the lock, so an overlong zone never touches the table.
  if (zone.size() > Addr::kMaxZoneLen) return nullptr;
  ZoneTable& t = Zones();
  MutexLock lock(t.mu);
  std::string key(zone);
  auto it = t.by_name.find(key);
  if (it != t.by_name.end()) return it->second.get();
  // The limit applies only to new names: a zone already in the table is still returned when the
  // table is full.
  if (t.by_name.size() >= Addr::kMaxZones) return nullptr;
  auto rec = std::make_unique<ZoneRec>();
  // The find above failed, so this always inserts and the returned iterator points at the new
  // node.
  auto [pos, _] = t.by_name.emplace(std::move(key), std::move(rec));
  pos->second->name = pos->first.data();  // node keys never move
  pos->second->len = pos->first.size();
  return pos->second.get();
}

// Builds text such as ParseAddr("1.2.3"): IPv4 address too short, adding (at "...") with the
// unparsed rest when `at` is given.
Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text += msg;
  if (!at.empty()) {
    text += " (at " + Quote(at) + ")";
  }
  return Error::New(std::move(text));
}

// Parses in[off:end] as dotted IPv4 into fields; errors name the whole input.
Error ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // val is the current field's value, pos the count of fields already stored, dig_len the digits
  // seen in the current field.
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  // Taking a range of `in` lets the IPv6 parser reuse this for an embedded IPv4 tail while errors
  // still quote the whole input.
  const std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone leading '0' is rejected, so "01" fails while "0" alone is accepted.
      if (dig_len == 1 && val == 0) {
        return ParseAddrError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checked after every digit, so val stays small and "256" fails at its third digit.
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A leading dot, a trailing dot or two dots in a row leave a field empty.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot means a fifth field.
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Empty input and "1.2.3" (two dots, pos 2) both end here.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  // The last field has no dot after it, so it is stored only once the loop ends.
  fields[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (Error err = ParseIPv4Fields(s, 0, s.size(), f.data())) return err;
  return AddrFrom4(f);
}

// Interns the zone here so a full table becomes a parse error; WithZone then finds the same
// record, because records are never removed, and does not reach its Fatal branch.
Result<Addr> WithParsedZone(std::string_view in, const Addr& ip, std::string_view zone) {
  if (zone.empty()) return ip;
  if (zone.size() > Addr::kMaxZoneLen) return ParseAddrError(in, "IPv6 zone too long");
  const ZoneRec* z = InternZone(zone);
  if (z == nullptr) return ParseAddrError(in, "too many distinct IPv6 zones");
  return ip.WithZone(zone);
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // Everything after the first '%' is the zone, including any further '%'.
  if (size_t i = s.find('%'); i != std::string_view::npos) {
    zone = s.substr(i + 1);
    s = s.substr(0, i);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" puts the zero run at byte 0.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // Plain "::" (or "::%eth0") is the unspecified address.
    if (s.empty()) return WithParsedZone(in, IPv6Unspecified(), zone);
  }

  int i = 0;
  // i counts bytes of ip filled so far; each hex field fills two.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const uint8_t d = hex::kDigitValue.v[static_cast<unsigned char>(s[off])];
      // A value above 15 marks a character that is not a hex digit, ending the field.
      if (d > 15) break;
      acc = (acc << 4) + d;
      // off above 3 means a fifth hex digit was read.
      if (off > 3) {
        return ParseAddrError(in, "each colon-separated field must have at most 4 hex digits",
                              s);
      }
      if (acc > 0xffff) return ParseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) {
      return ParseAddrError(in, "each colon-separated field must have at least one digit", s);
    }

    // A '.' after the digits means they began an embedded IPv4; that run is reparsed as decimal
    // from the same position.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the IPv4 part must fill exactly bytes 12 to 15.
      if (ellipsis < 0 && i != 12) {
        return ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }

    // Fields are stored big-endian, high byte first.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    // A single trailing colon, as in "1:", is rejected.
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    // A second colon completes a "::"; ellipsis records the byte index where the zeros go.
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return ParseAddrError(in, "trailing garbage after address", s);

  // For "1::2": ellipsis 2, i 4, n 12; bytes 2..3 move to 14..15 and bytes 2..13 become zero,
  // giving 1:0:0:0:0:0:0:2.
  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(ip.data() + ellipsis, 0, n);
  } else if (ellipsis >= 0) {
    // Eight fields plus a "::" leave nothing for the "::" to stand for.
    return ParseAddrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return WithParsedZone(in, AddrFrom16(ip), zone);
}

void AppendDecimal(std::string& out, unsigned v) {
  // Ten digits hold any 32-bit unsigned; digits are produced lowest first and pushed out in
  // reverse.
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Leading zero digits are skipped, but shift 0 always writes one digit: 0x0db8 gives "db8" and 0
// gives "0".
void AppendHex16(std::string& out, uint16_t v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHexDigits[d]);
      started = true;
    }
  }
}

void AppendV4(std::string& out, uint32_t v) {
  AppendDecimal(out, v >> 24);
  out.push_back('.');
  AppendDecimal(out, (v >> 16) & 0xff);
  out.push_back('.');
  AppendDecimal(out, (v >> 8) & 0xff);
  out.push_back('.');
  AppendDecimal(out, v & 0xff);
}

// Clears everything past the first `bits` of the 128 bits.
void Mask128(uint64_t& hi, uint64_t& lo, int bits) {
  if (bits <= 0) {
    hi = lo = 0;
  } else if (bits < 64) {
    hi &= ~uint64_t{0} << (64 - bits);
    lo = 0;
  } else if (bits == 64) {
    lo = 0;
  } else if (bits < 128) {
    lo &= ~uint64_t{0} << (128 - bits);
  }
}

// Folds b into a and then applies multiply and xor-shift rounds; all three Hash methods use it.
size_t Mix(uint64_t a, uint64_t b) {
  uint64_t x = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull + (a << 6) + (a >> 2));
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 29;
  return static_cast<size_t>(x);
}

// Decimal digits only; false when empty, not digits, or above `max`.
bool ParseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  // Comparing against max after every digit keeps v from overflowing as long as max * 10 + 9 fits
  // in 64 bits; leading zeros are accepted.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

}  // namespace

// ---- Addr ----

Addr AddrFrom16(const std::array<uint8_t, 16>& b) {
  // Bytes 0..7 become hi and 8..15 become lo, most significant first.
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
  return Addr::From16(hi, lo);
}

std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return AddrFrom16(a);
  }
  return std::nullopt;
}

Addr Addr::WithZone(std::string_view zone) const {
  // IPv4 and the zero value carry no zone and are returned as they are.
  if (!Is6()) return *this;
  if (zone.empty()) return Addr(hi_, lo_, &kZ6NoZone);
  const ZoneRec* z = InternZone(zone);
  if (z == nullptr) Fatal("Addr::WithZone: zone too long or too many distinct zones");
  return Addr(hi_, lo_, z);
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) {
    Fatal(z_ == nullptr ? "As4 called on IP zero value" : "As4 called on IPv6 address");
  }
  // IPv4 and IPv4-mapped addresses both keep the four bytes in the low 32 bits of lo_.
  const uint32_t v = static_cast<uint32_t>(lo_);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b{};
  // IPv4 is already stored in mapped form, so it comes out as ::ffff:a.b.c.d.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
  return b;
}

// An IPv4-mapped address is IPv6 here and yields 16 bytes.
size_t Addr::AsSlice(std::span<uint8_t, 16> out) const {
  if (Is4()) {
    const auto b = As4();
    std::memcpy(out.data(), b.data(), 4);
    return 4;
  }
  if (Is6()) {
    const auto b = As16();
    std::memcpy(out.data(), b.data(), 16);
    return 16;
  }
  return 0;
}

bool Addr::IsUnspecified() const {
  // Equality compares the zone pointer too, so "::%eth0" is not unspecified.
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsLoopback() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.V4() >> 24) == 127;
  if (ip.Is6()) return ip.hi_ == 0 && ip.lo_ == 1;
  return false;
}

bool Addr::IsMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.V4() >> 28) == 0xe;
  if (ip.Is6()) return (ip.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  // The 0xff0f mask keeps the first byte and the scope nibble, so ff01:: and ff11:: both match.
  if (Is6() && !Is4In6()) return ((hi_ >> 48) & 0xff0f) == 0xff01;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.V4() >> 8) == 0xe00000;  // 224.0.0.0/24
  if (ip.Is6()) return ((ip.hi_ >> 48) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.V4() >> 16) == 0xa9fe;  // 169.254.0.0/16
  // The 0xffc0 mask keeps the top 10 bits, matching fe80::/10.
  if (ip.Is6()) return ((ip.hi_ >> 48) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsPrivate() const {
  const Addr ip = Unmap();
  if (ip.Is4()) {
    const uint32_t v = ip.V4();
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8;
  }
  if (ip.Is6()) return (ip.hi_ >> 57) == (0xfc >> 1);
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (z_ == nullptr) return false;
  const Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == Addr::From4(0xffffffff))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  // Adds one to the 128-bit value, carrying into hi.
  if (++r.lo_ == 0) ++r.hi_;
  if (Is4()) {
    if (static_cast<uint32_t>(r.lo_) == 0) return Addr();
  } else if (r.hi_ == 0 && r.lo_ == 0) {
    return Addr();
  }
  return r;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  if (Is4()) {
    if (static_cast<uint32_t>(lo_) == 0) return Addr();
  } else if (hi_ == 0 && lo_ == 0) {
    return Addr();
  }
  Addr r = *this;
  // The post-decrement tests the old lo_, borrowing from hi when it was zero.
  if (r.lo_-- == 0) --r.hi_;
  return r;
}

Result<nyx::Prefix> Addr::Prefix(int b) const {
  // A negative length is rejected even for the zero value; any other length on the zero value
  // gives an invalid Prefix.
  if (b < 0) return Error::New("negative Prefix bits");
  int effective = b;
  if (z_ == nullptr) return nyx::Prefix();
  if (Is4()) {
    if (b > 32) return Errorf("prefix length %d too large for IPv4", b);
    effective += 96;
  } else if (b > 128) {
    return Errorf("prefix length %d too large for IPv6", b);
  }
  Addr ip = *this;
  Mask128(ip.hi_, ip.lo_, effective);
  return PrefixFrom(ip, b);
}

int Addr::Compare(const Addr& o) const {
  // BitLen orders the zero value (0) before IPv4 (32) before IPv6 (128).
  const int f1 = BitLen(), f2 = o.BitLen();
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  // Interning gives one record per zone text, so differing pointers mean differing texts, and no
  // zone (empty text) sorts first.
  if (Is6() && z_ != o.z_) {
    const int c = Zone().compare(o.Zone());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

void Addr::AppendTo(std::string& out) const {
  if (z_ == nullptr) {
    out += "invalid IP";
    return;
  }
  if (Is4()) {
    AppendV4(out, V4());
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    AppendV4(out, static_cast<uint32_t>(lo_));
  } else {
    uint16_t f[8];
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint16_t>(hi_ >> (48 - 16 * i));
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint16_t>(lo_ >> (48 - 16 * i));
    // The longest run of two or more zero fields, the first one on a tie.
    int zero_start = -1, zero_len = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && f[j] == 0) ++j;
      if (j - i > zero_len) {
        zero_start = i;
        zero_len = j - i;
      }
      // Skips past the run just measured.
      if (j > i) i = j - 1;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        i += zero_len - 1;
        continue;
      }
      // The field right after "::" gets no colon of its own, and the first field none before it.
      if (i > 0 && i != zero_start + zero_len) out.push_back(':');
      AppendHex16(out, f[i]);
    }
  }
  // IPv4 has returned already, so only an IPv6 address with a zone reaches the suffix.
  if (z_ != &kZ6NoZone) {
    out.push_back('%');
    out.append(z_->name, z_->len);
  }
}

std::string Addr::String() const {
  std::string s;
  s.reserve(Is4() ? 15 : 39);
  AppendTo(s);
  return s;
}

std::string Addr::StringExpanded() const {
  // IPv4-mapped addresses are IPv6 and print here as hex fields.
  if (!Is6()) return String();
  std::string s;
  s.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i > 0) s.push_back(':');
    const uint16_t v = static_cast<uint16_t>(i < 4 ? hi_ >> (48 - 16 * i) : lo_ >> (48 - 16 * (i - 4)));
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kHexDigits[(v >> shift) & 0xf]);
  }
  if (z_ != &kZ6NoZone) {
    s.push_back('%');
    s.append(z_->name, z_->len);
  }
  return s;
}

// The zone pointer is hashed because operator== compares it.
size_t Addr::Hash() const { return Mix(hi_ ^ reinterpret_cast<uintptr_t>(z_), lo_); }

namespace {

// The common dotted IPv4 form (four fields of one to three digits, no leading zeros, each at
// most 255) in one pass. Anything else returns false and goes to the full parser, which gives
// the error texts.
inline bool ParsePlainIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  const char* p = s.data();
  const char* const e = p + s.size();
  for (int f = 0; f < 4; ++f) {
    if (f > 0) {
      if (p == e || *p != '.') return false;
      ++p;
    }
    if (p == e) return false;
    // Unsigned subtraction wraps characters below '0' to large values, so one comparison rejects
    // every non-digit.
    unsigned val = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (val > 9) return false;
    ++p;
    if (p != e && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
      // A second digit after a leading '0' is a leading zero, left for the full parser to report.
      if (val == 0) return false;
      val = val * 10 + static_cast<unsigned>(*p++ - '0');
      if (p != e && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) {
        val = val * 10 + static_cast<unsigned>(*p++ - '0');
        // Only three digits can exceed 255; a fourth digit fails the '.' or end-of-text check that
        // follows.
        if (val > 255) return false;
      }
    }
    out[static_cast<size_t>(f)] = static_cast<uint8_t>(val);
  }
  return p == e;
}

// The common IPv6 form (hex fields of one to four digits, at most one "::" that stands for at
// least one field, no zone, no embedded IPv4) in one pass. Anything else returns false and goes
// to the full parser.
inline bool ParsePlainIPv6(std::string_view s, Addr& out) {
  const char* p = s.data();
  const char* const e = p + s.size();
  uint16_t f[8];
  int n = 0;
  int ellipsis = -1;
  if (e - p >= 2 && p[0] == ':' && p[1] == ':') {
    ellipsis = 0;
    p += 2;
  }
  while (p != e) {
    if (n == 8) return false;
    unsigned acc = 0;
    int digits = 0;
    // Reading up to five digits lets a fifth one be caught by the digits check below.
    for (; p != e && digits < 5; ++p, ++digits) {
      const uint8_t d = hex::kDigitValue.v[static_cast<unsigned char>(*p)];
      if (d > 15) break;
      acc = acc << 4 | d;
    }
    if (digits == 0 || digits > 4) return false;
    f[n++] = static_cast<uint16_t>(acc);
    if (p == e) break;
    // A colon that ends the text is rejected.
    if (*p != ':' || ++p == e) return false;
    if (*p == ':') {
      if (ellipsis >= 0) return false;
      // Counted in fields here, not bytes as in the full parser.
      ellipsis = n;
      ++p;
    }
  }
  uint16_t g[8] = {};
  if (ellipsis < 0) {
    if (n != 8) return false;
    std::memcpy(g, f, sizeof g);
  } else {
    // Eight fields plus "::" leave no zero field to stand for.
    if (n == 8) return false;
    for (int i = 0; i < ellipsis; ++i) g[i] = f[i];
    // Fields after "::" are right-aligned: "1::2" gives f {1, 2}, ellipsis 1, so g[0] is 1 and
    // g[7] is 2.
    for (int i = ellipsis; i < n; ++i) g[8 - n + i] = f[i];
  }
  const uint64_t hi = uint64_t{g[0]} << 48 | uint64_t{g[1]} << 32 | uint64_t{g[2]} << 16 | g[3];
  const uint64_t lo = uint64_t{g[4]} << 48 | uint64_t{g[5]} << 32 | uint64_t{g[6]} << 16 | g[7];
  out = Addr::From16(hi, lo);
  return true;
}

// An address in one of the common forms above.
inline bool ParsePlainAddr(std::string_view s, Addr& out) {
  if (std::array<uint8_t, 4> v4; ParsePlainIPv4(s, v4)) {
    out = AddrFrom4(v4);
    return true;
  }
  return ParsePlainIPv6(s, out);
}

// A decimal number of one to `max_digits` digits without a leading zero, at most `max`.
inline bool ParsePlainDecimal(std::string_view s, size_t max_digits, unsigned max, unsigned& out) {
  // Bounding the digit count keeps v from overflowing before the comparison with max.
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

Result<Addr> ParseAddr(std::string_view s) {
  // An Addr from the fast path never has a zone or embedded IPv4, which fall through to the full
  // parsers.
  if (Addr a; ParsePlainAddr(s, a)) return a;
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        return ParseAddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return ParseAddrError(s, "unable to parse IP");
}

Result<Addr> Addr::ParseText(std::string_view s) {
  // Empty text maps to the zero value here, while ParseAddr itself rejects it.
  if (s.empty()) return Addr();
  return ParseAddr(s);
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) Fatal(r.error().Text());
  return *r;
}

// ---- Prefix ----

Prefix PrefixFrom(const Addr& ip, int bits) {
  Prefix p;
  // Out-of-range bits leave bits_plus_one_ at 0, an invalid prefix, yet the address is still
  // stored; bits + 1 is at most 129 and fits the byte.
  if (ip.IsValid() && bits >= 0 && bits <= ip.BitLen()) {
    p.bits_plus_one_ = static_cast<uint8_t>(bits + 1);
  }
  // Rebuilding IPv6 through From16 drops any zone.
  p.ip_ = ip.Is6() ? Addr::From16(ip.Hi(), ip.Lo()) : ip;  // no zone
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto r = ip_.Prefix(Bits());
  return r ? *r : Prefix();
}

bool Prefix::Contains(const nyx::Addr& a) const {
  if (!IsValid() || a.HasZone()) return false;
  const int f1 = ip_.BitLen(), f2 = a.BitLen();
  if (f1 == 0 || f2 == 0 || f1 != f2) return false;
  if (a.Is4()) return ((a.Lo() ^ ip_.Lo()) & 0xffffffffull) >> (32 - Bits()) == 0;
  uint64_t hi = a.Hi() ^ ip_.Hi(), lo = a.Lo() ^ ip_.Lo();
  Mask128(hi, lo, Bits());
  return hi == 0 && lo == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  // An IPv4 prefix and an IPv4-mapped IPv6 one never overlap.
  if (ip_.Is4() != o.ip_.Is4()) return false;
  const int min_bits = std::min(Bits(), o.Bits());
  // A zero-length prefix covers its whole family.
  if (min_bits == 0) return true;
  // Masking both to the shorter length and comparing decides whether either contains the other.
  auto a = ip_.Prefix(min_bits);
  auto b = o.ip_.Prefix(min_bits);
  if (!a || !b) return false;
  return a->Addr() == b->Addr();
}

int Prefix::Compare(const Prefix& o) const {
  // Invalid prefixes sort first; address order then puts IPv4 before IPv6.
  if (IsValid() != o.IsValid()) return IsValid() ? 1 : -1;
  if (const int c = ip_.Compare(o.ip_); c != 0) return c;
  if (Bits() != o.Bits()) return Bits() < o.Bits() ? -1 : 1;
  return 0;
}

void Prefix::AppendTo(std::string& out) const {
  if (!IsValid()) {
    out += "invalid Prefix";
    return;
  }
  ip_.AppendTo(out);
  out.push_back('/');
  AppendDecimal(out, static_cast<unsigned>(Bits()));
}

std::string Prefix::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

size_t Prefix::Hash() const { return Mix(ip_.Hash(), bits_plus_one_); }

Result<Prefix> ParsePrefix(std::string_view s) {
  // The fast path needs one to three digits without a leading zero, a plain address without zone
  // and a length within the family.
  if (const size_t slash = s.rfind('/'); slash != std::string_view::npos) {
    Addr ip;
    unsigned bits;
    if (ParsePlainDecimal(s.substr(slash + 1), 3, 128, bits) &&
        ParsePlainAddr(s.substr(0, slash), ip) && bits <= static_cast<unsigned>(ip.BitLen())) {
      return PrefixFrom(ip, static_cast<int>(bits));
    }
  }
  auto fail = [&](std::string_view msg) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg));
  };
  const size_t i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, i));
  if (!ip) return fail(ip.error().Text());
  if (ip->HasZone()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits_str = s.substr(i + 1);
  uint64_t bits = 0;
  // A multi-digit length must start with 1 to 9, so "024" and "+8" fail while "0" passes; the 2^62
  // cap keeps ParseDecimal from overflowing, and 705's cast runs only after the 704 check.
  if ((bits_str.size() > 1 && (bits_str[0] < '1' || bits_str[0] > '9')) ||
      !ParseDecimal(bits_str, uint64_t{1} << 62, bits)) {
    return fail("bad bits after slash: " + Quote(bits_str));
  }
  if (bits > static_cast<uint64_t>(ip->BitLen())) return fail("prefix length out of range");
  return PrefixFrom(*ip, static_cast<int>(bits));
}

Result<Prefix> Prefix::ParseText(std::string_view s) {
  if (s.empty()) return Prefix();
  return ParsePrefix(s);
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) Fatal(r.error().Text());
  return *r;
}

// ---- AddrPort ----

void AddrPort::AppendTo(std::string& out) const {
  if (!ip_.IsValid()) {
    out += "invalid AddrPort";
    return;
  }
  // IPv4-mapped addresses are IPv6 and get brackets too.
  if (ip_.Is4()) {
    ip_.AppendTo(out);
  } else {
    out.push_back('[');
    ip_.AppendTo(out);
    out.push_back(']');
  }
  out.push_back(':');
  AppendDecimal(out, port_);
}

std::string AddrPort::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

int AddrPort::Compare(const AddrPort& o) const {
  if (const int c = ip_.Compare(o.ip_); c != 0) return c;
  if (port_ != o.port_) return port_ < o.port_ ? -1 : 1;
  return 0;
}

size_t AddrPort::Hash() const { return Mix(ip_.Hash(), port_); }

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon splits off the port, so colons inside a bracketed IPv6 stay with the address.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Error::New("not an ip:port");
  // The common forms first: a.b.c.d:port and [v6]:port.
  if (unsigned port; i >= 2 && ParsePlainDecimal(s.substr(i + 1), 5, 0xffff, port)) {
    Addr ip;
    if (s[0] == '[') {
      // substr(1, i - 2) drops the brackets around the address.
      if (s[i - 1] == ']' && ParsePlainIPv6(s.substr(1, i - 2), ip)) {
        return AddrPort(ip, static_cast<uint16_t>(port));
      }
    } else if (std::array<uint8_t, 4> v4; ParsePlainIPv4(s.substr(0, i), v4)) {
      return AddrPort(AddrFrom4(v4), static_cast<uint16_t>(port));
    }
  }
  std::string_view ip = s.substr(0, i);
  const std::string_view port = s.substr(i + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    // A lone "[" or a missing "]" is rejected before the brackets are stripped.
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint64_t port_num = 0;
  if (!ParseDecimal(port, 0xffff, port_num)) {
    return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
  }
  auto addr = ParseAddr(ip);
  if (!addr) return addr.error();
  // Brackets must match the family: IPv6, including IPv4-mapped and zoned addresses, needs them
  // and IPv4 must not have them.
  if (v6 && addr->Is4()) {
    return Error::New("invalid ip:port " + Quote(s) +
                      ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && addr->Is6()) {
    return Error::New("invalid ip:port " + Quote(s) +
                      ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*addr, static_cast<uint16_t>(port_num));
}

Result<AddrPort> AddrPort::ParseText(std::string_view s) {
  if (s.empty()) return AddrPort();
  return ParseAddrPort(s);
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) Fatal(r.error().Text());
  return *r;
}

// Prints the String() form, so invalid values show as their "invalid ..." text.
void PrintTo(const Addr& a, std::ostream* os) { *os << a.String(); }
void PrintTo(const Prefix& p, std::ostream* os) { *os << p.String(); }
void PrintTo(const AddrPort& ap, std::ostream* os) { *os << ap.String(); }

}  // namespace nyx
