// Direct against the Python test coordination server (testing/control), written independently
// from the same protocol description, over real loopback TCP: key fetch, Noise upgrade, HTTP/2.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/envknob.h"
#include "base/json.h"
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "control/controlclient/direct.h"
#include "control/controlhttp/testing/control_server.h"
#include "control/controlclient/testing/log_capture.h"
#include "net/cvdial/dialer.h"
#include "net/netmon/monitor.h"

namespace nyx::controlclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the admin interface tells about a node.
struct AdminNode {
  // Each field is one key that the admin JSON carries for a node. The user is optional, so
  // LoginURLApprovedWhileWaiting can compare it straight against a login name.
  int64_t id = 0;
  std::string hostname;
  std::string machine_key;
  std::string node_key;
  std::optional<std::string> user;
  bool logged_out = false;
};
// NYX_JSON_FIELDS gives JsonDecode the member names it maps. Each name is read as the JSON key of
// the same spelling, so these must match the admin interface's keys.
NYX_JSON_FIELDS(AdminNode, (id), (hostname), (machine_key), (node_key), (user), (logged_out));
struct AdminNodes {
  std::vector<AdminNode> nodes;
};
NYX_JSON_FIELDS(AdminNodes, (nodes));
struct AdminKey {
  std::string key;
};
NYX_JSON_FIELDS(AdminKey, (key));
struct AdminLogin {
  std::string url;
  bool approved = false;
};
NYX_JSON_FIELDS(AdminLogin, (url), (approved));
struct AdminLogins {
  std::vector<AdminLogin> logins;
};
NYX_JSON_FIELDS(AdminLogins, (logins));

using controlhttp::testing::ControlServer;

// On a failed request or a failed decode, a nonfatal failure is recorded and whatever decoded is
// returned. That is an empty vector if the request failed, so callers that ASSERT a size stop
// there. JsonDecode returns an Error that is false on success, hence EXPECT_FALSE.
std::vector<AdminNode> Nodes(ControlServer& server) {
  AdminNodes out;
  Result<std::string> b = server.Admin("GET", "/nodes");
  EXPECT_TRUE(b.ok()) << b.error().Text();
  if (b.ok()) {
    EXPECT_FALSE(JsonDecode(*b, out));
  }
  return out.nodes;
}

// A reusable key can register any number of machines. A single-use key is bound to the first
// machine that spends it, as RegistrationWithAuthKey shows. The result is empty when the request
// or the decode fails.
std::string NewAuthKey(ControlServer& server, bool reusable) {
  AdminKey k;
  Result<std::string> b =
      server.Admin("POST", "/auth-keys", reusable ? R"({"reusable":true})" : R"({"reusable":false})");
  EXPECT_TRUE(b.ok()) << b.error().Text();
  if (b.ok()) {
    EXPECT_FALSE(JsonDecode(*b, k));
  }
  return k.key;
}

// The server keeps a mode until it is set again. This is why
// LogoutEmptiesStateEvenWhenTheServerErrs clears error_text with an empty string after using it.
void SetModes(ControlServer& server, std::string_view json) {
  Result<std::string> b = server.SetModes(json);
  EXPECT_TRUE(b.ok()) << b.error().Text();
}

using testing::LogCapture;

class DirectServer : public ::testing::Test {
 protected:
  // Without the Python packages HaveControlServer is false, and the listed requirements are what
  // the test reports. The dialer gets a static network monitor because NewDirect refuses a Dialer
  // with no NetMon.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Python coordination server runs on Linux";
#else
    NYX_TEST_REQUIRE(controlhttp::testing::HaveControlServer(),
                     "/usr/bin/python3 with python3-cryptography, python3-h2, python3-zstandard");
    // The server works inside its own directory. StopServer later reads dir/server.log from there,
    // and TearDown removes the whole tree.
    dir = nyx::testing::UniqueTempDir("direct_server");
    Result<std::unique_ptr<ControlServer>> s = ControlServer::Start(NYX_SOURCE_ROOT, dir);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
    dialer.SetNetMon(mon.get());
#endif
  }

  // BackendLogID is made from the hostname, so "node1" gives "backend-node1". It must not be
  // empty, or TryLogin fails before registering. The machine key is captured by value, so the
  // lambda does not depend on the caller's variable.
  Options Opts(const key::MachinePrivate& machine, std::string hostname = "node1") {
    Options o;
    o.ServerURL = server->URL();
    o.GetMachinePrivateKey = [machine]() -> Result<key::MachinePrivate> { return machine; };
    o.Dialer = &dialer;
    o.Logf = log.logf();
    corvcfg::Hostinfo hi;
    hi.BackendLogID = "backend-" + hostname;
    hi.Hostname = hostname;
    o.Hostinfo = hi;
    return o;
  }

  // Returns nullptr after recording a failure, so a bad option shows up as a test failure rather
  // than an exception.
  std::unique_ptr<Direct> New(Options o) {
    Result<std::unique_ptr<Direct>> d = NewDirect(std::move(o));
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? std::move(*d) : nullptr;
  }

  // A node registered with a fresh reusable auth key.
  std::unique_ptr<Direct> Registered(const key::MachinePrivate& machine) {
    // A reusable key lets one test register several machines without asking the admin again.
    Options o = Opts(machine);
    o.AuthKey = NewAuthKey(*server, true);
    auto d = New(std::move(o));
    Result<std::string> url = d->TryLogin(Context(), LoginDefault);
    EXPECT_TRUE(url.ok()) << url.error().Text();
    return d;
  }

  // The server is stopped before its directory is removed. The error_code overload keeps a failed
  // removal from throwing. The directory is empty when SetUp skipped.
  void TearDown() override {
    server.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Ends the server (so that every request it served is in its log) and returns the log.
  std::string StopServer() {
    // Resetting the server ends the process first. After this the server is null, so a test that
    // calls StopServer must not use the server again. TearDown's reset is then harmless.
    server.reset();
    std::ifstream in(dir / "server.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
  std::unique_ptr<ControlServer> server;
  LogCapture log;
  // mon is declared before dialer, so the dialer is destroyed first while the monitor it points to
  // is still alive.
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  cvdial::Dialer dialer;
};

TEST_F(DirectServer, RegistrationWithAuthKey) {
  // The knob turns on the dump of the register request and response. It is cleared right after the
  // first TryLogin, so later logins add no dump lines and each count below stays at 1.
  envknob::SetForTest("CV_DEBUG_REGISTER", "true");
  const key::MachinePrivate machine = key::NewMachine();
  Options o = Opts(machine);
  const std::string secret = NewAuthKey(*server, false);
  ASSERT_FALSE(secret.empty());
  o.AuthKey = secret;
  auto d = New(std::move(o));
  Result<std::string> url = d->TryLogin(Context(), LoginDefault);
  envknob::SetForTest("CV_DEBUG_REGISTER", std::nullopt);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  // An empty URL means the node was registered with no interactive step.
  EXPECT_EQ(*url, "");

  std::shared_ptr<const persist::Persist> p = d->GetPersist();
  ASSERT_FALSE(p->PrivateNodeKey.IsZero());
  EXPECT_TRUE(p->OldPrivateNodeKey.IsZero());
  // With an auth key, the test server attaches the node to its own owner login rather than to a
  // user who approved it.
  EXPECT_EQ(p->UserProfile.LoginName, "owner@mesh.test");
  std::vector<AdminNode> nodes = Nodes(*server);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_key, p->PublicNodeKey().String());
  EXPECT_EQ(nodes[0].machine_key, machine.Public().String());
  EXPECT_EQ(nodes[0].hostname, "node1");
  EXPECT_FALSE(nodes[0].logged_out);

  // The request went out with OldNodeKey zero, and the debug dump never showed the key.
  EXPECT_EQ(log.Count("RegisterRequest: {"), 1);
  EXPECT_EQ(log.Count("RegisterResponse: {"), 1);
  // The old key prints as nothing after "onode=" because this first registration has a zero
  // OldNodeKey.
  EXPECT_EQ(log.Count("RegisterReq: onode= node="), 1);  // no old key
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));

  // The same machine presents the spent single-use key again (at a restart): accepted, and the
  // keys are fetched once per Direct.
  ASSERT_TRUE(d->TryLogin(Context(), LoginDefault).ok());
  auto again = New([&] {
    Options o2 = Opts(machine);
    o2.AuthKey = secret;
    return o2;
  }());
  Result<std::string> url2 = again->TryLogin(Context(), LoginDefault);
  ASSERT_TRUE(url2.ok()) << url2.error().Text();
  EXPECT_EQ(*url2, "");
  // The same machine key spends the used single-use key again, and the server still lists one
  // node, not two.
  EXPECT_EQ(Nodes(*server).size(), 1u);
  // Another machine cannot spend it.
  auto other = New([&] {
    Options o3 = Opts(key::NewMachine(), "node2");
    o3.AuthKey = secret;
    return o3;
  }());
  Result<std::string> refused = other->TryLogin(Context(), LoginDefault);
  ASSERT_FALSE(refused.ok());
  // The server's error text comes back verbatim and is marked user-visible, so it can be shown to
  // the person logging in.
  EXPECT_EQ(refused.error().Text(), "auth key already used");
  EXPECT_TRUE(Is(refused.error(), kErrUserVisible));

  d.reset();
  again.reset();
  other.reset();
  // Each of the three Directs fetched the key once, even though d logged in twice.
  EXPECT_EQ(log.Count("control server key from "), 3);  // one per Direct
  const std::string server_log = StopServer();
  size_t fetches = 0;
  // The search restarts one byte past each match, so every occurrence of the status line is
  // counted once.
  for (size_t at = 0; (at = server_log.find("GET /key 200", at)) != std::string::npos; ++at) {
    ++fetches;
  }
  EXPECT_EQ(fetches, 3u) << server_log;
  // The server log must not show the auth key either.
  EXPECT_THAT(server_log, Not(HasSubstr(secret)));
}

TEST_F(DirectServer, LoginURLApprovedWhileWaiting) {
  const key::MachinePrivate machine = key::NewMachine();
  auto d = New(Opts(machine));
  Result<std::string> url = d->TryLogin(Context(), LoginInteractive);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  // With no auth key, an interactive login gets back an approval URL. No node key is persisted
  // until that URL is approved.
  ASSERT_THAT(*url, HasSubstr("/a/"));
  EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.IsZero());

  // This starts as an error, so a waiter thread that never assigns it fails the ASSERT below.
  Result<std::string> waited = Error::New("not run");
  // WaitLoginURL blocks in the waiter thread while the main thread approves the URL through the
  // admin interface; join orders the check after the assignment.
  std::thread waiter([&] { waited = d->WaitLoginURL(Context(), *url); });
  Result<std::string> approved =
      server->Admin("POST", "/logins/approve", Sprintf(R"({"url":%q,"user":"ayse@mesh.test"})", *url));
  EXPECT_TRUE(approved.ok()) << approved.error().Text();
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().Text();
  EXPECT_EQ(*waited, "");

  std::shared_ptr<const persist::Persist> p = d->GetPersist();
  ASSERT_FALSE(p->PrivateNodeKey.IsZero());
  EXPECT_EQ(p->UserProfile.LoginName, "ayse@mesh.test");
  std::vector<AdminNode> nodes = Nodes(*server);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_key, p->PublicNodeKey().String());
  EXPECT_EQ(nodes[0].user, "ayse@mesh.test");
}

TEST_F(DirectServer, ErrorTextIsUserVisibleAndNoKeyChanges) {
  const key::MachinePrivate machine = key::NewMachine();
  auto d = Registered(machine);
  // A copy taken before the failing login. It is compared afterwards to show that neither the node
  // key nor any other persisted field moved.
  const persist::Persist before = d->GetPersist()->Clone();
  SetModes(*server, R"({"error_text":"this network is closed for maintenance"})");
  // An interactive login would normally make a new key. The server's error stops it before the key
  // is kept.
  Result<std::string> r = d->TryLogin(Context(), LoginInteractive);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "this network is closed for maintenance");
  EXPECT_TRUE(Is(r.error(), kErrUserVisible));
  EXPECT_TRUE(d->GetPersist()->Equals(before));
  EXPECT_EQ(Nodes(*server).at(0).node_key, before.PublicNodeKey().String());
}

TEST_F(DirectServer, NodeKeyExpiredRotatesTheKey) {
  const key::MachinePrivate machine = key::NewMachine();
  auto d = Registered(machine);
  const key::NodePublic k0 = d->GetPersist()->PublicNodeKey();
  SetModes(*server, R"({"node_key_expired":true})");
  Result<std::string> r = d->TryLogin(Context(), LoginDefault);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<const persist::Persist> p = d->GetPersist();
  EXPECT_NE(p->PublicNodeKey(), k0);
  // After rotation the old key survives as OldPrivateNodeKey, and the log shows it exactly once as
  // onode=<short form>.
  EXPECT_EQ(p->OldPrivateNodeKey.Public(), k0);
  EXPECT_EQ(log.Count(Sprintf("onode=%s", k0.ShortString())), 1);
  EXPECT_EQ(Nodes(*server).at(0).node_key, p->PublicNodeKey().String());
}

TEST_F(DirectServer, LogoutEmptiesStateEvenWhenTheServerErrs) {
  // Each pass registers a fresh machine, so the two cases do not share a node.
  for (bool server_errs : {false, true}) {
    SCOPED_TRACE(server_errs);
    const key::MachinePrivate machine = key::NewMachine();
    auto d = Registered(machine);
    if (server_errs) SetModes(*server, R"({"error_text":"logout refused"})");
    Error err = d->TryLogout(Context());
    if (server_errs) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "logout refused");
      // The mode is cleared again so the next use of the server is not refused.
      SetModes(*server, R"({"error_text":""})");
    } else {
      EXPECT_FALSE(err) << err.Text();
      bool found = false;
      for (const AdminNode& n : Nodes(*server)) {
        if (n.machine_key == machine.Public().String()) {
          found = true;
          EXPECT_TRUE(n.logged_out);
        }
      }
      EXPECT_TRUE(found);
    }
    // Local state is emptied whether or not the server accepted the logout.
    EXPECT_TRUE(d->GetPersist()->Equals(persist::Persist{}));
  }
}

TEST_F(DirectServer, LegacyOnlyKeyAnswerIsTooOld) {
  SetModes(*server, R"({"legacy_key_only":true})");
  auto d = New(Opts(key::NewMachine()));
  // Both attempts fail alike, so a failed key answer is not cached as a usable one.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = d->TryLogin(Context(), LoginDefault);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "control server is too old; no noise key");
  }
  EXPECT_TRUE(Nodes(*server).empty());
}

TEST_F(DirectServer, MissingBackendLogIDFailsBeforeRegistering) {
  Options o = Opts(key::NewMachine());
  o.Hostinfo->BackendLogID = "";
  o.AuthKey = NewAuthKey(*server, true);
  auto d = New(std::move(o));
  Result<std::string> r = d->TryLogin(Context(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "hostinfo: BackendLogID missing");
  EXPECT_TRUE(Nodes(*server).empty());
  // The failure happens in the client, so the server's log never shows a register request.
  EXPECT_THAT(StopServer(), Not(HasSubstr("/machine/register")));
}

}  // namespace
}  // namespace nyx::controlclient
