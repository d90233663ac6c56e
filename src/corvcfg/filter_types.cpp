/*
 * Parses and formats the text forms of port ranges, host:port ranges and protocol:port ranges, and
 * gives PeerCapMap its JSON form as a plain map. ProtoPortRange::ParseText prefixes "*:" when
 * there is no colon and hands the text to ParseHostPortRange, which lowers the case, splits at the
 * last colon, rejects commas in the host and passes the rest to ParsePortRange. A host of "*" then
 * means protocol 0; any other host is looked up as a protocol name or number through the packet
 * parser's protocol type. String reverses this, and the error texts are meant to be shown to
 * users.
 */
#include "corvcfg/filter_types.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "base/fmt.h"
#include "net/packet/ipproto.h"

namespace nyx::corvcfg {

namespace {

// Only ASCII letters change, with no dependence on the locale.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A decimal number of at most `max`, digits only (leading zeros allowed), as Go's ParseUint.
template <class T>
bool ParseDecimal(std::string_view s, uint64_t max, T& out) {
  // The bound is checked after each digit, so v never grows much past max: "65536" fails on its
  // last digit, "0080" gives 80, and a sign or empty text fails.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Protocol names and numbers are those of the packet parser's protocol type.
std::string ProtoText(int proto) {
  // packet::Proto holds 8 bits, so a value such as 300 is written as plain decimal text.
  if (proto < 0 || proto > 255) return std::to_string(proto);
  return packet::Proto(static_cast<uint8_t>(proto)).MarshalText();
}

Result<int> ParseProto(std::string_view s) {
  Result<packet::Proto> p = packet::Proto::ParseText(s);
  if (!p.ok()) return p.error();
  return int{p->value()};
}

Result<PortRange> ParsePortRange(std::string_view s) {
  if (s == "*") return PortRangeAny;
  // %#v quotes the text, so "tcp:" reports invalid port list: "".
  if (s.empty()) return Error::New(Sprintf("invalid port list: %#v", s));
  const size_t dash = s.find('-');
  // Only one dash is allowed anywhere, so "1-2-3" fails before any number is read.
  if (dash != std::string_view::npos && s.find('-', dash + 1) != std::string_view::npos) {
    return Error::New(Sprintf("port range %#v: too many dashes(-)", s));
  }
  PortRange pr;
  // With no dash, substr(0, npos) is the whole text; "-5" leaves an empty first part and fails
  // here.
  if (!ParseDecimal(s.substr(0, dash), 65535, pr.First)) {
    return Error::New(Sprintf("port range %#v: invalid first integer", s));
  }
  pr.Last = pr.First;
  // "5-" leaves an empty last part and fails here.
  if (dash != std::string_view::npos && !ParseDecimal(s.substr(dash + 1), 65535, pr.Last)) {
    return Error::New(Sprintf("port range %#v: invalid last integer", s));
  }
  // This runs after both numbers are read, so "0-10" fails here, while "0-x" reports the invalid
  // last integer first.
  if (pr.First == 0) {
    return Error::New(Sprintf("port range %#v: first port must be >0, or use '*' for wildcard", s));
  }
  // "90-80" is rejected here.
  if (pr.Last < pr.First) {
    return Error::New(Sprintf("port range %#v: first port must be >= last port", s));
  }
  return pr;
}

}  // namespace

void PeerCapMap::DecodeJSON(JsonReader& r) { JsonReadValue(r, static_cast<Base&>(*this)); }

Error PeerCapMap::MarshalJSON(JsonWriter& w) const {
  JsonWriteValue(w, static_cast<const Base&>(*this));
  return {};
}

std::string PortRange::String() const {
  // PortRangeAny is tested first, so {0,65535} prints "*", while {0,0} prints "0" and {0,65534}
  // prints "0-65534".
  if (*this == PortRangeAny) return "*";
  if (First == Last) return std::to_string(First);
  return std::to_string(First) + "-" + std::to_string(Last);
}

Result<HostPortRange> ParseHostPortRange(std::string_view hostport) {
  // Lowering the whole text makes protocol names case-insensitive ("TCP" gives "tcp"); the digits
  // are unaffected.
  std::string lowered(hostport);
  for (char& c : lowered) c = LowerASCII(c);
  // The last colon splits, so a host with colons keeps them: "fe80::1:22-23" gives host "fe80::1"
  // and ports 22-23.
  const size_t colon = lowered.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("hostport must contain a colon (\":\")");
  }
  std::string_view host = std::string_view(lowered).substr(0, colon);
  if (host.find(',') != std::string_view::npos) {
    return Error::New("host cannot contain a comma (\",\")");
  }
  Result<PortRange> ports = ParsePortRange(std::string_view(lowered).substr(colon + 1));
  if (!ports.ok()) return ports.error();
  // The host is copied because it views the local string `lowered`.
  return HostPortRange{std::string(host), *ports};
}

std::string ProtoPortRange::String() const {
  // With no protocol: both fields zero give "", any port gives "*", and otherwise only the ports
  // are written, as in "443".
  if (Proto == 0) {
    if (Ports == PortRange{}) return "";
    if (Ports == PortRangeAny) return "*";
    return Ports.String();
  }
  // For example {6,{80,90}} gives "tcp:80-90", and {17, PortRangeAny} gives "udp:*".
  return ProtoText(Proto) + ":" + Ports.String();
}

Result<ProtoPortRange> ProtoPortRange::ParseText(std::string_view text) {
  if (text.empty()) return Error::New("empty string");
  // A lone "*" must be caught before the colon test, which would otherwise turn it into "*:*" and
  // give the same value by a longer path.
  if (text == "*") return ProtoPortRange{0, PortRangeAny};
  std::string with_proto;
  // With no colon, the text is taken as ports for any protocol: "443" becomes "*:443"; with_proto
  // must outlive `text`, which views it.
  if (text.find(':') == std::string_view::npos) {
    with_proto = "*:";
    with_proto += text;
    text = with_proto;
  }
  Result<HostPortRange> hp = ParseHostPortRange(text);
  if (!hp.ok()) return hp.error();
  // ":80" leaves an empty host and fails here.
  if (hp->Host.empty()) return Error::New("empty protocol");
  ProtoPortRange ppr{0, hp->Ports};
  if (hp->Host == "*") return ppr;
  // "0:80" gives protocol 0, which String later writes as "80".
  Result<int> proto = ParseProto(hp->Host);
  if (!proto.ok()) return proto.error();
  ppr.Proto = *proto;
  return ppr;
}

}  // namespace nyx::corvcfg
