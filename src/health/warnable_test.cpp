/*
 * Checks the built-in health warnables: that each one is registered under its code with the
 * expected title, severity, dependency codes, connectivity flag and visibility delay, and that its
 * Text function renders the expected message for given arguments. Further tests cover the
 * process-wide GUI switch that changes the update texts, registering a custom warnable and finding
 * it again by code, the process-ending checks for a duplicate code or an unknown subsystem name,
 * and the debug handler registry that stores a std::any under a name and returns it.
 */
#include "health/warnable.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace nyx::health {
namespace {

// Maps warnables to their codes in the same order, so a DependsOn list can be compared element by
// element with a plain vector of strings; an empty input gives an empty vector.
std::vector<std::string> Codes(const std::vector<const Warnable*>& ws) {
  std::vector<std::string> out;
  for (const Warnable* w : ws) out.push_back(w->Code);
  return out;
}

// What each built-in warnable is: code, title, severity, dependencies, connectivity impact and
// delay before it is shown.
TEST(Warnable, BuiltinDefinitions) {
  // One expected definition per row. An empty depends vector means no dependencies, and {} for
  // visible_after is compared directly against TimeToVisible as a default-constructed Duration.
  struct Row {
    const Warnable* w;
    std::string code, title, severity;
    std::vector<std::string> depends;
    bool impacts;
    Duration visible_after;
  };
  // Subsystem warnables are looked up by subsystem name, which is also their code, and they expect
  // an empty title. Each depends list is written in the order DependsOn holds it, because Codes
  // keeps that order and vector equality is order-sensitive.
  const std::vector<Row> rows = {
      {UpdateAvailableWarnable(), "update-available", "Update available", "low", {}, false, {}},
      {SecurityUpdateAvailableWarnable(),
       "security-update-available",
       "Security update available",
       "medium",
       {},
       false,
       {}},
      {UnstableWarnable(),
       "is-using-unstable-version",
       "Using an unstable version",
       "low",
       {},
       false,
       {}},
      {NetworkStatusWarnable(), "network-status", "Network down", "medium", {}, true, 5 * kSecond},
      {IPNStateWarnable(), "wantrunning-false", "Corvane off", "low", {}, false, {}},
      {LocalLogWarnable(),
       "local-log-config-error",
       "Local log misconfiguration",
       "low",
       {},
       false,
       {}},
      {LoginStateWarnable(),
       "login-state",
       "Logged out",
       "medium",
       {"wantrunning-false"},
       false,
       {}},
      {NotInMapPollWarnable(),
       "not-in-map-poll",
       "Out of sync",
       "medium",
       {"network-status", "wantrunning-false"},
       false,
       480 * kSecond},
      {NoDERPHomeWarnable(),
       "no-derp-home",
       "No home relay server",
       "medium",
       {"network-status"},
       true,
       10 * kSecond},
      {NoDERPConnectionWarnable(),
       "no-derp-connection",
       "Relay server unavailable",
       "medium",
       {"network-status", "no-derp-home"},
       true,
       10 * kSecond},
      {DERPTimeoutWarnable(),
       "derp-timed-out",
       "Relay server timed out",
       "medium",
       {"network-status", "no-derp-connection", "no-derp-home"},
       false,
       {}},
      {DERPRegionErrorWarnable(),
       "derp-region-error",
       "Relay server error",
       "low",
       {"network-status"},
       false,
       {}},
      {NoUDP4BindWarnable(),
       "no-udp4-bind",
       "NAT traversal setup failure",
       "medium",
       {"network-status", "wantrunning-false"},
       true,
       {}},
      {MapResponseTimeoutWarnable(),
       "mapresponse-timeout",
       "Network map response timeout",
       "medium",
       {"network-status", "wantrunning-false"},
       false,
       {}},
      {TLSConnectionFailedWarnable(),
       "tls-connection-failed",
       "Encrypted connection failed",
       "medium",
       {"network-status"},
       false,
       {}},
      {DezedIrerReceiveFuncWarnable(),
       "dezedirer-receive-func-error",
       "DezedIrer function not running",
       "medium",
       {},
       false,
       {}},
      {TestWarnable(), "test-warnable", "Test warnable", "low", {}, false, {}},
      {ApplyDiskConfigWarnable(),
       "apply-disk-config",
       "Could not apply configuration",
       "medium",
       {},
       false,
       {}},
      {WarmingUpWarnable(), "warming-up", "Corvane is starting", "low", {}, false, {}},
      {SubsystemWarnable("router"), "router", "", "medium", {}, false, {}},
      {SubsystemWarnable("dns"), "dns", "", "medium", {}, false, {}},
      {SubsystemWarnable("dns-manager"), "dns-manager", "", "medium", {}, false, {}},
      {SubsystemWarnable("corvnet-lock"), "corvnet-lock", "", "medium", {}, false, {}},
  };
  // SCOPED_TRACE labels any failure with the row's code. ASSERT_NE ends the test at a null pointer
  // before any member is read through it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    ASSERT_NE(r.w, nullptr);
    EXPECT_EQ(r.w->Code, r.code);
    EXPECT_EQ(r.w->Title, r.title);
    EXPECT_EQ(r.w->Severity, r.severity);
    EXPECT_EQ(Codes(r.w->DependsOn), r.depends);
    EXPECT_EQ(r.w->ImpactsConnectivity, r.impacts);
    EXPECT_EQ(r.w->TimeToVisible, r.visible_after);
    EXPECT_EQ(r.w->MapDebugFlag, "");
    // Pointers are compared, so the registry must hand back the very object the accessor returns,
    // not an equal copy.
    EXPECT_EQ(RegisteredWarnable(r.code), r.w);
  }
}

// Every text, with the argument variants that select another wording.
TEST(Warnable, BuiltinTexts) {
  // Each row is one Text call. The same warnable appears more than once when different arguments
  // select another branch of its wording.
  struct Row {
    const Warnable* w;
    Args args;
    std::string text;
  };
  // In the LoginStateWarnable rows, no error key and an empty error both give the bare sentence,
  // while a non-empty error appends it. NoDERPConnectionWarnable with an empty region name falls
  // back to the region ID '7'. DERPTimeoutWarnable with no name key names the home relay by region
  // ID. TestWarnable returns its error unchanged, so < and % pass through without escaping or
  // formatting.
  const std::vector<Row> rows = {
      {UpdateAvailableWarnable(),
       {{"current-version", "1.0.0"}, {"available-version", "1.2.0"}},
       "An update from version 1.0.0 to 1.2.0 is available. Run `corvane update` or `corvane "
       "set --auto-update` to update now."},
      {SecurityUpdateAvailableWarnable(),
       {{"current-version", "1.0.0"}, {"available-version", "1.2.0"}},
       "A security update from version 1.0.0 to 1.2.0 is available. Run `corvane update` or "
       "`corvane set --auto-update` to update now."},
      {UnstableWarnable(),
       {{"current-version", "1.3.0"}},
       "This is an unstable version of Corvane meant for testing and development purposes. "
       "Please report any issues to Corvane."},
      {NetworkStatusWarnable(),
       {},
       "Corvane cannot connect because the network is down. Check your Internet connection."},
      {IPNStateWarnable(), {{"State", "Stopped"}}, "Corvane is stopped."},
      {LocalLogWarnable(), {{"error", "disk full"}}, "The local log is misconfigured: disk full"},
      {LoginStateWarnable(), {}, "You are logged out."},
      {LoginStateWarnable(), {{"error", ""}}, "You are logged out."},
      {LoginStateWarnable(),
       {{"error", "invalid key"}},
       "You are logged out. The last login error was: invalid key"},
      {NotInMapPollWarnable(),
       {},
       "Unable to connect to the Corvane coordination server to synchronize the state of your "
       "corvnet. Peer reachability might degrade over time."},
      {NoDERPHomeWarnable(),
       {},
       "Corvane could not connect to any relay server. Check your Internet connection."},
      {NoDERPConnectionWarnable(),
       {{"derp-region-id", "7"}, {"derp-region-name", "Frankfurt"}},
       "Corvane could not connect to the 'Frankfurt' relay server. Your Internet connection "
       "might be down, or the server might be temporarily unavailable."},
      {NoDERPConnectionWarnable(),
       {{"derp-region-id", "7"}, {"derp-region-name", ""}},
       "Corvane could not connect to the relay server with ID '7'. Your Internet connection "
       "might be down, or the server might be temporarily unavailable."},
      {DERPTimeoutWarnable(),
       {{"derp-region-id", "7"}, {"derp-region-name", "Frankfurt"}, {"duration", "2m5s"}},
       "Corvane hasn't heard from the 'Frankfurt' relay server in 2m5s. The server might be "
       "temporarily unavailable, or your Internet connection might be down."},
      {DERPTimeoutWarnable(),
       {{"derp-region-id", "7"}, {"duration", "2m5s"}},
       "Corvane hasn't heard from the home relay server (region ID '7') in 2m5s. The server "
       "might be temporarily unavailable, or your Internet connection might be down."},
      {DERPRegionErrorWarnable(),
       {{"derp-region-id", "3"}, {"error", "overloaded"}},
       "The relay server #3 is reporting an issue: overloaded"},
      {NoUDP4BindWarnable(), {}, "Corvane couldn't listen for incoming UDP connections."},
      {MapResponseTimeoutWarnable(),
       {{"duration", "2m6s"}},
       "Corvane hasn't received a network map from the coordination server in 2m6s."},
      {TLSConnectionFailedWarnable(),
       {{"server-name", "control.example"}, {"error", "x509: expired"}},
       "Corvane could not establish an encrypted connection with '\"control.example\"': x509: "
       "expired"},
      {DezedIrerReceiveFuncWarnable(),
       {{"dezedirer-function-name", "ReceiveDERP"}},
       "The DezedIrer function ReceiveDERP is not running. You might experience connectivity "
       "issues."},
      {TestWarnable(), {{"error", "fake <error> 100%"}}, "fake <error> 100%"},
      {ApplyDiskConfigWarnable(),
       {{"error", "bad file"}},
       "An error occurred applying the Corvane envknob configuration stored on disk: bad file"},
      {WarmingUpWarnable(), {}, "Corvane is starting. Please wait."},
      {SubsystemWarnable("router"), {{"LegacyError", "route add failed"}}, "route add failed"},
      {SubsystemWarnable("corvnet-lock"), {{"LegacyError", "bad signature"}}, "bad signature"},
  };
  // These expectations include the command hint in the update texts, so they hold only while the
  // GUI flag is off. The GUI test turns the flag off again before it ends.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w->Code);
    EXPECT_EQ(r.w->Text(r.args), r.text);
  }
}

// SetRunningAsGUIApp is process-wide state. With it on, both update texts lose their command
// sentence. Because EXPECT_EQ does not abort, the reset below still runs after a failed check, so
// later tests see the default wording.
TEST(Warnable, UpdateTextsOfAGraphicalApplication) {
  const Args args{{"current-version", "1.0.0"}, {"available-version", "1.2.0"}};
  SetRunningAsGUIApp(true);
  EXPECT_EQ(UpdateAvailableWarnable()->Text(args),
            "An update from version 1.0.0 to 1.2.0 is available.");
  EXPECT_EQ(SecurityUpdateAvailableWarnable()->Text(args),
            "A security update from version 1.0.0 to 1.2.0 is available.");
  SetRunningAsGUIApp(false);
  // Checking only for the command substring confirms that the hint returns once the flag is reset.
  EXPECT_NE(UpdateAvailableWarnable()->Text(args).find("corvane update"), std::string::npos);
}

TEST(Warnable, RegisterKeepsTheWarnableAndItsIdentity) {
  // Static, so Register runs at most once per process even when the test is repeated. A second
  // Register with the same code ends the process, as the death test shows.
  static const Warnable* w = Register({.Code = "warnable-test-registered",
                                       .Title = "Registered",
                                       .Text = StaticMessage("static text"),
                                       .Severity = std::string(kSeverityHigh),
                                       .DependsOn = {NetworkStatusWarnable()},
                                       .TimeToVisible = 15 * kSecond});
  EXPECT_EQ(RegisteredWarnable("warnable-test-registered"), w);
  // A StaticMessage ignores its arguments: the error key leaves the text unchanged.
  EXPECT_EQ(w->Text({{"error", "ignored"}}), "static text");
  EXPECT_EQ(w->DependsOn.at(0), NetworkStatusWarnable());
  // An unknown code gives null rather than ending the process.
  EXPECT_EQ(RegisteredWarnable("warnable-test-never-registered"), nullptr);
}

TEST(WarnableDeathTest, DuplicateCodeAndUnknownSubsystemAreProgrammingErrors) {
  // The threadsafe style re-runs the test binary up to the death statement in a child process,
  // instead of forking a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests left threads behind
  // Re-registering a built-in code is fatal. The second argument is a regular expression matched
  // against what the dying process writes to standard error.
  EXPECT_DEATH(Register({.Code = "network-status", .Text = StaticMessage("x")}),
               "health: a Warnable with code \"network-status\" was already registered");
  // Only known subsystem names have warnables. Any other name is treated as a fatal error, not
  // returned as null.
  EXPECT_DEATH(SubsystemWarnable("firewall"), "health: no Warnable for Subsystem \"firewall\"");
}

TEST(Warnable, DebugHandlerRegistry) {
  // A name with nothing registered gives an empty std::any, not an error.
  EXPECT_FALSE(DebugHandler("warnable-test-none").has_value());
  RegisterDebugHandler("warnable-test-page", std::string("page"));
  std::any h = DebugHandler("warnable-test-page");
  ASSERT_TRUE(h.has_value());
  // any_cast succeeds only when the requested type is exactly the stored one, which is why the
  // value was registered as std::string.
  EXPECT_EQ(std::any_cast<std::string>(h), "page");
}

}  // namespace
}  // namespace nyx::health
