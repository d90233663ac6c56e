// Direct's registration logic against an in-process fake of its two outside calls (the key
// fetch and the Noise HTTP client).

#include "control/controlclient/direct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/envknob.h"
#include "base/json.h"
#include "control/controlclient/testing/log_capture.h"
#include "net/cvdial/dialer.h"
#include "net/netmon/monitor.h"
#include "platform/fake/cert_store.h"
#include "platform/sockets.h"

namespace nyx::controlclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serves the string in pieces no larger than the caller's buffer. For example, a 10-byte body read
// with a 4-byte buffer yields 4, 4 and 2 bytes, then kErrEOF on every later read.
class StringBody final : public cv2021::Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf, const Context&) override {
    if (off_ == s_.size()) return Error::Of(platform::kErrEOF);
    const size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t off_ = 0;
};

// Every status other than 200 gets the same reason phrase, so 403 becomes "403 Internal Server
// Error". The SetDNS test expects this text in its error.
cv2021::Response Answer(int code, std::string body) {
  cv2021::Response r;
  r.StatusCode = code;
  r.Status = code == 200 ? "200 OK" : Sprintf("%d Internal Server Error", code);
  r.Body = std::make_unique<StringBody>(std::move(body));
  return r;
}

// JsonEncode returns a Result, and the * takes its encoded string.
cv2021::Response JSONAnswer(const corvcfg::RegisterResponse& rr) {
  return Answer(200, *JsonEncode(rr));
}

// A recorded request to the fake server.
struct Seen {
  cv2021::Request req;
  // This is filled only for register requests. For any other path it stays default-constructed.
  corvcfg::RegisterRequest reg;  // when the path is "/machine/register"
  // The values are kept in header order. After a key rotation they are the old key, then the new
  // one.
  std::vector<std::string> lb;   // the Cv-Lb header values
};

// The fake coordination server: a key answer, and a queue of handlers for the Noise requests.
struct FakeServer {
  Mutex mu;
  int key_fetches NYX_GUARDED_BY(mu) = 0;
  int noise_clients NYX_GUARDED_BY(mu) = 0;
  int closes NYX_GUARDED_BY(mu) = 0;
  // Two freshly made keys, so the noise key is non-zero unless a case replaces it. This field is
  // not guarded: tests set it before any Direct reads it.
  Result<corvcfg::OverTLSPublicKeyResponse> keys = corvcfg::OverTLSPublicKeyResponse{
      key::NewMachine().Public(), key::NewMachine().Public()};
  std::vector<Seen> seen NYX_GUARDED_BY(mu);
  // Answers in order; when empty, an authorised answer.
  std::deque<std::function<Result<cv2021::Response>(const Seen&)>> answers NYX_GUARDED_BY(mu);
  // Set by a test before Close is called; FakeNoise::Close returns it.
  Error close_error;

  void Then(std::function<Result<cv2021::Response>(const Seen&)> f) {
    MutexLock l(mu);
    answers.push_back(std::move(f));
  }
  void ThenRegister(corvcfg::RegisterResponse rr) {
    Then([rr](const Seen&) -> Result<cv2021::Response> { return JSONAnswer(rr); });
  }
  std::vector<Seen> Requests() {
    MutexLock l(mu);
    return seen;
  }
  int KeyFetches() {
    MutexLock l(mu);
    return key_fetches;
  }
  int NoiseClients() {
    MutexLock l(mu);
    return noise_clients;
  }

  // The body is decoded before mu is taken. The chosen handler runs after the lock is released, so
  // a handler may itself call Then or Requests. The request is recorded before it is answered, so
  // failing answers are recorded too.
  Result<cv2021::Response> Handle(cv2021::Request req) {
    Seen s;
    s.req = std::move(req);
    for (const auto& [k, v] : s.req.Headers) {
      if (k == "Cv-Lb") s.lb.push_back(v);
    }
    if (s.req.URL.ends_with("/machine/register")) {
      // A register body that does not decode fails the test but is still recorded and answered.
      if (Error err = JsonDecode(s.req.Body, s.reg)) ADD_FAILURE() << err.Text();
    }
    std::function<Result<cv2021::Response>(const Seen&)> f;
    {
      MutexLock l(mu);
      seen.push_back(s);
      if (!answers.empty()) {
        f = std::move(answers.front());
        answers.pop_front();
      }
    }
    if (f) return f(s);
    // With nothing queued, every request is answered as an authorised registration; tests queue
    // only the answers that differ.
    return JSONAnswer(corvcfg::RegisterResponse{.MachineAuthorized = true});
  }
};

// Forwards every request to the shared FakeServer and counts each Close.
class FakeNoise final : public NoiseRoundTripper {
 public:
  // Holds a raw pointer, so the FakeServer must outlive every Direct. Tests make sure of this by
  // declaring the Direct after the Fixture.
  explicit FakeNoise(FakeServer* s) : s_(s) {}
  Result<cv2021::Response> Do(const Context&, cv2021::Request req) override {
    return s_->Handle(std::move(req));
  }
  Error Close() override {
    MutexLock l(s_->mu);
    ++s_->closes;
    return s_->close_error;
  }
  void CloseIdleConnections() override {}

 private:
  FakeServer* s_;
};

using testing::LogCapture;

// A persisted state that already holds a node key and a network lock key. key_out, when given,
// receives the node key so a test can compare against it.
persist::Persist Registered(key::NodePrivate* key_out = nullptr) {
  persist::Persist p;
  p.PrivateNodeKey = key::NewNode();
  p.NetworkLockKey = key::NewNLPrivate();
  if (key_out) *key_out = p.PrivateNodeKey;
  return p;
}

struct Fixture {
  FakeServer server;
  LogCapture log;
  // Declared before dialer, so it is destroyed after the dialer that points to it.
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  cvdial::Dialer dialer;
  key::MachinePrivate machine = key::NewMachine();

  Fixture() { dialer.SetNetMon(mon.get()); }

  Options Opts() {
    Options o;
    o.ServerURL = "http://control.test:8080/";
    // Captures the Fixture, so the Fixture must outlive each Direct built from these options.
    o.GetMachinePrivateKey = [this]() -> Result<key::MachinePrivate> { return machine; };
    o.Dialer = &dialer;
    o.Logf = log.logf();
    corvcfg::Hostinfo hi;
    hi.BackendLogID = "backend-log-id";
    hi.Hostname = "node1";
    o.Hostinfo = hi;
    return o;
  }

  // Both outside calls check the URL they are given and count their uses. NewNoiseClient also
  // checks that it got the noise key from the key answer. keys-> would fail on an error answer,
  // which is fine because key-fetch failures never reach that call.
  DirectTransport Transport() {
    DirectTransport t;
    t.LoadServerPubKeys = [this](const Context&, std::string_view url)
        -> Result<corvcfg::OverTLSPublicKeyResponse> {
      EXPECT_EQ(url, "http://control.test:8080");
      MutexLock l(server.mu);
      ++server.key_fetches;
      return server.keys;
    };
    t.NewNoiseClient = [this](cv2021::ClientOpts o) -> Result<std::shared_ptr<NoiseRoundTripper>> {
      EXPECT_EQ(o.ServerURL, "http://control.test:8080");
      EXPECT_EQ(o.ServerPubKey, server.keys->PublicKey);
      MutexLock l(server.mu);
      ++server.noise_clients;
      return std::shared_ptr<NoiseRoundTripper>(std::make_shared<FakeNoise>(&server));
    };
    return t;
  }

  std::unique_ptr<Direct> New(Options o) {
    // NewWithTransport swaps the real key fetch and Noise client for the fake ones, while option
    // checking stays as in NewDirect.
    Result<std::unique_ptr<Direct>> d = Direct::NewWithTransport(std::move(o), Transport());
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return std::move(*d);
  }
  std::unique_ptr<Direct> New() { return New(Opts()); }
  // A Direct whose persisted state holds a registered node key (*k0); edit changes the options
  // before.
  std::unique_ptr<Direct> NewRegistered(key::NodePrivate* k0,
                                        const std::function<void(Options&)>& edit = nullptr) {
    Options o = Opts();
    // Persist is set before edit runs, so edit can change the persisted state as well as the other
    // options.
    o.Persist = Registered(k0);
    if (edit) edit(o);
    return New(std::move(o));
  }
};


TEST(Direct, NewDirectChecksItsOptions) {
  Fixture f;
  // A Dialer that never had SetNetMon called, for the "nil NetMon" case.
  auto no_netmon = std::make_unique<cvdial::Dialer>();
  const struct {
    std::function<void(Options&)> edit;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.ServerURL.clear(); }, "controlclient.New: no server URL specified"},
      {[](Options& o) { o.GetMachinePrivateKey = nullptr; },
       "controlclient.New: no GetMachinePrivateKey specified"},
      {[](Options& o) { o.Dialer = nullptr; }, "controlclient.New: no Dialer specified"},
      {[&](Options& o) { o.Dialer = no_netmon.get(); }, "controlclient.New: Dialer has nil NetMon"},
  };
  // Each case breaks exactly one option of a set that is valid otherwise, so the error seen is the
  // one for that option.
  for (const auto& c : cases) {
    Options o = f.Opts();
    c.edit(o);
    Result<std::unique_ptr<Direct>> d = NewDirect(std::move(o));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(Direct, ClientIDsCountUpPerProcess) {
  Fixture f;
  auto a = f.New();
  auto b = f.New();
  // IDs come from a counter shared across the process, so a second Direct gets the next number.
  EXPECT_GE(a->ClientID(), 1);
  EXPECT_EQ(b->ClientID(), a->ClientID() + 1);
}

TEST(Direct, FirstRegistrationWithAuthKeyPersistsTheNewKey) {
  Fixture f;
  Options o = f.Opts();
  o.AuthKey = "nyxkey-auth-secret-0123";
  // The "Corvnet" policy value is carried into RegisterRequest.Corvnet.
  o.PolicyClient = [](std::string_view name) -> std::optional<std::string> {
    if (name == "Corvnet") return "corp.example";
    return std::nullopt;
  };
  auto d = f.New(std::move(o));
  f.server.ThenRegister({.User = {.ID = corvcfg::UserID(7)},
                         .Login = {.LoginName = "ayse@example.com", .DisplayName = "Ayse"},
                         .MachineAuthorized = true});

  Result<std::string> url = d->TryLogin(Context(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(*url, "");

  std::vector<Seen> reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const corvcfg::RegisterRequest r = reqs[0].reg;
  EXPECT_EQ(reqs[0].req.Method, "POST");
  EXPECT_EQ(reqs[0].req.URL, "https://control.test:8080/machine/register");
  EXPECT_TRUE(r.OldNodeKey.IsZero());
  ASSERT_TRUE(r.Auth.has_value());
  EXPECT_EQ(r.Auth->AuthKey, "nyxkey-auth-secret-0123");
  EXPECT_EQ(r.Version, 131);
  EXPECT_EQ(r.Corvnet, "corp.example");
  EXPECT_FALSE(r.Ephemeral);
  EXPECT_TRUE(r.Expiry.IsZero());
  EXPECT_FALSE(r.Timestamp.has_value());  // only with a device signature
  // No lock key was persisted, so registering makes one; its public half goes in NLKey and the
  // private half is persisted.
  EXPECT_FALSE(r.NLKey.IsZero());
  ASSERT_TRUE(r.Hostinfo.has_value());
  EXPECT_EQ(std::string_view(r.Hostinfo->BackendLogID), "backend-log-id");
  // The load-balancing header carries the node key on its own when there is no old key.
  EXPECT_EQ(reqs[0].lb, std::vector<std::string>{r.NodeKey.String()});

  std::shared_ptr<const persist::Persist> p = d->GetPersist();
  EXPECT_EQ(p->PublicNodeKey(), r.NodeKey);
  EXPECT_TRUE(p->OldPrivateNodeKey.IsZero());
  EXPECT_EQ(p->NetworkLockKey.Public(), r.NLKey);
  EXPECT_EQ(p->UserProfile.ID, corvcfg::UserID(7));
  EXPECT_EQ(p->UserProfile.LoginName, "ayse@example.com");
  EXPECT_EQ(p->UserProfile.DisplayName, "Ayse");

  // Again: the keys are not fetched twice and the persisted key is registered unchanged.
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].reg.NodeKey, r.NodeKey);
  EXPECT_EQ(reqs[1].reg.NLKey, r.NLKey);
  // The second login reuses both the fetched key answer and the Noise client.
  EXPECT_EQ(f.server.KeyFetches(), 1);
  EXPECT_EQ(f.server.NoiseClients(), 1);
}

TEST(Direct, DebugRegisterLogsNeverShowTheAuthKey) {
  envknob::SetForTest("CV_DEBUG_REGISTER", "true");
  Fixture f;
  const std::string secret = "nyxkey-auth-do-not-log-5f3a";
  Options o = f.Opts();
  o.AuthKey = secret;
  auto d = f.New(std::move(o));
  // The first answer asks for a login URL; the second, answering WaitLoginURL's follow-up,
  // authorises.
  f.server.ThenRegister({.AuthURL = "https://control.test/a/xyz"});
  f.server.ThenRegister({.MachineAuthorized = true});
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  ASSERT_TRUE(d->WaitLoginURL(Context(), "https://control.test/a/xyz").ok());
  envknob::SetForTest("CV_DEBUG_REGISTER", std::nullopt);

  EXPECT_TRUE(f.log.Has("RegisterRequest: {\n\t\"Version\": 131"));
  EXPECT_TRUE(f.log.Has("RegisterResponse: {"));
  for (const std::string& line : f.log.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
    // The dump omits the Auth field altogether, yet the request sent still carried it, as checked
    // below.
    EXPECT_THAT(line, Not(HasSubstr("\"Auth\"")));
  }
  // The request itself carried it.
  ASSERT_TRUE(f.server.Requests()[0].reg.Auth.has_value());
}

TEST(Direct, LoginURLFlowRegistersTheKeyOnlyOnceAuthorised) {
  Fixture f;
  auto d = f.New();
  f.server.ThenRegister({.AuthURL = "https://control.test/a/abc"});
  // Login flags combine bitwise: interactive and ephemeral together.
  Result<std::string> url = d->TryLogin(Context(), LoginInteractive | LoginEphemeral);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://control.test/a/abc");
  EXPECT_TRUE(f.log.Has("AuthURL is https://control.test/a/abc"));
  // The key used in the request is not persisted until the server authorises it.
  EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.IsZero());  // not yet

  url = d->WaitLoginURL(Context(), "https://control.test/a/abc");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "");
  std::vector<Seen> reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].reg.Ephemeral);
  EXPECT_EQ(reqs[0].reg.Followup, "");
  // The follow-up request repeats the approval URL and the same node key, and that key is the one
  // persisted.
  EXPECT_EQ(reqs[1].reg.Followup, "https://control.test/a/abc");
  EXPECT_EQ(reqs[1].reg.NodeKey, reqs[0].reg.NodeKey);
  EXPECT_EQ(d->GetPersist()->PublicNodeKey(), reqs[0].reg.NodeKey);
}

TEST(Direct, ServerErrorTextIsUserVisibleAndChangesNoKey) {
  Fixture f;
  key::NodePrivate k;
  auto d = f.NewRegistered(&k);
  f.server.ThenRegister({.Error = "node limit reached: ask your admin"});
  Result<std::string> url = d->TryLogin(Context(), LoginInteractive);  // would make a new key
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Text(), "node limit reached: ask your admin");
  EXPECT_TRUE(Is(url.error(), kErrUserVisible));
  EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.Equal(k));
  EXPECT_TRUE(d->GetPersist()->OldPrivateNodeKey.IsZero());
}

TEST(Direct, NodeKeyExpiredRotatesTheKey) {
  Fixture f;
  key::NodePrivate k0;
  auto d = f.NewRegistered(&k0);
  // One expired answer is queued. Direct then sends a second request with a new key and k0 as
  // OldNodeKey, and the default answer authorises it.
  f.server.ThenRegister({.NodeKeyExpired = true});
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  std::vector<Seen> reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].reg.NodeKey, k0.Public());
  EXPECT_TRUE(reqs[0].reg.OldNodeKey.IsZero());
  EXPECT_EQ(reqs[1].reg.OldNodeKey, k0.Public());
  EXPECT_NE(reqs[1].reg.NodeKey, k0.Public());
  // During rotation the header carries the old key, then the new one.
  EXPECT_EQ(reqs[1].lb, (std::vector<std::string>{k0.Public().String(),
                                                   reqs[1].reg.NodeKey.String()}));
  std::shared_ptr<const persist::Persist> p = d->GetPersist();
  EXPECT_EQ(p->PublicNodeKey(), reqs[1].reg.NodeKey);
  EXPECT_TRUE(p->OldPrivateNodeKey.Equal(k0));
  EXPECT_TRUE(f.log.Has("server reports new node key"));

  // A server that calls even the fresh key expired is an error, not a loop.
  f.server.ThenRegister({.NodeKeyExpired = true});
  f.server.ThenRegister({.NodeKeyExpired = true});
  Result<std::string> r = d->TryLogin(Context(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("weird: regen=true but server says NodeKeyExpired: "));
  EXPECT_EQ(f.server.Requests().size(), 4u);
}

TEST(Direct, KeyRegenerationReasons) {
  // An expired key (from the last map) and an interactive login both register a new key whose
  // OldNodeKey is the previous one.
  for (bool interactive : {false, true}) {
    Fixture f;
    key::NodePrivate k0;
    auto d = f.NewRegistered(&k0);
    // Unix time 1000 is long past, so the persisted key counts as expired. A single request then
    // carries both keys.
    if (!interactive) d->SetKeyExpiry(Time::Unix(1000, 0));
    ASSERT_TRUE(d->TryLogin(Context(), interactive ? LoginInteractive : LoginDefault).ok());
    std::vector<Seen> reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].reg.OldNodeKey, k0.Public()) << interactive;
    EXPECT_NE(reqs[0].reg.NodeKey, k0.Public()) << interactive;
    EXPECT_TRUE(f.log.Has(interactive ? "LoginInteractive -> regen=true"
                                      : "Old key expired -> regen=true"));
  }
}

TEST(Direct, NodeKeySignatureAnswerRegistersAgainWithResignedSignature) {
  Fixture f;
  key::NodePrivate k0;
  std::vector<uint8_t> resigned_from;
  auto d = f.NewRegistered(&k0, [&](Options& o) {
    // An old key is already present in the persisted state for this case.
    o.Persist.OldPrivateNodeKey = key::NewNode();
    o.NetworkLock.Resign = [&](const key::NLPrivate&, const corvcfg::MarshaledSignature& old,
                               const key::NodePublic&) -> Result<corvcfg::MarshaledSignature> {
      resigned_from = old;
      return corvcfg::MarshaledSignature{9, 9};
    };
  });
  // The server answers with a signature. Direct passes it to Resign and sends a second request
  // carrying Resign's result, {9, 9}.
  f.server.ThenRegister({.NodeKeySignature = corvcfg::MarshaledSignature{1, 2, 3}});
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  std::vector<Seen> reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(resigned_from, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(reqs[1].reg.NodeKeySignature, (corvcfg::MarshaledSignature{9, 9}));
  EXPECT_NE(reqs[1].reg.NodeKey, k0.Public());
}

TEST(Direct, LogoutSendsPastExpiryAndEmptiesStateEvenOnError) {
  for (bool server_fails : {false, true}) {
    Fixture f;
    key::NodePrivate k0;
    auto d = f.NewRegistered(
        &k0, [](Options& o) { o.Persist.UserProfile.LoginName = "ayse@example.com"; });
    if (server_fails) {
      f.server.Then([](const Seen&) -> Result<cv2021::Response> {
        // The leading spaces and the trailing newline are trimmed from the error text below.
        return Answer(500, "  database on fire\n");
      });
    }
    Error err = d->TryLogout(Context());
    std::vector<Seen> reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].reg.NodeKey, k0.Public());
    // Logout sends the current key with an expiry of Unix time 123. That is 2 minutes 3 seconds
    // past the epoch, so it is encoded as 1970-01-01T00:02:03Z.
    EXPECT_EQ(reqs[0].reg.Expiry, Time::Unix(123, 0));
    EXPECT_THAT(reqs[0].req.Body, HasSubstr("\"Expiry\":\"1970-01-01T00:02:03Z\""));
    if (server_fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "register request: http 500: database on fire");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_TRUE(d->GetPersist()->Equals(persist::Persist{}));
  }
}

TEST(Direct, LogoutWithoutKey) {
  Fixture f;
  auto d = f.New();
  Error err = d->TryLogout(Context());
  ASSERT_TRUE(err);
  // With no node key, logout fails at once and sends nothing.
  EXPECT_EQ(err.Text(), "no nodekey to log out");
  EXPECT_TRUE(f.server.Requests().empty());
}

TEST(Direct, FailuresBeforeTheRegisterRequest) {
  const struct {
    std::string name;
    std::function<void(Fixture&, Options&)> setup;
    std::string want;
  } cases[] = {
      {"legacy key only",
       [](Fixture& f, Options&) {
         // The noise key is left zero, which Direct reads as a server that only offers the legacy
         // key.
         f.server.keys = corvcfg::OverTLSPublicKeyResponse{key::NewMachine().Public(), {}};
       },
       "control server is too old; no noise key"},
      {"key fetch fails",
       [](Fixture& f, Options&) { f.server.keys = Error::New("fetch control key: 404 Not Found"); },
       "fetch control key: 404 Not Found"},
      {"no BackendLogID",
       [](Fixture&, Options& o) { o.Hostinfo->BackendLogID = ""; },
       "hostinfo: BackendLogID missing"},
      {"machine key error",
       [](Fixture&, Options& o) {
         o.GetMachinePrivateKey = []() -> Result<key::MachinePrivate> {
           return Error::New("store locked");
         };
       },
       "getMachinePrivKey: store locked"},
      {"zero machine key",
       [](Fixture&, Options& o) {
         o.GetMachinePrivateKey = []() -> Result<key::MachinePrivate> {
           return key::MachinePrivate();
         };
       },
       "getMachinePrivKey returned zero key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Options o = f.Opts();
    // A registered key is persisted, so an interactive login would make a new key if it got that
    // far.
    o.Persist = Registered();
    c.setup(f, o);
    auto d = f.New(std::move(o));
    const persist::Persist before = d->GetPersist()->Clone();
    // A second attempt gets the same error, so no failure is cached in a way that changes the next
    // try.
    for (int i = 0; i < 2; ++i) {  // every attempt fails the same way
      Result<std::string> r = d->TryLogin(Context(), LoginInteractive);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
    }
    EXPECT_TRUE(f.server.Requests().empty());
    // No request was sent and the persisted state is untouched.
    EXPECT_TRUE(d->GetPersist()->Equals(before));
  }
}

TEST(Direct, BadAnswersFailTheRegistration) {
  // 300 bytes, of which the error keeps 200, as the exact check below shows.
  const std::string long_body = std::string(300, 'x');
  const struct {
    std::string name;
    std::function<Result<cv2021::Response>()> answer;
    std::string want_prefix;
  } cases[] = {
      {"transport error", [] { return Result<cv2021::Response>(Error::New("stream reset")); },
       "register request: stream reset"},
      {"status with long body", [&] { return Result<cv2021::Response>(Answer(403, long_body)); },
       "register request: http 403: " + std::string(200, 'x')},
      {"not JSON", [] { return Result<cv2021::Response>(Answer(200, "<html>")); },
       "register request: "},
      // A body past the 1 MiB bound is cut there and so does not decode.
      {"over 1 MiB",
       [] {
         return Result<cv2021::Response>(Answer(
             200, "{\"AuthURL\":\"" + std::string((1 << 20) + 10, 'a') + "\"}"));
       },
       "register request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    key::NodePrivate k0;
    auto d = f.NewRegistered(&k0);
    f.server.Then([&](const Seen&) { return c.answer(); });
    Result<std::string> r = d->TryLogin(Context(), LoginInteractive);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want_prefix));
    if (c.name == "status with long body") {
      EXPECT_EQ(r.error().Text(), c.want_prefix);
    }
    // Transport and decode failures are not marked user-visible, unlike the server's own error
    // text; k0 is kept in every case.
    EXPECT_FALSE(Is(r.error(), kErrUserVisible));
    EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.Equal(k0));
  }
}

TEST(Direct, DeviceSignatureFailuresSendAnUnsignedRequest) {
  // With the subject policy set: a platform without a store is quiet, a store without a
  // matching identity is logged; either way the request goes out without signature fields.
  for (bool has_store : {false, true}) {
    SCOPED_TRACE(has_store);
    Fixture f;
    Options o = f.Opts();
    o.PolicyClient = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MachineCertificateSubject") return "CN=device-1,O=Example Corp";
      return std::nullopt;
    };
    auto store = std::make_shared<platform::fake::FakeCertStore>();
    // Setting an empty identity list makes the store present but with no match. Without this call
    // the fake acts as a platform with no store.
    if (has_store) store->SetIdentities(std::vector<platform::fake::FakeIdentity>{});
    o.CertStore = store;
    auto d = f.New(std::move(o));
    ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
    const corvcfg::RegisterRequest r = f.server.Requests().at(0).reg;
    EXPECT_EQ(r.SignatureType, corvcfg::SignatureNone);
    EXPECT_FALSE(r.Timestamp.has_value());
    EXPECT_TRUE(r.DeviceCert.empty());
    EXPECT_TRUE(r.Signature.empty());
    // The "find identity" line is logged only when a store exists; in both cases the request
    // carries no signature fields.
    EXPECT_EQ(f.log.Has("RegisterReq sign error: find identity: "), has_store);
  }
}

TEST(Direct, HostinfoNetInfoEndpointsAndHeadReportChanges) {
  Fixture f;
  auto d = f.New();
  corvcfg::Hostinfo hi = f.Opts().Hostinfo.value();
  // Setting the same Hostinfo that was given at construction reports no change.
  EXPECT_FALSE(d->SetHostinfo(hi));  // the initial one
  corvcfg::NetInfo ni;
  ni.PreferredDERP = 3;
  // NetInfo inside a Hostinfo is ignored by SetHostinfo and kept out of HostinfoForRequest until
  // SetNetInfo sets it.
  hi.NetInfo = ni;  // ignored: NetInfo is set on its own
  EXPECT_FALSE(d->SetHostinfo(hi));
  hi.Hostname = "node2";
  EXPECT_TRUE(d->SetHostinfo(hi));
  EXPECT_TRUE(f.log.Has("[v1] HostInfo: {"));
  EXPECT_FALSE(d->HostinfoForRequest().NetInfo.has_value());

  EXPECT_TRUE(d->SetNetInfo(ni));
  EXPECT_FALSE(d->SetNetInfo(ni));
  ni.DERPLatency["1-v4"] = 0.25;  // deep comparison, latencies included
  EXPECT_TRUE(d->SetNetInfo(ni));
  ASSERT_TRUE(d->HostinfoForRequest().NetInfo.has_value());
  EXPECT_EQ(d->HostinfoForRequest().NetInfo->PreferredDERP, 3);
  EXPECT_EQ(std::string_view(d->HostinfoForRequest().Hostname), "node2");

  EXPECT_TRUE(d->SetTKAHead("head1"));
  EXPECT_FALSE(d->SetTKAHead("head1"));
  EXPECT_TRUE(f.log.Has("tkaHead: head1"));

  std::vector<corvcfg::Endpoint> eps{{MustParseAddrPort("192.0.2.1:41641"), corvcfg::EndpointLocal}};
  EXPECT_TRUE(d->newEndpoints(eps));
  EXPECT_FALSE(d->newEndpoints(eps));
  // The endpoint comparison includes the type as well as the address.
  eps[0].Type = corvcfg::EndpointSTUN;  // same address, other type
  EXPECT_TRUE(d->newEndpoints(eps));

  // The registration carries the host information with its NetInfo.
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  const corvcfg::RegisterRequest r = f.server.Requests()[0].reg;
  ASSERT_TRUE(r.Hostinfo && r.Hostinfo->NetInfo);
  EXPECT_EQ(r.Hostinfo->NetInfo->PreferredDERP, 3);
}

TEST(Direct, NoiseClientIsCreatedOnceUnderConcurrentFirstUse) {
  Fixture f;
  auto d = f.New();
  std::vector<std::thread> ts;
  // Eight concurrent first logins, each of which needs the Noise client.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] { EXPECT_TRUE(d->TryLogin(Context(), LoginDefault).ok()); });
  }
  for (auto& t : ts) t.join();
  // Only one client is made, yet all eight requests go through it.
  EXPECT_EQ(f.server.NoiseClients(), 1);
  EXPECT_EQ(f.server.Requests().size(), 8u);
}

TEST(Direct, SetDNS) {
  const struct {
    std::string name;
    std::function<Result<cv2021::Response>()> answer;
    std::string want;  // "" for success
  } cases[] = {
      {"ok", [] { return Result<cv2021::Response>(Answer(200, "{}")); }, ""},
      {"status", [] { return Result<cv2021::Response>(Answer(500, "no dns for you")); },
       "set-dns response: 500 Internal Server Error, no dns for you"},
      {"bad body", [] { return Result<cv2021::Response>(Answer(200, "[1")); },
       "error decoding SetDNSResponse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto d = f.New();
    // Logging in first gives the Direct a node key for the header and the request.
    ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
    f.server.Then([&](const Seen&) { return c.answer(); });
    corvcfg::SetDNSRequest req;
    req.NodeKey = d->GetPersist()->PublicNodeKey();
    req.Name = "_acme-challenge.node1.mesh.test";
    req.Type = "TXT";
    req.Value = "abc";
    Error err = d->SetDNS(Context(), req);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // A non-200 answer's error is "set-dns response: ", then the status line, a comma, and the
      // body.
      EXPECT_THAT(err.Text(), ::testing::StartsWith(c.want));
    }
    const Seen s = f.server.Requests().back();
    EXPECT_EQ(s.req.URL, "https://control.test:8080/machine/set-dns");
    EXPECT_THAT(s.req.Body, HasSubstr("\"Name\":\"_acme-challenge.node1.mesh.test\""));
    EXPECT_EQ(s.lb, std::vector<std::string>{req.NodeKey.String()});
  }
}

TEST(Direct, CloseClosesTheNoiseClientAndBusClient) {
  Fixture f;
  eventbus::Bus bus;
  Options o = f.Opts();
  // A Bus is supplied, so Close has a bus client as well as the Noise client to close.
  o.Bus = &bus;
  auto d = f.New(std::move(o));
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  f.server.close_error = Error::New("close failed");
  Error err = d->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "close failed");
  // A second Close returns no error and does not call the Noise client's Close again, as the count
  // of 1 shows.
  EXPECT_FALSE(d->Close());  // once
  {
    MutexLock l(f.server.mu);
    EXPECT_EQ(f.server.closes, 1);
  }
  // After Close, Noise requests fail. TryLogin reports the same cause behind "getNoiseClient: "
  // rather than making a new client.
  Result<cv2021::Response> r = d->DoNoiseRequest(Context(), cv2021::Request{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "noise client closed");
  Result<std::string> l = d->TryLogin(Context(), LoginDefault);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text(), "getNoiseClient: noise client closed");
}

}  // namespace
}  // namespace nyx::controlclient
