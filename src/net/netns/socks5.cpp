/*
 * Implements the client side of a SOCKS5 CONNECT and the parsing of proxy settings from text.
 * Socks5Connect writes each protocol message through WriteAll and reads each fixed-size piece of a
 * reply through ReadFull, wrapping every failure with the proxy and target addresses.
 * ParseSocks5URL turns a proxy URL into a host:port and optional credentials. NoProxy sorts a
 * bypass list once into addresses, networks, zone suffixes and exact names, which Bypass then
 * matches against each destination host.
 */
#include "net/netns/socks5.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/fmt.h"

namespace nyx::netns {
namespace {

// Wire values of RFC 1928 and RFC 1929: the protocol version, the no-authentication and
// username/password methods, the refusal marker, the CONNECT command and the three address types.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kMethodNoAcceptable = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Maps a non-zero reply code to its RFC 1928 meaning. Codes outside 1 to 8 give nullptr, so the
// caller can print the number instead.
const char* ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return nullptr;
  }
}

// Loops until exactly n bytes are in p, because one stream read may return fewer bytes than asked.
// Each read gets ctx.
Error ReadFull(const Context& ctx, platform::Conn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = c.Read(std::span<uint8_t>(p + got, n - got), ctx);
    if (!r) {
      // EOF after some bytes means the proxy cut a message short, and it becomes "unexpected EOF".
      // EOF before any byte is passed through unchanged, so a proxy that closes right after the
      // greeting yields plain EOF.
      if (Is(r.error(), platform::kErrEOF) && got > 0) return Error::New("unexpected EOF");
      return r.error();
    }
    got += *r;
  }
  return Error();
}

// Sends the buffer with a single Write call and reports only that call's error.
Error WriteAll(const Context& ctx, platform::Conn& c, const std::vector<uint8_t>& b) {
  Result<size_t> r = c.Write(std::span<const uint8_t>(b.data(), b.size()), ctx);
  return r ? Error() : r.error();
}

// Decodes %XX escapes of URL userinfo into raw bytes and leaves other characters as they are;
// "us%40r" gives "us@r". On a malformed escape it clears *ok and returns empty. It never sets *ok
// to true, so the caller must start it true.
std::string PercentDecode(std::string_view s, bool* ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    // Needs two characters after the percent sign, and both must be hex digits. For "%4g",
    // from_chars stops after the 4, so ptr misses i + 3 and the escape is rejected; a trailing
    // "%4" fails the length test.
    if (i + 2 >= s.size() || std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr != s.data() + i + 3) {
      *ok = false;
      return {};
    }
    out += static_cast<char>(v);
    // Moves onto the second hex digit, so the loop increment steps past the whole escape.
    i += 2;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips leading and trailing whitespace. Bytes are cast to unsigned char, so values above 127 are
// valid input to isspace.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Runs the RFC 1928 exchanges in order: method selection, optional username/password, then
// CONNECT. Every reply is read to its exact size and nothing further, so on success the next bytes
// on conn belong to the tunnelled stream.
Error Socks5Connect(const Context& ctx, platform::Conn& conn, std::string_view host, uint16_t port,
                    const std::optional<Socks5Auth>& auth) {
  const std::string target = platform::JoinHostPort(host, std::to_string(port));
  // Every failure reads "socks connect tcp <proxy>->host:port: why", with the proxy taken from
  // conn.RemoteAddr.
  auto fail = [&](const auto& why) {
    return Errorf("socks connect tcp %v->%s: %v", conn.RemoteAddr(), target, why);
  };
  // Greeting: the methods we accept.
  std::vector<uint8_t> b = {kVersion, 1, kMethodNone};
  // With credentials both methods are offered, so a proxy that needs none may still pick no
  // authentication.
  if (auth) b = {kVersion, 2, kMethodNone, kMethodUserPass};
  if (Error err = WriteAll(ctx, conn, b)) return fail(err);
  std::array<uint8_t, 2> sel{};
  if (Error err = ReadFull(ctx, conn, sel.data(), 2)) return fail(err);
  if (sel[0] != kVersion) return fail(Sprintf("unexpected protocol version %d", sel[0]));
  if (sel[1] == kMethodNoAcceptable) return fail("no acceptable authentication methods");
  // The username/password step runs only when the proxy chose that method and credentials were
  // given. If the proxy picks it without credentials, the else branch reports "unsupported
  // authentication method 2".
  if (sel[1] == kMethodUserPass && auth) {
    // Each field goes out with a one-byte length, so lengths above 255 cannot be sent. An empty
    // user name is refused as well.
    if (auth->Username.empty() || auth->Username.size() > 255 || auth->Password.size() > 255) {
      return fail("invalid username/password");
    }
    // RFC 1929 request: subnegotiation version 1, then user length and bytes, then password length
    // and bytes. For "bob"/"wrong" this is 1, 3, b, o, b, 5, w, r, o, n, g.
    b = {1, static_cast<uint8_t>(auth->Username.size())};
    b.insert(b.end(), auth->Username.begin(), auth->Username.end());
    b.push_back(static_cast<uint8_t>(auth->Password.size()));
    b.insert(b.end(), auth->Password.begin(), auth->Password.end());
    if (Error err = WriteAll(ctx, conn, b)) return fail(err);
    std::array<uint8_t, 2> st{};
    if (Error err = ReadFull(ctx, conn, st.data(), 2)) return fail(err);
    if (st[0] != 1) return fail("invalid username/password version");
    if (st[1] != 0) return fail("username/password authentication failed");
  } else if (sel[1] != kMethodNone) {
    return fail(Sprintf("unsupported authentication method %d", sel[1]));
  }
  // The request.
  b = {kVersion, kCmdConnect, 0};
  // A literal with a zone cannot be sent as an address type, so it takes the domain branch
  // together with host names.
  if (Result<Addr> ip = ParseAddr(host); ip && !ip->HasZone()) {
    // An IPv4-mapped IPv6 address is sent as a 4-byte IPv4 address.
    const Addr a = ip->Unmap();
    if (a.Is4()) {
      b.push_back(kAtypIPv4);
      const auto v = a.As4();
      b.insert(b.end(), v.begin(), v.end());
    } else {
      b.push_back(kAtypIPv6);
      const auto v = a.As16();
      b.insert(b.end(), v.begin(), v.end());
    }
  } else {
    // The domain length goes in one byte, so names that are empty or longer than 255 bytes are
    // refused, both with the same message.
    if (host.empty() || host.size() > 255) return fail("FQDN too long");
    b.push_back(kAtypDomain);
    b.push_back(static_cast<uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  // The port goes in network byte order: 8443 is 0x20FB and is sent as 0x20, then 0xFB.
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  if (Error err = WriteAll(ctx, conn, b)) return fail(err);
  // The reply: version, code, reserved, the bound address (read and dropped).
  std::array<uint8_t, 4> head{};
  if (Error err = ReadFull(ctx, conn, head.data(), 4)) return fail(err);
  if (head[0] != kVersion) return fail(Sprintf("unexpected protocol version %d", head[0]));
  // A non-zero code is a refusal. Known codes give their RFC text and other codes give their
  // number, so 0x42 yields "unknown code: 66".
  if (head[1] != 0) {
    const char* text = ReplyText(head[1]);
    if (text != nullptr) return fail(text);
    return fail(Sprintf("unknown code: %d", head[1]));
  }
  if (head[2] != 0) return fail("non-zero reserved field");
  // This counts the bound address and port bytes that follow. They are read only so that the
  // stream is left at the start of the tunnelled data.
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    // A domain reply carries its own one-byte length, so at most 255 + 2 = 257 bytes remain; skip
    // is sized to hold that many.
    case kAtypDomain: {
      uint8_t len = 0;
      if (Error err = ReadFull(ctx, conn, &len, 1)) return fail(err);
      rest = size_t{len} + 2;
      break;
    }
    default:
      return fail(Sprintf("unknown address type %d", head[3]));
  }
  std::array<uint8_t, 257> skip{};
  if (Error err = ReadFull(ctx, conn, skip.data(), rest)) return fail(err);
  return Error();
}

// Takes only the socks5 and socks5h schemes, in any letter case, and refuses text without "://".
// Userinfo is percent-decoded. HostPort is rebuilt with JoinHostPort, and its port defaults to
// 1080.
std::optional<ProxyURL> ParseSocks5URL(std::string_view url) {
  url = Trim(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  ProxyURL out;
  out.Scheme = Lower(url.substr(0, sep));
  if (out.Scheme != "socks5" && out.Scheme != "socks5h") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ splits userinfo from the host, so an unescaped @ earlier in the text stays part of
  // the credentials.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = rest.substr(0, at);
    rest = rest.substr(at + 1);
    bool ok = true;
    Socks5Auth a;
    // The user name runs up to the first colon, and the password may itself contain colons.
    // Without a colon the password stays empty.
    const size_t colon = ui.find(':');
    a.Username = PercentDecode(ui.substr(0, colon), &ok);
    if (colon != std::string_view::npos) a.Password = PercentDecode(ui.substr(colon + 1), &ok);
    if (!ok) return std::nullopt;
    out.Auth = std::move(a);
  }
  if (rest.empty()) return std::nullopt;
  if (Result<std::pair<std::string, std::string>> hp = platform::SplitHostPort(rest); hp) {
    uint16_t port = 0;
    const std::string& p = hp->second;
    if (hp->first.empty() || p.empty() || std::from_chars(p.data(), p.data() + p.size(), port).ptr != p.data() + p.size()) {
      return std::nullopt;
    }
    out.HostPort = platform::JoinHostPort(hp->first, p);
  } else {
    // With no port, the whole rest is the host. Brackets around an IPv6 literal are removed before
    // JoinHostPort, and any other bracket refuses the URL.
    std::string_view h = rest;
    if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    out.HostPort = platform::JoinHostPort(h, "1080");
  }
  return out;
}

// Splits on commas and trims each entry, skipping empty ones. An entry with a slash is stored as a
// masked network, and a network that does not parse is dropped. IP literals become addresses;
// everything else is treated as a name.
NoProxy::NoProxy(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view e = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (e.empty()) continue;
    if (e.find('/') != std::string_view::npos) {
      if (Result<Prefix> p = ParsePrefix(e); p) nets_.push_back(p->Masked());
      continue;
    }
    if (Result<Addr> ip = ParseAddr(e); ip) {
      ips_.push_back(ip->Unmap());
      continue;
    }
    // A port, as in "exact.example:443", or brackets, as in "[2001:db8::1]", are stripped, and the
    // rest is tried again as an IP literal.
    std::string host(e);
    if (Result<std::pair<std::string, std::string>> hp = platform::SplitHostPort(e); hp) {
      host = hp->first;
    } else if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      host = std::string(e.substr(1, e.size() - 2));
    }
    if (Result<Addr> ip = ParseAddr(host); ip) {
      ips_.push_back(ip->Unmap());
      continue;
    }
    // Names are lower-cased and lose any trailing dot. "*.corp.example" and ".lan" both become
    // zones kept with their leading dot; other names are exact hosts.
    host = Lower(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.rfind("*.", 0) == 0) {
      zones_.push_back(host.substr(1));
    } else if (!host.empty() && host[0] == '.') {
      zones_.push_back(host);
    } else if (!host.empty()) {
      hosts_.push_back(host);
    }
  }
}

// IP literals are matched only against the addresses and networks, and names only against the
// zones and exact hosts.
bool NoProxy::Bypass(std::string_view host) const {
  if (Result<Addr> ip = ParseAddr(host); ip) {
    // Mapped addresses are unmapped and any zone removed before comparing, so they match entries
    // written in plain form.
    const Addr a = ip->Unmap().WithZone("");
    if (std::find(ips_.begin(), ips_.end(), a) != ips_.end()) return true;
    for (const Prefix& n : nets_) {
      if (n.Contains(a)) return true;
    }
    return false;
  }
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  // A zone ".lan" matches any name ending in ".lan", such as "printer.lan". Through substr(1) it
  // also matches the bare name "lan".
  for (const std::string& z : zones_) {
    if (h.size() >= z.size() && h.compare(h.size() - z.size(), z.size(), z) == 0) return true;
    if (h == z.substr(1)) return true;
  }
  // Exact names match only themselves, so "exact.example" does not cover "sub.exact.example".
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

}  // namespace nyx::netns
