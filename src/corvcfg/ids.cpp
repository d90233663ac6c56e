/*
 * Gives the numeric identifiers and small protocol enums their text forms and format hooks. Every
 * FormatValue overload builds the text with String() and passes it, with the integer value, to
 * FormatId, which picks one of the two by verb. SignatureType and MachineStatus also read their
 * text back. Exact names are matched first, then ParseNumbered recovers any other number from the
 * "name(N)" form that String() writes for values outside the named set.
 */
#include "corvcfg/ids.h"

#include <charconv>

namespace nyx::corvcfg {
namespace {

// %v and %s print the text form; the other verbs format the number.
void FormatId(std::string& out, const FmtSpec& spec, int64_t n, const std::string& text) {
  // The q verb also takes the text path. Verbs such as d get the integer, so "%v/%d" of
  // EndpointSTUN gives "stun/2".
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    fmt_detail::FormatString(out, spec, text);
  } else {
    fmt_detail::FormatArg(out, spec, fmt_detail::MakeArg(n));
  }
}

// "prefix(N)" with a decimal N that fits 32 bits.
bool ParseNumbered(std::string_view text, std::string_view prefix, int32_t& out) {
  // The minimum length is the prefix, '(', one digit and ')'. So "machine-unknown()" and
  // "machine-unknown(1" are both rejected before any digits are read.
  if (text.size() < prefix.size() + 3 || text.substr(0, prefix.size()) != prefix ||
      text[prefix.size()] != '(' || text.back() != ')') {
    return false;
  }
  // The digits lie between the parentheses. For "machine-unknown(7)" the prefix is 15 long and the
  // text 18, so this takes substr(16, 1), giving "7".
  std::string_view digits = text.substr(prefix.size() + 1, text.size() - prefix.size() - 2);
  int32_t n = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars accepts a leading '-' but fails on values beyond int32, such as 99999999999. The
  // end-pointer check rejects leftovers such as "1x" or "1.5". out is written only on success.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  out = n;
  return true;
}

}  // namespace

// The underlying int64 is printed with its sign, so UserID{-3} gives "userid:-3".
std::string String(NodeID id) { return "nodeid:" + std::to_string(static_cast<int64_t>(id)); }
std::string String(UserID id) { return "userid:" + std::to_string(static_cast<int64_t>(id)); }
std::string String(LoginID id) { return "loginid:" + std::to_string(static_cast<int64_t>(id)); }

void FormatValue(std::string& out, const FmtSpec& spec, const NodeID& id) {
  FormatId(out, spec, static_cast<int64_t>(id), String(id));
}
void FormatValue(std::string& out, const FmtSpec& spec, const UserID& id) {
  FormatId(out, spec, static_cast<int64_t>(id), String(id));
}
void FormatValue(std::string& out, const FmtSpec& spec, const LoginID& id) {
  FormatId(out, spec, static_cast<int64_t>(id), String(id));
}

std::string_view String(EndpointType t) {
  switch (t) {
    case EndpointUnknownType:
      return "?";
    case EndpointLocal:
      return "local";
    case EndpointSTUN:
      return "stun";
    case EndpointPortmapped:
      return "portmap";
    case EndpointSTUN4LocalPort:
      return "stun4localport";
    case EndpointExplicitConf:
      return "explicitconf";
  }
  // Values that match no enumerator, such as 6 or -1, reach this line.
  return "other";
}
void FormatValue(std::string& out, const FmtSpec& spec, const EndpointType& t) {
  // String returns a string_view, which is copied here because FormatId takes a std::string.
  FormatId(out, spec, static_cast<int64_t>(t), std::string(String(t)));
}

std::string String(SignatureType t) {
  switch (t) {
    case SignatureNone:
      return "signature-none";
    case SignatureUnknown:
      return "signature-unknown";
    case SignatureV1:
      return "signature-v1";
    case SignatureV2:
      return "signature-v2";
  }
  // Unnamed values keep their number in the text, so UnmarshalText can restore them. For example,
  // 4 gives "signature-unknown(4)".
  return "signature-unknown(" + std::to_string(static_cast<int32_t>(t)) + ")";
}
void FormatValue(std::string& out, const FmtSpec& spec, const SignatureType& t) {
  FormatId(out, spec, static_cast<int64_t>(t), String(t));
}
std::string MarshalText(const SignatureType& t) { return String(t); }
// Matching is exact and case-sensitive. Any unrecognised text becomes SignatureUnknown, and the
// returned Error is empty on every path.
Error UnmarshalText(std::string_view text, SignatureType& t) {
  int32_t n = 0;
  if (text == "signature-none") {
    t = SignatureNone;
  } else if (text == "signature-unknown") {
    t = SignatureUnknown;
  } else if (text == "signature-v1") {
    t = SignatureV1;
  } else if (text == "signature-v2") {
    t = SignatureV2;
  } else if (ParseNumbered(text, "signature-unknown", n)) {
    // A numbered form can also name a listed value: "signature-unknown(2)" yields SignatureV1.
    t = static_cast<SignatureType>(n);
  } else {
    t = SignatureUnknown;
  }
  return {};
}

std::string String(MachineStatus s) {
  switch (s) {
    case MachineUnknown:
      return "machine-unknown";
    case MachineUnauthorized:
      return "machine-unauthorized";
    case MachineAuthorized:
      return "machine-authorized";
    case MachineInvalid:
      return "machine-invalid";
  }
  return "machine-unknown(" + std::to_string(static_cast<int32_t>(s)) + ")";
}
void FormatValue(std::string& out, const FmtSpec& spec, const MachineStatus& s) {
  FormatId(out, spec, static_cast<int64_t>(s), String(s));
}
std::string MarshalText(const MachineStatus& s) { return String(s); }
// The same scheme as for SignatureType: exact names, then "machine-unknown(N)", and anything else
// becomes MachineUnknown without an error.
Error UnmarshalText(std::string_view text, MachineStatus& s) {
  int32_t n = 0;
  if (text == "machine-unknown") {
    s = MachineUnknown;
  } else if (text == "machine-unauthorized") {
    s = MachineUnauthorized;
  } else if (text == "machine-authorized") {
    s = MachineAuthorized;
  } else if (text == "machine-invalid") {
    s = MachineInvalid;
  } else if (ParseNumbered(text, "machine-unknown", n)) {
    s = static_cast<MachineStatus>(n);
  } else {
    s = MachineUnknown;
  }
  return {};
}

}  // namespace nyx::corvcfg
