/*
 * Tests the SOCKS5 client against a scripted proxy on loopback, the parsing of proxy URLs and
 * NO_PROXY lists, and the environment-proxy rule of FromDialer. Server accepts one client on a
 * background thread, records what the client sent, answers as its Script says and then echoes. Env
 * sets and clears the proxy variables, and Mon supplies the network monitor the dialer needs. Each
 * case builds its own Server, so no two cases share a connection.
 */
#include "net/netns/socks5.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/envknob.h"
#include "net/netns/netns.h"
#include "platform/fake/netconfig.h"
#include "platform/platform.h"

namespace nyx::netns {
namespace {

// Reads exactly n bytes without a context and passes any error through, including EOF after a
// partial read.
Error ReadFull(platform::Conn& c, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    Result<size_t> r = c.Read(std::span<uint8_t>(p + got, n - got));
    if (!r) return r.error();
    got += *r;
  }
  return Error();
}

// A SOCKS5 server on loopback that serves one client as scripted, then echoes.
struct Server {
  // Describes how the server behaves for one case. The defaults give a well-behaved proxy that
  // needs no authentication.
  struct Script {
    bool require_auth = false;
    // Any other value is sent as the selected method unchanged, which lets cases return 0xff or an
    // unsupported 9.
    uint8_t method_reply = 0xfe;  // 0xfe: the natural choice
    uint8_t reply_version = 5;
    uint8_t reply_code = 0;
    // When set, the server closes the connection right after reading the greeting, so the client's
    // first read sees EOF.
    bool close_after_greeting = false;
  } script;
  std::unique_ptr<platform::Listener> l;
  std::thread t;
  // What the client sent. Serve fills these in, and the test checks them after the echo round
  // trip.
  std::string user, pass, host;
  uint8_t atyp = 0;
  uint16_t port = 0;

  // Port 0 lets the system pick a free port, which Addr reports. The thread starts only after the
  // listener exists.
  explicit Server(Script s) : script(s) {
    Result<std::unique_ptr<platform::Listener>> r =
        platform::Native().sockets->ListenTCP("tcp4", "127.0.0.1:0", {});
    EXPECT_TRUE(r);
    l = std::move(*r);
    t = std::thread([this] { Serve(); });
  }
  // Closing the listener makes a pending Accept fail, so Serve returns and join does not wait on a
  // client that never came.
  ~Server() {
    (void)l->Close();
    t.join();
  }
  std::string Addr() const { return l->Addr().String(); }

  void Serve() {
    Result<std::unique_ptr<platform::Conn>> a = l->Accept();
    if (!a) return;
    platform::Conn& c = **a;
    uint8_t b[300];
    // Greeting: version and method count, then that many method bytes. The offered methods are not
    // inspected.
    if (ReadFull(c, b, 2) || ReadFull(c, b + 2, b[1])) return;
    if (script.close_after_greeting) return;
    uint8_t method = script.method_reply != 0xfe ? script.method_reply : script.require_auth ? 2 : 0;
    const uint8_t sel[] = {5, method};
    (void)c.Write(sel);
    // After refusing all methods, the server hangs up.
    if (method == 0xff) return;
    if (method == 2) {
      // RFC 1929 request: version, user length and user, then password length and password. Only
      // the password "secret" is accepted, and a failed status ends the session.
      if (ReadFull(c, b, 2) || ReadFull(c, b + 2, b[1])) return;
      user.assign(reinterpret_cast<char*>(b + 2), b[1]);
      uint8_t plen;
      if (ReadFull(c, &plen, 1) || ReadFull(c, b, plen)) return;
      pass.assign(reinterpret_cast<char*>(b), plen);
      const uint8_t st[] = {1, static_cast<uint8_t>(pass == "secret" ? 0 : 1)};
      (void)c.Write(st);
      if (pass != "secret") return;
    }
    // The request head is version, command, reserved and address type. The address takes 4 bytes
    // for IPv4 and 16 for IPv6; for a domain its length is read from the next byte.
    if (ReadFull(c, b, 4)) return;
    atyp = b[3];
    size_t alen = atyp == 1 ? 4 : atyp == 4 ? 16 : 0;
    if (atyp == 3) {
      uint8_t n;
      if (ReadFull(c, &n, 1)) return;
      alen = n;
    }
    if (ReadFull(c, b, alen + 2)) return;
    if (atyp == 3) host.assign(reinterpret_cast<char*>(b), alen);
    if (atyp == 1) host = AddrFrom4({b[0], b[1], b[2], b[3]}).String();
    // The port follows the address in big-endian order, so the bytes 0x20 0xFB give 8443.
    port = static_cast<uint16_t>(b[alen] << 8 | b[alen + 1]);
    const uint8_t rep[] = {script.reply_version, script.reply_code, 0, 1, 127, 0, 0, 1, 0x12, 0x34};
    (void)c.Write(rep);
    // Echoes until a read fails, so a working tunnel can be proven with one round trip.
    for (;;) {
      Result<size_t> n = c.Read(std::span<uint8_t>(b, sizeof(b)));
      if (!n) return;
      (void)c.Write(std::span<const uint8_t>(b, *n));
    }
  }
};

// Sets ALL_PROXY and NO_PROXY for one test. The destructor passes nullopt for both, the same value
// a test passes to leave one unset.
struct Env {
  Env(std::optional<std::string> all, std::optional<std::string> no) {
    envknob::SetForTest("ALL_PROXY", std::move(all));
    envknob::SetForTest("NO_PROXY", std::move(no));
  }
  ~Env() {
    envknob::SetForTest("ALL_PROXY", std::nullopt);
    envknob::SetForTest("NO_PROXY", std::nullopt);
  }
};

struct Mon {
  eventbus::Bus bus;
  std::unique_ptr<netmon::Monitor> mon;
  // The monitor runs over an empty fake network configuration, because FromDialer needs a monitor
  // to be present.
  Mon() {
    netmon::Options o;
    o.NetConfig = std::make_shared<platform::fake::FakeNetConfig>();
    o.Proxy = std::make_shared<platform::fake::FakeProxyDetector>();
    mon = std::move(*netmon::Monitor::New(bus, Logf(), o));
  }
  ~Mon() { (void)mon->Close(); }
};

TEST(Socks5, DialsThroughTheEnvironmentsProxy) {
  Server srv({.require_auth = true});
  // The password is "secret", so the scripted server accepts it. The escaped user name must reach
  // the server decoded, as the check on srv.user shows.
  Env env("socks5h://al%69ce:secret@" + srv.Addr(), "10.0.0.0/8,.internal");
  Mon m;
  std::shared_ptr<Dialer> d = FromDialer(Logf(), m.mon.get(), {});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  // Example.com matches neither NO_PROXY entry, so the dial goes through the proxy. Because it is
  // a name, it is sent as a domain (atyp 3) with its letter case kept.
  Result<std::unique_ptr<platform::Conn>> c = d->DialContext(ctx, "tcp", "Example.com:8443");
  cancel();
  ASSERT_TRUE(c) << c.error().Text();
  const uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*c)->Write(ping));
  uint8_t back[4];
  // The echo proves that after the handshake the stream is the tunnel, with no reply bytes left
  // over.
  ASSERT_FALSE(ReadFull(**c, back, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "ping");
  EXPECT_EQ(srv.user, "alice");
  EXPECT_EQ(srv.atyp, 3);
  EXPECT_EQ(srv.host, "Example.com");
  EXPECT_EQ(srv.port, 8443);
}

TEST(Socks5, ProxyFailuresAreErrors) {
  struct Case {
    Server::Script script;
    std::optional<Socks5Auth> auth;
    std::string want;  // the text after "socks connect tcp <proxy>->192.0.2.9:80: "
  } cases[] = {
      {{.reply_code = 5}, std::nullopt, "connection refused"},
      {{.reply_code = 0x42}, std::nullopt, "unknown code: 66"},
      {{.reply_version = 4}, std::nullopt, "unexpected protocol version 4"},
      {{.method_reply = 0xff}, std::nullopt, "no acceptable authentication methods"},
      {{.method_reply = 9}, std::nullopt, "unsupported authentication method 9"},
      {{.require_auth = true}, Socks5Auth{"bob", "wrong"}, "username/password authentication failed"},
      {{.close_after_greeting = true}, std::nullopt, "EOF"},
  };
  for (const Case& c : cases) {
    Server srv(c.script);
    Result<std::unique_ptr<platform::Conn>> conn =
        platform::Native().sockets->DialTCP(Context(), "tcp4", srv.Addr(), {});
    ASSERT_TRUE(conn);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    Error err = Socks5Connect(ctx, **conn, "192.0.2.9", 80, c.auth);
    cancel();
    ASSERT_TRUE(err) << c.want;
    // The expected prefix contains the proxy address, so it is rebuilt from srv.Addr().
    EXPECT_EQ(err.Text(), "socks connect tcp " + srv.Addr() + "->192.0.2.9:80: " + c.want);
    (void)(*conn)->Close();
  }
}

TEST(Socks5, ProxyURLs) {
  struct Case {
    const char* url;
    const char* hostport;  // nullptr: not a SOCKS5 proxy
  } cases[] = {
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080"}, {"SOCKS5H://proxy.lan", "proxy.lan:1080"},
      {"socks5://[::1]:9050/", "[::1]:9050"},       {"http://proxy:3128", nullptr},
      {"proxy:1080", nullptr},                      {"socks5://", nullptr},
      {"socks5://host:port", nullptr},              {"socks5://u:%zz@h:1", nullptr},
  };
  // The rows with nullptr must be refused: a missing scheme separator, another scheme, no host, a
  // non-numeric port and a bad percent escape.
  for (const Case& c : cases) {
    std::optional<ProxyURL> u = ParseSocks5URL(c.url);
    if (c.hostport == nullptr) {
      EXPECT_FALSE(u) << c.url;
    } else {
      ASSERT_TRUE(u) << c.url;
      EXPECT_EQ(u->HostPort, c.hostport) << c.url;
    }
  }
  // Escaped @ and : in userinfo must not split the user name or the password.
  std::optional<ProxyURL> a = ParseSocks5URL("socks5://us%40r:p%3Ass@h:1");
  ASSERT_TRUE(a && a->Auth);
  EXPECT_EQ(a->Auth->Username, "us@r");
  EXPECT_EQ(a->Auth->Password, "p:ss");
}

TEST(Socks5, NoProxyEntries) {
  // Spaces around entries are trimmed, a port on a host name is ignored, and a bracketed IPv6
  // literal is stored as an address.
  NoProxy np(" 10.0.0.0/8, 192.0.2.7 ,*.corp.example, .lan, exact.example:443, [2001:db8::1]");
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.1.2.3", true},        {"11.0.0.1", false},         {"192.0.2.7", true},
      {"a.b.corp.example", true}, {"corp.example", true},      {"printer.lan", true},
      {"lan", true},             {"exact.example", true},     {"sub.exact.example", false},
      {"2001:db8::1", true},     {"EXACT.example.", true},    {"example.com", false},
  };
  // "EXACT.example." bypasses because names are lower-cased and lose their trailing dot, both in
  // the list and at lookup.
  for (const Case& c : cases) EXPECT_EQ(np.Bypass(c.host), c.bypass) << c.host;
}

TEST(Socks5, OtherSchemesDialDirectly) {
  Result<std::unique_ptr<platform::Listener>> l = platform::Native().sockets->ListenTCP("tcp4", "127.0.0.1:0", {});
  ASSERT_TRUE(l);
  // An http URL is not a SOCKS5 proxy, so the dial must go straight to the listener; RemoteAddr
  // shows the proxy at port 1 was never used.
  Env env("http://127.0.0.1:1", std::nullopt);
  Mon m;
  std::shared_ptr<Dialer> d = FromDialer(Logf(), m.mon.get(), {});
  Result<std::unique_ptr<platform::Conn>> c = d->DialContext(Context(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
}

}  // namespace
}  // namespace nyx::netns
