// The dialer against the Python test coordination server and against loopback stand-ins, with
// the HTTP/TLS race and the dial plan's timers on a virtual clock.

#include "control/controlhttp/dialer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/envknob.h"
#include "base/fmt.h"
#include "base/test_env.h"
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "control/controlhttp/testing/control_server.h"
#include "control/controlhttp/testing/loopback.h"
#include "control/controlhttp/testing/test_ca.h"
#include "health/tracker.h"
#include "platform/platform.h"
#include "util/eventbus/bus.h"

namespace nyx::controlhttp {
namespace {

using testing::CannedServer;
using testing::ControlServer;
using testing::Eventually;
using testing::LogLines;
using testing::RecordingDialer;
using testing::RefusedPort;

// Used only for the key fetches through HTTPClient, so those dials go straight to the sockets and
// never show up in dials_, whose list each test compares against the dialer's own dials.
DialFunc NativeDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return platform::Native().sockets->DialTCP(ctx, network, address, {});
  };
}

// Only the port number is passed as text, because the Dialer's HTTPPort and HTTPSPort fields hold
// the port alone and dialRaw joins it to Hostname or to a candidate's IP.
std::string Port(const AddrPort& a) { return std::to_string(a.Port()); }

// An environment knob set for one test.
struct ScopedKnob {
  // The value is set at construction and forgotten in the destructor, so a knob such as
  // CV_FORCE_NOISE_443 cannot leak into later tests that read it at each dial.
  ScopedKnob(std::string name, std::string value) : name_(std::move(name)) { envknob::SetForTest(name_, value); }
  ~ScopedKnob() { envknob::ForgetForTest(name_); }
  std::string name_;
};

TEST(DialTest, HostnameRequired) {
  Dialer d;
  // Dial checks Hostname before it reads any other field or knob, so a default Dialer with a
  // default Context fails at once with this exact text.
  Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "required Dialer.Hostname empty");
}

// ---- Against the test coordination server ----

// The channel is alive both ways: the server's first record is its early payload, and our
// HTTP/2 preface with a SETTINGS frame is acknowledged.
void ExpectChannelWorks(ClientConn& c, const Context& ctx) {
  uint8_t head[9];
  // ReadFull's result converts to true on error, so ASSERT_FALSE means the whole buffer arrived.
  // The first five bytes are compared as a fixed marker and the last four give a big-endian
  // length.
  ASSERT_FALSE(testing::ReadFull(c, head, ctx));
  ASSERT_EQ(std::string(reinterpret_cast<char*>(head), 5), "\xff\xff\xff" "CV");
  // Byte 5 is the most significant. For example, bytes 00 00 01 02 give 1*256 + 2 = 258 bytes of
  // early payload.
  const size_t len = (size_t{head[5]} << 24) | (size_t{head[6]} << 16) | (size_t{head[7]} << 8) | head[8];
  // This bounds the length before it sizes the vector, so a garbled header fails here instead of
  // allocating a huge buffer or blocking on bytes that never come.
  ASSERT_LT(len, 4096u);
  std::vector<uint8_t> early(len);
  ASSERT_FALSE(testing::ReadFull(c, early, ctx));
  EXPECT_NE(std::string(early.begin(), early.end()).find("nodeKeyChallenge"), std::string::npos);

  // The nine extra bytes are an HTTP/2 frame header with zero length, type 4 (SETTINGS), no flags
  // and stream 0, so they make an empty SETTINGS frame sent right after the preface.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_TRUE(c.Write(std::span(reinterpret_cast<const uint8_t*>(preface.data()), preface.size()), ctx).ok());
  for (int frames = 0; frames < 10; ++frames) {
    uint8_t fh[9];
    ASSERT_FALSE(testing::ReadFull(c, fh, ctx));
    // An HTTP/2 frame header holds a 3-byte big-endian payload length, then type, flags and a
    // 4-byte stream id. Each frame's payload is read in full so the next read starts on a frame
    // boundary.
    std::vector<uint8_t> payload((size_t{fh[0]} << 16) | (size_t{fh[1]} << 8) | fh[2]);
    ASSERT_FALSE(testing::ReadFull(c, payload, ctx));
    if (fh[3] == 0x4 && (fh[4] & 0x1)) return;  // SETTINGS with ACK
  }
  ADD_FAILURE() << "no SETTINGS acknowledgement from the server";
}


class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Python coordination server runs on Linux";
#endif
    NYX_TEST_REQUIRE(testing::HaveControlServer(), "/usr/bin/python3 with python3-cryptography, -h2, -zstandard");
    dir_ = nyx::testing::UniqueTempDir("controlhttp");
    Result<std::unique_ptr<ControlServer>> s = ControlServer::Start(NYX_SOURCE_ROOT, dir_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    srv_ = std::move(*s);
    // The keys are fetched once per test with a native dial, and every dialer built by the fixture
    // uses keys_.PublicKey as the server's Noise key.
    HTTPClient client(NativeDial(), TLSConfig());
    Result<corvcfg::OverTLSPublicKeyResponse> keys = LoadServerPubKeys(ctx(), client, srv_->URL());
    ASSERT_TRUE(keys.ok()) << keys.error().Text();
    keys_ = *keys;
  }
  void TearDown() override {
    // The server is stopped before its directory is removed, so the directory is not deleted while
    // the server still runs from it.
    srv_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    cc_.cancel();
  }
  const Context& ctx() { return cc_.ctx; }

  // A dialer for the server on plain HTTP only.
  Dialer PlainDialer() {
    Dialer d;
    d.Hostname = "127.0.0.1";
    d.HTTPPort = Port(srv_->Addr());
    // With "none" for the TLS port, dialHost starts no TLS attempt. A failed plain attempt then
    // returns its own error at once, and only one port-80 dial is made per dial.
    d.HTTPSPort = "none";
    d.MachineKey = machine_;
    d.ControlKey = keys_.PublicKey;
    d.Dialer = dials_.Func();
    d.Logf = logs_.Logf();
    return d;
  }


  CancelableContext cc_ = WithTimeout(Context(), 60 * kSecond);
  std::filesystem::path dir_;
  std::unique_ptr<ControlServer> srv_;
  corvcfg::OverTLSPublicKeyResponse keys_;
  key::MachinePrivate machine_ = key::NewMachine();
  RecordingDialer dials_;
  LogLines logs_;
};

TEST_F(ServerTest, KeyFetch) {
  EXPECT_FALSE(keys_.PublicKey.IsZero());
  EXPECT_FALSE(keys_.LegacyPublicKey.IsZero());
  EXPECT_NE(keys_.PublicKey, keys_.LegacyPublicKey);

  HTTPClient client(NativeDial(), TLSConfig());
  // In this mode the server answers with a bare key. LoadServerPubKeys then fills only
  // LegacyPublicKey and leaves PublicKey zero.
  ASSERT_TRUE(srv_->SetModes(R"({"legacy_key_only": true})").ok());
  Result<corvcfg::OverTLSPublicKeyResponse> legacy = LoadServerPubKeys(ctx(), client, srv_->URL());
  ASSERT_TRUE(legacy.ok()) << legacy.error().Text();
  EXPECT_EQ(legacy->LegacyPublicKey, keys_.LegacyPublicKey);
  EXPECT_TRUE(legacy->PublicKey.IsZero());

  Result<corvcfg::OverTLSPublicKeyResponse> missing = LoadServerPubKeys(ctx(), client, srv_->URL() + "/nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "fetch control key: 404 Not Found");
}

TEST_F(ServerTest, PlainHTTPDial) {
  Dialer d = PlainDialer();
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << srv_->Log();
  EXPECT_EQ((*c)->Peer(), keys_.PublicKey);
  // ProtocolVersion is left at 0, so dialURL sends the current capability version, which the test
  // expects to be 131.
  EXPECT_EQ((*c)->ProtocolVersion(), 131);
  ExpectChannelWorks(**c, ctx());
  (void)(*c)->Close();
  // Exactly one address is dialed: with TLS switched off and no dial plan, dialHost makes one
  // plain attempt to Hostname and the server's port.
  EXPECT_EQ(dials_.Dialed(), std::vector<std::string>{"127.0.0.1:" + Port(srv_->Addr())});
}

// With no TLS attempt to wait for, a failed plain-HTTP attempt ends the dial at once with its
// own error (not when the caller's context ends).
TEST_F(ServerTest, UpgradeAnswered200) {
  // Because HTTPSPort is "none", dialHost returns http_err itself rather than the "all connection
  // attempts failed" wrapper, so the bare upgrade error can be matched exactly.
  ASSERT_TRUE(srv_->SetModes(R"({"upgrade_status_200": true})").ok());
  Dialer d = PlainDialer();
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "unexpected HTTP response: 200 OK");
}

TEST_F(ServerTest, WrongServerKeyFailsTheHandshake) {
  Dialer d = PlainDialer();
  // KeyFetch checks that the legacy key differs from PublicKey, so the Noise handshake here runs
  // against a key the server does not hold.
  d.ControlKey = keys_.LegacyPublicKey;
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("server error"), std::string::npos) << c.error().Text();
}

corvcfg::ControlIPCandidate Candidate(std::string_view ip, double delay, double timeout = 30, std::string ace = "") {
  corvcfg::ControlIPCandidate c;
  // An empty ip leaves c.IP invalid. dialPlan then logs "(none)" for it, and dialHost gets an
  // invalid Addr, so it dials the host name.
  if (!ip.empty()) c.IP = MustParseAddr(ip);
  c.ACEHost = std::move(ace);
  // Both values are seconds and pass through SecondsDuration. A delay of 0 gives a zero duration,
  // so that candidate starts dialing without waiting.
  c.DialStartDelaySec = delay;
  c.DialTimeoutSec = timeout;
  return c;
}

std::optional<corvcfg::ControlDialPlan> Plan(std::vector<corvcfg::ControlIPCandidate> c) {
  corvcfg::ControlDialPlan p;
  p.Candidates = std::move(c);
  return p;
}

// A refused candidate at once and a good one after 2 s: the good one wins when its timer fires.
TEST_F(ServerTest, DialPlanCandidates) {
  VirtualClock clock;
  Dialer d = PlainDialer();
  d.clock = &clock;
  d.DialPlan = Plan({Candidate("127.0.0.2", 0), Candidate("127.0.0.1", 2)});
  auto dial = std::async(std::launch::async, [&] { return d.Dial(ctx()); });
  const std::string refused = "127.0.0.2:" + Port(srv_->Addr());
  // Waiting for exactly one pending timer means the 2-second candidate's sleep is registered
  // before the clock moves. Advancing earlier would move time before that sleep began, and it
  // would then wait the full 2 s.
  EXPECT_TRUE(Eventually([&] { return dials_.DialedAddr(refused) && clock.PendingTimers() == 1; }));
  EXPECT_EQ(dials_.Dialed().size(), 1u);
  // When this timer fires, the second candidate dials. Its log line shows 2.00 because waited is
  // measured on the same virtual clock from the dial's start.
  clock.Advance(2 * kSecond);
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c, ctx());
  EXPECT_TRUE(logs_.Has("[v2] controlhttp: waited 0.00 seconds, dialing \"127.0.0.1\" @ 127.0.0.2")) << logs_.All();
  EXPECT_TRUE(logs_.Has("[v2] controlhttp: waited 2.00 seconds, dialing \"127.0.0.1\" @ 127.0.0.1")) << logs_.All();
  EXPECT_TRUE(logs_.Has("[v1] controlhttp: succeeded dialing \"127.0.0.1\" @ 127.0.0.1 from dial plan"));
  EXPECT_FALSE(logs_.Has("falling back"));
  // Each candidate cancels its WithTimeout limit after dialHost returns, and the race is finished
  // before Dial returns, so no timer is left on the virtual clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Every candidate fails (one refused, one through a connection proxy this build lacks): the
// dial falls back to the host name.
TEST_F(ServerTest, DialPlanAllFailFallsBackToDNS) {
  Dialer d = PlainDialer();
  // The ACE candidate fails inside dialURL before anything is dialed. With both candidates failed,
  // errs has two entries and dialPlan falls back to dialHost with no address, whose dial is the
  // last one recorded.
  d.DialPlan = Plan({Candidate("127.0.0.2", 0), Candidate("", 0, 30, "ace.example")});
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c, ctx());
  EXPECT_TRUE(logs_.Has("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=")) << logs_.All();
  EXPECT_TRUE(logs_.Has("feature not included in this build")) << logs_.All();
  EXPECT_TRUE(logs_.Has("connection refused")) << logs_.All();
  EXPECT_TRUE(logs_.Has("dialing \"127.0.0.1\" via ACE ace.example (none)")) << logs_.All();
  EXPECT_EQ(dials_.Dialed().back(), "127.0.0.1:" + Port(srv_->Addr()));
}

TEST_F(ServerTest, DialPlanSwitchedOff) {
  // With the knob false, Dial skips the plan, so the candidate is never dialed and neither the
  // plan's log lines nor its fallback line appear.
  ScopedKnob off("CV_USE_CONTROL_DIAL_PLAN", "false");
  Dialer d = PlainDialer();
  d.DialPlan = Plan({Candidate("127.0.0.2", 0)});
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(dials_.Dialed(), std::vector<std::string>{"127.0.0.1:" + Port(srv_->Addr())});
  EXPECT_FALSE(logs_.Has("controlhttp:")) << logs_.All();
}

// ---- The race, against loopback stand-ins (no server needed) ----

struct RaceTest : ::testing::Test {
  Dialer RaceDialer(const AddrPort& http, const AddrPort& https) {
    Dialer d;
    d.Hostname = "127.0.0.1";
    d.HTTPPort = Port(http);
    d.HTTPSPort = Port(https);
    // The keys are fresh and match no server. These tests look only at which addresses are dialed,
    // when they are dialed, and the error texts.
    d.MachineKey = key::NewMachine();
    d.ControlKey = key::NewMachine().Public();
    d.Dialer = dials_.Func();
    d.Logf = logs_.Logf();
    // The virtual clock drives the 500 ms TLS delay and the plan delays, so a test decides exactly
    // when the TLS attempt may start.
    d.clock = &clock_;
    return d;
  }
  void TearDown() override { limit_.cancel(); }
  // Bounds the dials that must end by themselves, so a fault fails instead of hanging.
  CancelableContext limit_ = WithTimeout(Context(), 60 * kSecond);
  VirtualClock clock_;
  RecordingDialer dials_;
  LogLines logs_;
};

// Plain HTTP accepts and stays silent: TLS starts beside it after 500 ms of the clock, not before.
TEST_F(RaceTest, TLSAfterHalfASecond) {
  CannedServer silent80(""), silent443("");
  Dialer d = RaceDialer(silent80.Addr(), silent443.Addr());
  CancelableContext cc = WithCancel(Context());
  auto dial = std::async(std::launch::async, [&] { return d.Dial(cc.ctx); });
  // The one pending timer is the TLS attempt's 500 ms sleep. It is registered only after dialHost
  // has started both attempts.
  EXPECT_TRUE(Eventually([&] { return silent80.Accepted() == 1 && clock_.PendingTimers() == 1; }));
  clock_.Advance(499 * kMillisecond);
  EXPECT_EQ(dials_.Dialed().size(), 1u);
  // The TLS attempt dials only when the full 500 ms has passed: at 499 ms a single dial is
  // recorded, and one more millisecond releases the sleep.
  clock_.Advance(kMillisecond);
  EXPECT_TRUE(Eventually([&] { return dials_.DialedAddr(silent443.Addr().String()); }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
  // Cancelling the caller's context makes race.Next return at once, and dialHost wraps the
  // context's error in this text.
  EXPECT_EQ(c.error().Text(), "connection attempts aborted by context: context canceled");
}

// Plain HTTP refused: TLS starts at once, without the clock moving; both failing give both
// reasons.
TEST_F(RaceTest, HTTPRefusedStartsTLSAtOnce) {
  const AddrPort refused = RefusedPort();
  CannedServer silent443("");
  Dialer d = RaceDialer(refused, silent443.Addr());
  CancelableContext cc = WithCancel(Context());
  auto dial = std::async(std::launch::async, [&] { return d.Dial(cc.ctx); });
  // No clock advance happens here. The refused plain attempt cancels https_now, which ends the TLS
  // sleep early, so the TLS attempt dials right away.
  EXPECT_TRUE(Eventually([&] { return silent443.Accepted() == 1; }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  Dialer both = RaceDialer(refused, RefusedPort());
  c = both.Dial(limit_.ctx);
  ASSERT_FALSE(c.ok());
  // rfind with position 0 only matches at the start of the text, so this checks that the error
  // begins with the prefix.
  EXPECT_EQ(c.error().Text().rfind("all connection attempts failed (HTTP: ", 0), 0u) << c.error().Text();
  EXPECT_NE(c.error().Text().find(", HTTPS: "), std::string::npos) << c.error().Text();
}

// TLS forced by the knob or by a recent dial: port 80 is never dialed.
TEST_F(RaceTest, ForcedTLS) {
  eventbus::Bus bus;
  health::Tracker ht = health::NewTracker(&bus, &clock_);
  CannedServer plain80("");
  const AddrPort refused443 = RefusedPort();
  {
    Dialer d = RaceDialer(plain80.Addr(), refused443);
    d.HealthTracker = ht;
    // The first dial of a while: plain HTTP is tried (and hangs; the refused TLS port fails).
    const size_t tracker_timers = clock_.PendingTimers();
    CancelableContext cc = WithCancel(Context());
    auto dial = std::async(std::launch::async, [&] { return d.Dial(cc.ctx); });
    EXPECT_TRUE(Eventually([&] { return plain80.Accepted() == 1 && clock_.PendingTimers() == tracker_timers + 1; }));
    cc.cancel();
    ASSERT_FALSE(dial.get().ok());
  }
  // The test expects the tracker still to report a recent noise dial 119 s after the first one,
  // which makes the next dial force TLS.
  clock_.Advance(119 * kSecond);
  {
    Dialer d = RaceDialer(plain80.Addr(), refused443);
    d.HealthTracker = ht;
    Result<std::unique_ptr<ClientConn>> c = d.Dial(limit_.ctx);
    ASSERT_FALSE(c.ok());
    // With TLS forced, http_err is set without dialing. The refused TLS port then fails the only
    // attempt, giving the combined message. Accepted() stays at 1 from the first dial.
    EXPECT_EQ(c.error().Text().rfind("all connection attempts failed (HTTP: TLS forced: no port 80 dialed, HTTPS: ", 0), 0u)
        << c.error().Text();
    EXPECT_EQ(plain80.Accepted(), 1);
    EXPECT_TRUE(logs_.Has("controlhttp: forcing port 443 dial due to recent noise dial"));
  }
  {
    // The knob forces TLS on its own: this dialer has no tracker of the test's making, yet port 80
    // is still not dialed.
    ScopedKnob force("CV_FORCE_NOISE_443", "true");
    Dialer d = RaceDialer(plain80.Addr(), refused443);
    Result<std::unique_ptr<ClientConn>> c = d.Dial(limit_.ctx);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Text().find("TLS forced: no port 80 dialed"), std::string::npos) << c.error().Text();
    EXPECT_EQ(plain80.Accepted(), 1);
  }
  ht.Close();
}

TEST_F(RaceTest, DebugLog) {
  ScopedKnob debug("CV_DEBUG_NOISE_DIAL", "1");
  const AddrPort refused = RefusedPort();
  Dialer d = RaceDialer(refused, refused);
  // With TLS switched off only the plain attempt runs, so each debug line is written once, for the
  // http URL.
  d.HTTPSPort = "none";
  Result<std::unique_ptr<ClientConn>> c = d.Dial(limit_.ctx);
  ASSERT_FALSE(c.ok());
  const std::string url = "http://127.0.0.1:" + Port(refused) + "/cv2021";
  EXPECT_TRUE(logs_.Has("trying noise dial (" + url + ", invalid IP) ...")) << logs_.All();
  // The dial failed, so the connection part of the result prints as "<nil>". The invalid Addr from
  // dialHost prints as "invalid IP".
  EXPECT_TRUE(logs_.Has("noise dial (" + url + ", invalid IP) = (<nil>, ")) << logs_.All();
}

// The caller's context ends while a candidate waits for its turn: the dial says so and leaves
// no timer behind.
TEST_F(RaceTest, DialPlanAborted) {
  Dialer d = RaceDialer(RefusedPort(), RefusedPort());
  d.DialPlan = Plan({Candidate("127.0.0.1", 5)});
  CancelableContext cc = WithCancel(Context());
  auto dial = std::async(std::launch::async, [&] { return d.Dial(cc.ctx); });
  // The pending timer is the candidate's 5-second start delay. Cancelling the context ends that
  // sleep, so the candidate returns the race context's error without dialing.
  EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
  // dialPlan returns ctx.Err() itself, unwrapped, so the text is just the context's own error.
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_TRUE(logs_.Has("controlhttp: context aborted dialing"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(dials_.Dialed().empty());
}

// ---- Over TLS: a plain and a TLS server with the same keys, and a test CA ----

class TLSServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This runs once for the whole suite. Failures are kept in ca_err_ for each test's SetUp to
    // report, and without openssl nothing is made.
    if (!testing::HaveOpenssl()) return;
    ca_dir_ = new std::filesystem::path(nyx::testing::UniqueTempDir("controlhttp_ca"));
    Result<testing::TestCA> ca = testing::TestCA::Make(*ca_dir_);
    if (!ca.ok()) {
      ca_err_ = new Error(ca.error());
      return;
    }
    ca_ = new testing::TestCA(*ca);
    if (Error err = ca_->Issue("server", "DNS:localhost,IP:127.0.0.1")) ca_err_ = new Error(err);
  }
  static void TearDownTestSuite() {
    if (ca_dir_ != nullptr) std::filesystem::remove_all(*ca_dir_);
  }

  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Python coordination server runs on Linux";
#endif
    NYX_TEST_REQUIRE(testing::HaveControlServer() && testing::HaveOpenssl(),
                     "/usr/bin/python3 with python3-cryptography, -h2, -zstandard, and the openssl command");
    ASSERT_EQ(ca_err_, nullptr) << ca_err_->Text();
    // The roots the TLS stream trusts by default; read at each handshake.
    nyx::testing::SetEnv("SSL_CERT_FILE", ca_->CertFile());
    dir_ = nyx::testing::UniqueTempDir("controlhttp");
    Result<std::unique_ptr<ControlServer>> p = ControlServer::Start(NYX_SOURCE_ROOT, dir_ / "plain");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plain_ = std::move(*p);
    testing::ControlServerOptions o;
    o.tls_cert = ca_->Path("server.pem");
    o.tls_key = ca_->Path("server.key");
    // The TLS server starts from the plain server's state, so both hold the same keys, as the
    // ASSERT_EQ below checks. One key_ then suits dials to either server.
    o.state_from = plain_->StateDir();
    Result<std::unique_ptr<ControlServer>> t = ControlServer::Start(NYX_SOURCE_ROOT, dir_ / "tls", o);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    tls_ = std::move(*t);

    HTTPClient client(NativeDial(), TLSConfig());
    Result<corvcfg::OverTLSPublicKeyResponse> over_http = LoadServerPubKeys(ctx(), client, plain_->URL());
    ASSERT_TRUE(over_http.ok()) << over_http.error().Text();
    Result<corvcfg::OverTLSPublicKeyResponse> over_tls = LoadServerPubKeys(ctx(), client, tls_->URL());
    ASSERT_TRUE(over_tls.ok()) << over_tls.error().Text();
    ASSERT_EQ(over_tls->PublicKey, over_http->PublicKey) << "the two servers must share their keys";
    key_ = over_tls->PublicKey;
  }
  void TearDown() override {
    plain_.reset();
    tls_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    // The variable is unset so later suites do not trust the test CA by default.
    nyx::testing::UnsetEnv("SSL_CERT_FILE");
    cc_.cancel();
  }
  const Context& ctx() { return cc_.ctx; }

  Dialer TLSDialer(const AddrPort& http) {
    Dialer d;
    d.Hostname = "127.0.0.1";
    d.HTTPPort = Port(http);
    d.HTTPSPort = Port(tls_->Addr());
    d.MachineKey = key::NewMachine();
    d.ControlKey = key_;
    d.Dialer = dials_.Func();
    d.Logf = logs_.Logf();
    d.clock = &clock_;
    return d;
  }
  std::string TLSAddr() const { return tls_->Addr().String(); }

  static inline std::filesystem::path* ca_dir_ = nullptr;
  static inline testing::TestCA* ca_ = nullptr;
  static inline Error* ca_err_ = nullptr;
  CancelableContext cc_ = WithTimeout(Context(), 60 * kSecond);
  std::filesystem::path dir_;
  std::unique_ptr<ControlServer> plain_, tls_;
  key::MachinePublic key_;
  VirtualClock clock_;
  RecordingDialer dials_;
  LogLines logs_;
};

// Plain HTTP refused: the TLS attempt starts at once (the clock never moves) and wins.
TEST_F(TLSServerTest, HTTPRefusedTLSAtOnce) {
  const AddrPort refused = RefusedPort();
  Dialer d = TLSDialer(refused);
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c, ctx());
  // The refused plain dial comes first, and the TLS dial follows it without the virtual clock
  // moving.
  EXPECT_EQ(dials_.Dialed(), (std::vector<std::string>{refused.String(), TLSAddr()}));
}

// Plain HTTP accepts and stays silent: TLS starts after 500 ms of the clock and wins; the silent
// attempt is cancelled.
TEST_F(TLSServerTest, SilentHTTPTLSAfterHalfASecond) {
  CannedServer silent("");
  Dialer d = TLSDialer(silent.Addr());
  auto dial = std::async(std::launch::async, [&] { return d.Dial(ctx()); });
  EXPECT_TRUE(Eventually([&] { return silent.Accepted() == 1 && clock_.PendingTimers() == 1; }));
  // The TLS server is not dialed yet: its attempt is still asleep for the 500 ms delay.
  EXPECT_FALSE(dials_.DialedAddr(TLSAddr()));
  clock_.Advance(500 * kMillisecond);
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c, ctx());
  EXPECT_EQ(dials_.Dialed(), (std::vector<std::string>{silent.Addr().String(), TLSAddr()}));
  // When TLS wins, Race::Finish cancels the still-running plain attempt. The test expects the
  // silent server to see that connection closed.
  EXPECT_TRUE(Eventually([&] { return silent.ClosedByPeer() == 1; })) << "the losing connection stays open";
}

// The first dial goes over plain HTTP; a second one within 120 s goes straight to TLS.
TEST_F(TLSServerTest, SecondDialWithin120sUsesTLS) {
  eventbus::Bus bus;
  health::Tracker ht = health::NewTracker(&bus, &clock_);
  Dialer d = TLSDialer(plain_->Addr());
  d.HealthTracker = ht;
  Result<std::unique_ptr<ClientConn>> first = d.Dial(ctx());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The clock never moves, so the TLS attempt is still waiting its 500 ms when the plain attempt
  // wins, and only the plain server is dialed.
  EXPECT_EQ(dials_.Dialed(), std::vector<std::string>{plain_->Addr().String()}) << logs_.All();

  clock_.Advance(60 * kSecond);
  // The tracker reports the first dial as recent, so dialHost forces TLS with a zero delay. The
  // second dial reaches the TLS server without any clock advance.
  Result<std::unique_ptr<ClientConn>> second = d.Dial(ctx());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ExpectChannelWorks(**second, ctx());
  EXPECT_EQ(dials_.Dialed(), (std::vector<std::string>{plain_->Addr().String(), TLSAddr()}));
  EXPECT_TRUE(logs_.Has("controlhttp: forcing port 443 dial due to recent noise dial")) << logs_.All();
  ht.Close();
}

// A certificate that is not valid for the name fails the TLS attempt, with the warning unless
// it is switched off.
TEST_F(TLSServerTest, WrongCertificateName) {
  for (const bool omit : {false, true}) {
    SCOPED_TRACE(omit ? "warning omitted" : "warning logged");
    // Each pass gets its own log, so the second pass cannot see the first pass's warning.
    LogLines logs;
    Dialer d = TLSDialer(RefusedPort());
    d.Logf = logs.Logf();
    d.TLS.ServerName = "control.example";
    d.omitCertErrorLogging = omit;
    Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
    ASSERT_FALSE(c.ok());
    // The plain port is refused, so the error is the combined message, and its HTTPS part carries
    // the TLS failure.
    EXPECT_NE(c.error().Text().find("HTTPS: tls: "), std::string::npos) << c.error().Text();
    EXPECT_EQ(logs.Has("warning: TLS cert verificication for \"control.example\" failed: tls: "), !omit)
        << logs.All();
  }
}

}  // namespace
}  // namespace nyx::controlhttp
