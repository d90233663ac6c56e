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
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "control/controlhttp/testing/control_server.h"
#include "control/controlhttp/testing/loopback.h"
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

DialFunc NativeDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return platform::Native().sockets->DialTCP(ctx, network, address, {});
  };
}

std::string Port(const AddrPort& a) { return std::to_string(a.Port()); }

// An environment knob set for one test.
struct ScopedKnob {
  ScopedKnob(std::string name, std::string value) : name_(std::move(name)) { envknob::SetForTest(name_, value); }
  ~ScopedKnob() { envknob::ForgetForTest(name_); }
  std::string name_;
};

TEST(NoiseDialTimeoutTest, Table) {
  using corvcfg::ControlIPCandidate;
  const auto plan = [](std::vector<ControlIPCandidate> c) {
    return std::optional<corvcfg::ControlDialPlan>(corvcfg::ControlDialPlan{std::move(c)});
  };
  const auto cand = [](double delay, double timeout) {
    ControlIPCandidate c;
    c.DialStartDelaySec = delay;
    c.DialTimeoutSec = timeout;
    return c;
  };
  struct Case {
    std::string name;
    std::optional<corvcfg::ControlDialPlan> plan;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"no plan", std::nullopt, 10 * kSecond},
      {"no candidates", corvcfg::ControlDialPlan{}, 10 * kSecond},
      {"2s + 10s", plan({cand(2, 10)}), 17 * kSecond},
      {"largest wins", plan({cand(1, 1), cand(3, 4.5), cand(0, 2)}), 12500 * kMillisecond},
      {"below the floor", plan({cand(0, 1)}), 10 * kSecond},
      {"50s + 30s is capped", plan({cand(50, 30)}), 60 * kSecond},
      {"hostile sizes", plan({cand(1e300, 1e300)}), 60 * kSecond},
      {"negative", plan({cand(-100, -100)}), 10 * kSecond},
  };
  for (const Case& c : cases) EXPECT_EQ(NoiseDialTimeout(c.plan), c.want) << c.name;
}

TEST(DialTest, HostnameRequired) {
  Dialer d;
  Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "required Dialer.Hostname empty");
}

// ---- Against the test coordination server ----

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NYX_TEST_REQUIRE(testing::HaveControlServer(), "/usr/bin/python3 with python3-cryptography, -h2, -zstandard");
    dir_ = nyx::testing::UniqueTempDir("controlhttp");
    Result<std::unique_ptr<ControlServer>> s = ControlServer::Start(NYX_SOURCE_ROOT, dir_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    srv_ = std::move(*s);
    HTTPClient client(NativeDial(), TLSConfig());
    Result<corvcfg::OverTLSPublicKeyResponse> keys = LoadServerPubKeys(ctx(), client, srv_->URL());
    ASSERT_TRUE(keys.ok()) << keys.error().Text();
    keys_ = *keys;
  }
  void TearDown() override {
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
    d.HTTPSPort = "none";
    d.MachineKey = machine_;
    d.ControlKey = keys_.PublicKey;
    d.Dialer = dials_.Func();
    d.Logf = logs_.Logf();
    return d;
  }

  // The channel is alive both ways: the server's first record is its early payload, and our
  // HTTP/2 preface with a SETTINGS frame is acknowledged.
  void ExpectChannelWorks(ClientConn& c) {
    uint8_t head[9];
    ASSERT_FALSE(testing::ReadFull(c, head, ctx()));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(head), 5), "\xff\xff\xff" "CV");
    const size_t len = (size_t{head[5]} << 24) | (size_t{head[6]} << 16) | (size_t{head[7]} << 8) | head[8];
    ASSERT_LT(len, 4096u);
    std::vector<uint8_t> early(len);
    ASSERT_FALSE(testing::ReadFull(c, early, ctx()));
    EXPECT_NE(std::string(early.begin(), early.end()).find("nodeKeyChallenge"), std::string::npos);

    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    ASSERT_TRUE(c.Write(std::span(reinterpret_cast<const uint8_t*>(preface.data()), preface.size()), ctx()).ok());
    for (int frames = 0; frames < 10; ++frames) {
      uint8_t fh[9];
      ASSERT_FALSE(testing::ReadFull(c, fh, ctx()));
      std::vector<uint8_t> payload((size_t{fh[0]} << 16) | (size_t{fh[1]} << 8) | fh[2]);
      ASSERT_FALSE(testing::ReadFull(c, payload, ctx()));
      if (fh[3] == 0x4 && (fh[4] & 0x1)) return;  // SETTINGS with ACK
    }
    ADD_FAILURE() << "no SETTINGS acknowledgement from the server";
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
  EXPECT_EQ((*c)->ProtocolVersion(), 131);
  ExpectChannelWorks(**c);
  (void)(*c)->Close();
  EXPECT_EQ(dials_.Dialed(), std::vector<std::string>{"127.0.0.1:" + Port(srv_->Addr())});
}

// With no TLS attempt to wait for, a failed plain-HTTP attempt ends the dial at once with its
// own error (not when the caller's context ends).
TEST_F(ServerTest, UpgradeAnswered200) {
  ASSERT_TRUE(srv_->SetModes(R"({"upgrade_status_200": true})").ok());
  Dialer d = PlainDialer();
  Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "unexpected HTTP response: 200 OK");
}

TEST_F(ServerTest, WrongServerKeyFailsTheHandshake) {
  Dialer d = PlainDialer();
  d.ControlKey = keys_.LegacyPublicKey;
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("server error"), std::string::npos) << c.error().Text();
}

corvcfg::ControlIPCandidate Candidate(std::string_view ip, double delay, double timeout = 30, std::string ace = "") {
  corvcfg::ControlIPCandidate c;
  if (!ip.empty()) c.IP = MustParseAddr(ip);
  c.ACEHost = std::move(ace);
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
  EXPECT_TRUE(Eventually([&] { return dials_.DialedAddr(refused) && clock.PendingTimers() == 1; }));
  EXPECT_EQ(dials_.Dialed().size(), 1u);
  clock.Advance(2 * kSecond);
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c);
  EXPECT_TRUE(logs_.Has("[v2] controlhttp: waited 0.00 seconds, dialing \"127.0.0.1\" @ 127.0.0.2")) << logs_.All();
  EXPECT_TRUE(logs_.Has("[v2] controlhttp: waited 2.00 seconds, dialing \"127.0.0.1\" @ 127.0.0.1")) << logs_.All();
  EXPECT_TRUE(logs_.Has("[v1] controlhttp: succeeded dialing \"127.0.0.1\" @ 127.0.0.1 from dial plan"));
  EXPECT_FALSE(logs_.Has("falling back"));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Every candidate fails (one refused, one through a connection proxy this build lacks): the
// dial falls back to the host name.
TEST_F(ServerTest, DialPlanAllFailFallsBackToDNS) {
  Dialer d = PlainDialer();
  d.DialPlan = Plan({Candidate("127.0.0.2", 0), Candidate("", 0, 30, "ace.example")});
  Result<std::unique_ptr<ClientConn>> c = d.Dial(ctx());
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << logs_.All();
  ExpectChannelWorks(**c);
  EXPECT_TRUE(logs_.Has("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=")) << logs_.All();
  EXPECT_TRUE(logs_.Has("feature not included in this build")) << logs_.All();
  EXPECT_TRUE(logs_.Has("connection refused")) << logs_.All();
  EXPECT_TRUE(logs_.Has("dialing \"127.0.0.1\" via ACE ace.example (none)")) << logs_.All();
  EXPECT_EQ(dials_.Dialed().back(), "127.0.0.1:" + Port(srv_->Addr()));
}

TEST_F(ServerTest, DialPlanSwitchedOff) {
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
    d.MachineKey = key::NewMachine();
    d.ControlKey = key::NewMachine().Public();
    d.Dialer = dials_.Func();
    d.Logf = logs_.Logf();
    d.clock = &clock_;
    return d;
  }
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
  EXPECT_TRUE(Eventually([&] { return silent80.Accepted() == 1 && clock_.PendingTimers() == 1; }));
  clock_.Advance(499 * kMillisecond);
  EXPECT_EQ(dials_.Dialed().size(), 1u);
  clock_.Advance(kMillisecond);
  EXPECT_TRUE(Eventually([&] { return dials_.DialedAddr(silent443.Addr().String()); }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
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
  EXPECT_TRUE(Eventually([&] { return silent443.Accepted() == 1; }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  Dialer both = RaceDialer(refused, RefusedPort());
  c = both.Dial(Context());
  ASSERT_FALSE(c.ok());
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
  clock_.Advance(119 * kSecond);
  {
    Dialer d = RaceDialer(plain80.Addr(), refused443);
    d.HealthTracker = ht;
    Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text().rfind("all connection attempts failed (HTTP: TLS forced: no port 80 dialed, HTTPS: ", 0), 0u)
        << c.error().Text();
    EXPECT_EQ(plain80.Accepted(), 1);
    EXPECT_TRUE(logs_.Has("controlhttp: forcing port 443 dial due to recent noise dial"));
  }
  {
    ScopedKnob force("CV_FORCE_NOISE_443", "true");
    Dialer d = RaceDialer(plain80.Addr(), refused443);
    Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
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
  d.HTTPSPort = "none";
  Result<std::unique_ptr<ClientConn>> c = d.Dial(Context());
  ASSERT_FALSE(c.ok());
  const std::string url = "http://127.0.0.1:" + Port(refused) + "/cv2021";
  EXPECT_TRUE(logs_.Has("trying noise dial (" + url + ", invalid IP) ...")) << logs_.All();
  EXPECT_TRUE(logs_.Has("noise dial (" + url + ", invalid IP) = (<nil>, ")) << logs_.All();
}

// The caller's context ends while a candidate waits for its turn: the dial says so and leaves
// no timer behind.
TEST_F(RaceTest, DialPlanAborted) {
  Dialer d = RaceDialer(RefusedPort(), RefusedPort());
  d.DialPlan = Plan({Candidate("127.0.0.1", 5)});
  CancelableContext cc = WithCancel(Context());
  auto dial = std::async(std::launch::async, [&] { return d.Dial(cc.ctx); });
  EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  cc.cancel();
  Result<std::unique_ptr<ClientConn>> c = dial.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_TRUE(logs_.Has("controlhttp: context aborted dialing"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(dials_.Dialed().empty());
}

}  // namespace
}  // namespace nyx::controlhttp
