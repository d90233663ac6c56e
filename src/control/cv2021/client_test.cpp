/*
 * Tests the Noise control client in two layers. Option checks, port derivation, the dial-timeout
 * formula and the routing header run with no network at all. The pool tests replace the channel
 * dial through ClientInternals::SetDial with loopback connections to an HTTP/2 test server from
 * H2TestServer. Each pool test builds a fresh fixture that counts dials. Its assertions on that
 * count and on ClientInternals::PoolSize show when a channel was reused, dropped or dialed again.
 * Every server-backed test is guarded by NYX_REQUIRE_PYTHON("h2").
 */
#include "control/cv2021/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/test_require.h"
#include "control/cv2021/http2.h"
#include "control/cv2021/test_server.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::cv2021 {
namespace {

using testing::ClientInternals;
using testing::H2TestServer;

// Fills every field New requires, using fresh random keys and a dialer that always fails, so no
// test built on it reaches the network through the engine dialer; a test that wants one field
// missing clears it afterwards.
ClientOpts ValidOpts(std::string url) {
  ClientOpts o;
  o.ServerURL = std::move(url);
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = key::NewMachine().Public();
  o.Dialer = [](const Context&, std::string_view, std::string_view)
      -> Result<std::unique_ptr<platform::Conn>> { return Error::New("no network in this test"); };
  return o;
}

TEST(ClientTest, PortsFromTheServerURL) {
  struct Case {
    std::string url;
    std::string host, http, https;
    bool logs_private;
  };
  const std::vector<Case> cases = {
      {"https://control.example", "control.example", "80", "443", false},
      {"http://control.example", "control.example", "80", "443", false},
      {"http://10.0.0.5", "10.0.0.5", "80", "none", true},
      {"https://control.example:8443", "control.example", "80", "8443", false},
      {"https://10.0.0.5:8443", "10.0.0.5", "80", "8443", false},
      {"http://control.example:8080", "control.example", "8080", "443", false},
      {"http://10.0.0.5:8080", "10.0.0.5", "8080", "none", true},
      {"http://127.0.0.1:9000", "127.0.0.1", "9000", "none", true},
      {"http://localhost:9000", "localhost", "9000", "none", true},
      {"http://[::1]:9000", "::1", "9000", "none", true},
      {"http://192.168.1.2", "192.168.1.2", "80", "none", true},
      {"http://100.64.0.1:80", "100.64.0.1", "80", "443", false},  // shared, not private
      {"http://8.8.8.8:8080", "8.8.8.8", "8080", "443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> lines;
    ClientOpts o = ValidOpts(c.url);
    // Collects log lines so each case can check that only the "none" choice logs, and exactly
    // once.
    o.Logf = Logf([&](const SourceLocation&, std::string_view m) { lines.emplace_back(m); });
    Result<std::unique_ptr<Client>> cl = Client::New(std::move(o));
    ASSERT_TRUE(cl.ok()) << cl.error().Text();
    EXPECT_EQ((*cl)->Host(), c.host);
    EXPECT_EQ((*cl)->HTTPPort(), c.http);
    EXPECT_EQ((*cl)->HTTPSPort(), c.https);
    if (c.logs_private) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "setting empty HTTPS port with http scheme and private host " + c.host);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(ClientTest, NewChecksItsOptions) {
  struct Case {
    std::string name;
    std::function<void(ClientOpts&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no url", [](ClientOpts& o) { o.ServerURL.clear(); }, "ServerURL is required"},
      {"no private key", [](ClientOpts& o) { o.PrivKey = key::MachinePrivate(); }, "PrivKey is required"},
      {"no server key", [](ClientOpts& o) { o.ServerPubKey = key::MachinePublic(); },
       "ServerPubKey is required"},
      {"no dialer", [](ClientOpts& o) { o.Dialer = nullptr; }, "Dialer is required"},
      {"other scheme", [](ClientOpts& o) { o.ServerURL = "ftp://control.example"; },
       "invalid ServerURL scheme, must be http or https"},
      {"no scheme", [](ClientOpts& o) { o.ServerURL = "control.example"; },
       "invalid ServerURL scheme, must be http or https"},
      {"unparsable", [](ClientOpts& o) { o.ServerURL = "https://control example/"; },
       "invalid ClientOpts.ServerURL: "},
  };
  // Each case starts from valid options and breaks one field; rfind(want, 0) == 0 is a prefix
  // test, needed because the unparsable case has the parser's message after the colon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOpts o = ValidOpts("https://control.example");
    c.edit(o);
    Result<std::unique_ptr<Client>> cl = Client::New(std::move(o));
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().Text().rfind(c.want, 0), 0u) << cl.error().Text();
  }
}

// The cases pin the timeout to the largest per-candidate delay plus timeout, plus 5 s, never under
// 10 s nor over 60 s: {2,10} gives 12+5 = 17 s; among {2,10},{0,20},{1,1} the largest sum is 20,
// so 25 s; {50,30} would be 85 s and is cut to 60; {0,1} gives 6 s and is raised to 10; with
// fractions the largest sum, 6.5, gives 11.5 s.
TEST(ClientTest, NoiseDialTimeoutFollowsThePlan) {
  auto plan = [](std::vector<std::pair<double, double>> cands) {
    corvcfg::ControlDialPlan p;
    // Sets the Candidates optional even for an empty list; the "no candidates" case instead leaves
    // it unset, and both yield the 10 s floor.
    p.Candidates.emplace();
    for (auto [delay, timeout] : cands) {
      corvcfg::ControlIPCandidate c;
      c.DialStartDelaySec = delay;
      c.DialTimeoutSec = timeout;
      p.Candidates->push_back(c);
    }
    return std::optional<corvcfg::ControlDialPlan>(p);
  };
  struct Case {
    std::string name;
    std::optional<corvcfg::ControlDialPlan> plan;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"no plan", std::nullopt, 10 * kSecond},
      {"no candidates", corvcfg::ControlDialPlan{}, 10 * kSecond},
      {"one candidate 2+10", plan({{2, 10}}), 17 * kSecond},
      {"longest wins", plan({{2, 10}, {0, 20}, {1, 1}}), 25 * kSecond},
      {"clamped at 60", plan({{50, 30}}), 60 * kSecond},
      {"short ones keep the base", plan({{0, 1}}), 10 * kSecond},
      {"negative values", plan({{-100, -100}}), 10 * kSecond},
      {"fractions", plan({{0.5, 1.25}, {0, 6.5}}), Duration(11500 * kMillisecond)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoiseDialTimeout(c.plan), c.want) << c.name;
  }
}

// A zero key adds nothing; two calls append two separate Cv-Lb entries in call order instead of
// replacing the first, which the indexed checks prove.
TEST(ClientTest, AddLBHeader) {
  Request req;
  AddLBHeader(req, key::NodePublic());
  EXPECT_TRUE(req.Headers.empty()) << "a zero key adds nothing";
  const key::NodePublic a = key::NewNode().Public(), b = key::NewNode().Public();
  AddLBHeader(req, a);
  AddLBHeader(req, b);
  ASSERT_EQ(req.Headers.size(), 2u);
  EXPECT_EQ(req.Headers[0], (std::pair<std::string, std::string>("Cv-Lb", a.String())));
  EXPECT_EQ(req.Headers[1], (std::pair<std::string, std::string>("Cv-Lb", b.String())));
}

// A client whose channels are loopback TCP connections to the Python server.
struct PoolFixture {
  std::unique_ptr<H2TestServer> server;
  std::unique_ptr<Client> client;
  // Atomic because the concurrency test dials from several threads through the replaced dial.
  std::atomic<int> dials{0};
};

// Returns null when the server cannot start, so callers assert non-null. The URL host is never
// resolved, because SetDial routes every channel dial to the test server. early is passed to the
// server; the "payload" test expects an early payload back.
std::unique_ptr<PoolFixture> NewPoolFixture(const std::string& early = "none") {
  auto f = std::make_unique<PoolFixture>();
  f->server = H2TestServer::Start(early);
  if (!f->server) return nullptr;
  Result<std::unique_ptr<Client>> c = Client::New(ValidOpts("https://control.test"));
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  f->client = std::move(*c);
  // The raw fixture pointer stays valid: the fixture is heap-allocated and owns the client, and
  // members are destroyed in reverse order, so the client goes before the server and dials.
  ClientInternals::SetDial(*f->client, [p = f.get()](const Context& ctx) {
    p->dials++;
    return p->server->Dial(ctx);
  });
  return f;
}


// /echo reflects the method, content type and routing header as x- response headers and the body
// as the body; the mixed-case names passed to Get exercise its case-insensitive lookup.
TEST(ClientTest, DoWithBodySendsJSONAndTheRoutingHeader) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  const key::NodePublic node = key::NewNode().Public();
  Result<Response> r = f->client->Post(Context(), "/echo", R"({"Version":131})", node);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Get("x-method"), "POST");
  EXPECT_EQ(r->Get("X-Content-Type"), "application/json");
  EXPECT_EQ(r->Get("x-cv-lb"), node.String());
  EXPECT_EQ(*r->ReadAll(1000), R"({"Version":131})");
  // ReadAll cuts at its limit.
  Result<Response> cut = f->client->DoWithBody(Context(), "PUT", "/echo", "0123456789", key::NodePublic());
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Get("x-cv-lb"), "");
  EXPECT_EQ(cut->Get("x-method"), "PUT");
  EXPECT_EQ(*cut->ReadAll(4), "0123");
  // A 404 is still a successful Result; only the status says the path is missing.
  Result<Response> missing = f->client->Post(Context(), "/nowhere", "{}", node);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, "404 Not Found");
}

// Six threads post at once; all must succeed over a single dial and a single pooled channel.
TEST(ClientTest, OneConnectionForConcurrentRequestsAndANewOneAfterADrop) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      const std::string body = "from " + std::to_string(t);
      Result<Response> r = f->client->Post(cc.ctx, "/echo", body, key::NodePublic());
      if (r.ok() && *r->ReadAll(100, cc.ctx) == body) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(f->dials.load(), 1);
  EXPECT_EQ(ClientInternals::PoolSize(*f->client), 1u);

  // /hold keeps a stream open on the connection, so when /drop makes the server drop it, both the
  // in-flight Do and this held body see kErrConnectionLost.
  Result<Response> hold = f->client->DoWithBody(cc.ctx, "GET", "/hold", "", key::NodePublic());
  ASSERT_TRUE(hold.ok());
  Result<Response> drop = f->client->DoWithBody(cc.ctx, "GET", "/drop", "", key::NodePublic());
  ASSERT_FALSE(drop.ok());
  EXPECT_TRUE(Is(drop.error(), kErrConnectionLost)) << drop.error().Text();
  uint8_t buf[64];
  Result<size_t> n = hold->Body->Read(buf, cc.ctx);  // "hello" may have arrived first
  // A second read is needed when the first returned data that had already arrived; the loss only
  // shows once that data is consumed.
  if (n.ok()) n = hold->Body->Read(buf, cc.ctx);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrConnectionLost)) << n.error().Text();

  // The dead connection has left the pool; the next request dials anew.
  Result<Response> conns = f->client->DoWithBody(cc.ctx, "GET", "/conns", "", key::NodePublic());
  ASSERT_TRUE(conns.ok()) << conns.error().Text();
  EXPECT_EQ(*conns->ReadAll(100, cc.ctx), R"({"conns": 2})");
  EXPECT_EQ(f->dials.load(), 2);
  EXPECT_EQ(ClientInternals::PoolSize(*f->client), 1u);
}

TEST(ClientTest, AnEndingConnectionFinishesItsStreamsWhileNewRequestsGoToANewOne) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  constexpr size_t kTotal = 1 << 20;
  // Started before /goaway so its stream is already on the connection when the server announces
  // the end; it must still arrive whole after newer requests have moved to a second channel.
  Result<Response> big = f->client->DoWithBody(cc.ctx, "GET", "/big?n=" + std::to_string(kTotal), "",
                                               key::NodePublic());
  ASSERT_TRUE(big.ok()) << big.error().Text();
  Result<Response> bye = f->client->DoWithBody(cc.ctx, "GET", "/goaway", "", key::NodePublic());
  ASSERT_TRUE(bye.ok()) << bye.error().Text();
  EXPECT_EQ(*bye->ReadAll(10, cc.ctx), "bye");

  Result<Response> echo = f->client->Post(cc.ctx, "/echo", "on the next connection", key::NodePublic());
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo->ReadAll(100, cc.ctx), "on the next connection");
  EXPECT_EQ(f->dials.load(), 2);

  // The limit is twice the size, so any extra bytes would show in the size check instead of being
  // cut off.
  Result<std::string> all = big->ReadAll(2 * kTotal, cc.ctx);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->size(), kTotal);
  for (size_t i = 0; i < kTotal; i++) {
    // The check compares each byte with i % 251 and stops the test at the first mismatch.
    if (static_cast<uint8_t>((*all)[i]) != i % 251) FAIL() << "byte " << i << " is corrupted";
  }
}

TEST(ClientTest, FailedDialIsReturnedAndRetriedNextTime) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  std::atomic<bool> fail{true};
  // The dial error reaches the caller as is; a failed dial leaves nothing in the pool, so the next
  // request dials again and the count reaches 2.
  ClientInternals::SetDial(*f->client, [&](const Context& ctx) -> Result<std::unique_ptr<platform::Conn>> {
    f->dials++;
    if (fail) return Error::New("dial refused");
    return f->server->Dial(ctx);
  });
  Result<Response> r = f->client->Post(Context(), "/echo", "x", key::NodePublic());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial refused");
  fail = false;
  r = f->client->Post(Context(), "/echo", "x", key::NodePublic());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(f->dials.load(), 2);
}

// CloseIdleConnections skips a channel with a stream in flight. After the held body is closed, a
// new request still reuses that channel (1 dial). A second idle close then empties the pool, and
// the third request dials again.
TEST(ClientTest, CloseIdleConnectionsKeepsBusyOnes) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  Result<Response> r = f->client->Post(Context(), "/echo", "x", key::NodePublic());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->ReadAll(10), "x");
  Result<Response> hold = f->client->DoWithBody(Context(), "GET", "/hold", "", key::NodePublic());
  ASSERT_TRUE(hold.ok());
  f->client->CloseIdleConnections();
  EXPECT_EQ(ClientInternals::PoolSize(*f->client), 1u) << "the long poll keeps its connection";
  hold->Body->Close();
  // The reset's stream close arrives from the server side asynchronously; a new request on
  // the same connection proves the connection is still the pooled one.
  Result<Response> again = f->client->Post(Context(), "/echo", "y", key::NodePublic());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->ReadAll(10), "y");
  EXPECT_EQ(f->dials.load(), 1);
  f->client->CloseIdleConnections();
  EXPECT_EQ(ClientInternals::PoolSize(*f->client), 0u);
  Result<Response> third = f->client->Post(Context(), "/echo", "z", key::NodePublic());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(f->dials.load(), 2);
}

// The reader blocks on the /hold body until Close wakes it with "noise client closed". Later
// requests and EarlyPayload fail with the same text, and the pool is empty.
TEST(ClientTest, CloseWakesReadsAndRefusesLaterRequests) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture();
  ASSERT_NE(f, nullptr);
  Result<Response> hold = f->client->DoWithBody(Context(), "GET", "/hold", "", key::NodePublic());
  ASSERT_TRUE(hold.ok());
  std::thread reader([&] {
    uint8_t buf[64];
    Result<size_t> n = hold->Body->Read(buf);
    if (n.ok()) n = hold->Body->Read(buf);  // after "hello", only Close ends this read
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), "noise client closed");
  });
  EXPECT_TRUE(f->client->Close().IsNil());
  reader.join();
  Result<Response> r = f->client->Post(Context(), "/echo", "x", key::NodePublic());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "noise client closed");
  Result<std::optional<corvcfg::EarlyNoise>> p = f->client->EarlyPayload(Context());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "noise client closed");
  EXPECT_EQ(ClientInternals::PoolSize(*f->client), 0u);
}

// EarlyPayload dials the channel itself; the following Post reuses it, so the count stays at 1.
TEST(ClientTest, EarlyPayloadOfTheChannel) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = NewPoolFixture("payload");
  ASSERT_NE(f, nullptr);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  Result<std::optional<corvcfg::EarlyNoise>> p = f->client->EarlyPayload(cc.ctx);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_TRUE(p->has_value());
  EXPECT_FALSE((*p)->NodeKeyChallenge.IsZero());
  Result<Response> r = f->client->Post(cc.ctx, "/echo", "x", key::NodePublic());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f->dials.load(), 1) << "the payload and the request share the channel";
}

}  // namespace
}  // namespace nyx::cv2021
