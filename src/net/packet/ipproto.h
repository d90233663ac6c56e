#pragma once
// The one-byte IP protocol number, its names and its text and JSON forms.
//
//   Proto p = Proto::TCP;
//   p.String();                         // "TCP"
//   p.MarshalText();                    // "tcp"
//   Proto::ParseText("ipv6-icmp");      // ICMPv6
//
// JSON is written as the decimal number; it is read from a number or a name, bare or quoted.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nyx::packet {

inline constexpr uint8_t Version4 = 4;
inline constexpr uint8_t Version6 = 6;

class Proto {
 public:
  constexpr Proto() = default;
  constexpr Proto(uint8_t v) : v_(v) {}  // NOLINT: implicit, a Proto is its number

  constexpr uint8_t value() const { return v_; }
  constexpr operator uint8_t() const { return v_; }  // NOLINT: for switch and comparisons

  static const Proto Unknown, ICMPv4, IGMP, TCP, UDP, DCCP, GRE, ICMPv6, CVMP, SCTP, Fragment;

  // "TCP", "ICMPv4", "Frag", ...; "IPProto-%d" for an unnamed value.
  std::string String() const;

  // The preferred name ("tcp", "ipv6-icmp") or the decimal number.
  std::string MarshalText() const;
  // Empty text gives 0; a decimal number below 256; or a name (case-insensitive).
  static Result<Proto> ParseText(std::string_view text);

  // JSON: always the number on output; a number or name, bare or quoted, on input.
  Error MarshalJSON(JsonWriter& w) const;
  Error UnmarshalJSON(std::string_view raw);

 private:
  uint8_t v_ = 0;
};

inline constexpr Proto Proto::Unknown{0};
inline constexpr Proto Proto::ICMPv4{1};
inline constexpr Proto Proto::IGMP{2};
inline constexpr Proto Proto::TCP{6};
inline constexpr Proto Proto::UDP{17};
inline constexpr Proto Proto::DCCP{33};
inline constexpr Proto Proto::GRE{47};
inline constexpr Proto Proto::ICMPv6{58};
inline constexpr Proto Proto::CVMP{99};
inline constexpr Proto Proto::SCTP{132};
inline constexpr Proto Proto::Fragment{255};

}  // namespace nyx::packet
