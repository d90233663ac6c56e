/*
 * Converts IP protocol numbers to and from text. String gives display names through a switch.
 * MarshalText returns the first matching name among the table's preferred entries, or the decimal
 * number. ParseText accepts a decimal number first and then any table name regardless of case.
 * JSON is written as the number and read back through ParseText once any surrounding quotes are
 * removed.
 */
#include "net/packet/ipproto.h"

#include <array>
#include <charconv>

#include "base/fmt.h"

namespace nyx::packet {

namespace {

struct NamedProto {
  std::string_view name;
  uint8_t value;
};

// Preferred names first: MarshalText takes the first name of a value.
constexpr std::array<NamedProto, 17> kNames{{
    {"ah", 51},
    {"dccp", 33},
    {"egp", 8},
    {"esp", 50},
    {"gre", 47},
    {"icmp", 1},
    {"igmp", 2},
    {"igp", 9},
    {"ipv4", 4},
    {"ipv6-icmp", 58},
    {"sctp", 132},
    {"tcp", 6},
    {"udp", 17},
    // accepted on input only
    {"icmpv4", 1},
    {"icmpv6", 58},
    {"ip-in-ip", 4},
    {"cvmp", 99},
}};
// The count of entries before the input-only aliases. A new preferred name must go before the
// aliases and raise this count.
constexpr size_t kPreferredNames = 13;

// Only a is lowercased, so the table names in b must be all lowercase ASCII: "TCP" and "Tcp" both
// match "tcp".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string Proto::String() const {
  switch (v_) {
    case 0: return "Unknown";
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 33: return "DCCP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 99: return "CVMP";
    case 132: return "SCTP";
    // 255 is the value the decoder assigns to non-first fragments.
    case 255: return "Frag";
    default: return Sprintf("IPProto-%d", static_cast<int>(v_));
  }
}

// 58 gives "ipv6-icmp" and not "icmpv6", and 99 gives "99" because "cvmp" is accepted only on
// input.
std::string Proto::MarshalText() const {
  for (size_t i = 0; i < kPreferredNames; ++i) {
    if (kNames[i].value == v_) return std::string(kNames[i].name);
  }
  return std::to_string(v_);
}

Result<Proto> Proto::ParseText(std::string_view text) {
  if (text.empty()) return Proto(0);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "6x", " 6" and "256" fail here and then fail the name lookup
  // too.
  if (ec == std::errc() && end == text.data() + text.size() && n <= 255) {
    return Proto(static_cast<uint8_t>(n));
  }
  for (const NamedProto& np : kNames) {
    if (EqualFold(text, np.name)) return Proto(np.value);
  }
  return Errorf("proto name %q not known; use protocol number 0-255", text);
}

Error Proto::MarshalJSON(JsonWriter& w) const {
  w.Uint(v_);
  return Error();
}

Error Proto::UnmarshalJSON(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') {
    // A quoted form needs both quotes: a lone '"' is not a value.
    if (raw.size() < 2 || raw.back() != '"') {
      return Errorf("invalid protocol %q: unterminated string", raw);
    }
    raw = raw.substr(1, raw.size() - 2);
  }
  Result<Proto> p = ParseText(raw);
  if (!p.ok()) return p.error();
  *this = *p;
  return Error();
}

}  // namespace nyx::packet
