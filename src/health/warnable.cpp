/*
 * Keeps a process-wide registry of warning kinds, each with a code, a title, a text builder, a
 * severity and optional dependencies on other kinds. Every built-in kind is registered together
 * the first time any public entry point calls TheBuiltins, so built-in codes are always claimed
 * before any caller's code. RegisterInternal is the single place that checks and stores an entry,
 * under the registry mutex. The legacy subsystem kinds are also indexed by subsystem name. A
 * separate, unrelated map holds named debug handlers under its own mutex.
 */
#include "health/warnable.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/mutex.h"

namespace nyx::health {
namespace {

// Atomic so the text builders can read it without any lock. It is read each time a text is built,
// not at registration, so a later SetRunningAsGUIApp call still changes the update texts.
std::atomic<bool> g_gui_app{false};

// The registry of warnables. Entries are never removed, so the pointers handed out stay valid.
struct Registry {
  Mutex mu;
  // Owns every registered warnable. The transparent comparator std::less<> lets lookups take a
  // std::string_view without building a std::string.
  std::map<std::string, std::unique_ptr<const Warnable>, std::less<>> by_code NYX_GUARDED_BY(mu);
  // Does not own its pointers. Each one points at an entry that by_code owns, and only the legacy
  // subsystem names are indexed here.
  std::map<std::string, const Warnable*, std::less<>> by_subsystem NYX_GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // A function-local static is initialised once, even when the first calls race on several
  // threads.
  static Registry* r = new Registry();  // never destroyed: warnables live as long as the process
  return *r;
}

// Both Register and the Builtins constructor store their entries here. Builtins must call this
// directly: Register calls TheBuiltins, which would re-enter the initialisation of the static
// still under way.
const Warnable* RegisterInternal(Warnable w) {
  // A missing text function is rejected before the lock is taken. Every caller of Text can
  // therefore call it without checking first.
  if (!w.Text) Fatal(Sprintf("health: the Warnable %q has no text function", w.Code));
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  // A duplicate code ends the process rather than replacing the entry. Pointers already handed out
  // for that code therefore keep naming the same warnable.
  if (r.by_code.contains(w.Code)) {
    Fatal(Sprintf("health: a Warnable with code %q was already registered", w.Code));
  }
  auto owned = std::make_unique<const Warnable>(std::move(w));
  // The address is taken before the unique_ptr moves into the map. Moving a unique_ptr leaves the
  // pointee where it is, so p stays valid for the life of the process.
  const Warnable* p = owned.get();
  // The map key is copied from p->Code after the move, because w.Code has already been moved from.
  r.by_code.emplace(p->Code, std::move(owned));
  return p;
}

// A missing key gives an empty string, so the text still renders with an empty slot. For example,
// update-available with no available-version arg yields "...from version 1.0.0 to  is available."
// The key is copied into a std::string because Args uses the default comparator, which has no
// string_view lookup.
std::string Get(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? std::string() : it->second;
}

// Turns a string_view severity constant into the std::string that the Severity field holds.
Severity Sev(std::string_view s) { return Severity(s); }

// Every built-in warnable, registered together on first use.
struct Builtins {
  const Warnable* update_available;
  const Warnable* security_update_available;
  const Warnable* unstable;
  const Warnable* network_status;
  const Warnable* ipn_state;
  const Warnable* local_log;
  const Warnable* login_state;
  const Warnable* not_in_map_poll;
  const Warnable* no_derp_home;
  const Warnable* no_derp_connection;
  const Warnable* derp_timeout;
  const Warnable* derp_region_error;
  const Warnable* no_udp4_bind;
  const Warnable* map_response_timeout;
  const Warnable* tls_connection_failed;
  const Warnable* receive_func;
  const Warnable* test;
  const Warnable* apply_disk_config;
  const Warnable* warming_up;

  // The order of the steps matters: each DependsOn list reads members assigned earlier in this
  // body. Moving login_state above ipn_state, for instance, would store a member that has not been
  // assigned yet.
  Builtins() {
    update_available = RegisterInternal({
        .Code = "update-available",
        .Title = "Update available",
        .Text =
            [](const Args& a) {
              // Only the console form of the text adds the command hint.
              const char* f = g_gui_app.load()
                                  ? "An update from version %s to %s is available."
                                  : "An update from version %s to %s is available. Run `corvane "
                                    "update` or `corvane set --auto-update` to update now.";
              return Sprintf(f, Get(a, kArgCurrentVersion), Get(a, kArgAvailableVersion));
            },
        .Severity = Sev(kSeverityLow),
    });
    security_update_available = RegisterInternal({
        .Code = "security-update-available",
        .Title = "Security update available",
        .Text =
            [](const Args& a) {
              const char* f =
                  g_gui_app.load()
                      ? "A security update from version %s to %s is available."
                      : "A security update from version %s to %s is available. Run `corvane "
                        "update` or `corvane set --auto-update` to update now.";
              return Sprintf(f, Get(a, kArgCurrentVersion), Get(a, kArgAvailableVersion));
            },
        .Severity = Sev(kSeverityMedium),
    });
    unstable = RegisterInternal({
        .Code = "is-using-unstable-version",
        .Title = "Using an unstable version",
        .Text = StaticMessage("This is an unstable version of Corvane meant for testing and "
                              "development purposes. Please report any issues to Corvane."),
        .Severity = Sev(kSeverityLow),
    });
    network_status = RegisterInternal({
        .Code = "network-status",
        .Title = "Network down",
        .Text = StaticMessage("Corvane cannot connect because the network is down. Check your "
                              "Internet connection."),
        .Severity = Sev(kSeverityMedium),
        .ImpactsConnectivity = true,
        .TimeToVisible = 5 * kSecond,
    });
    ipn_state = RegisterInternal({
        .Code = "wantrunning-false",
        .Title = "Corvane off",
        .Text = StaticMessage("Corvane is stopped."),
        .Severity = Sev(kSeverityLow),
    });
    local_log = RegisterInternal({
        .Code = "local-log-config-error",
        .Title = "Local log misconfiguration",
        .Text =
            [](const Args& a) {
              return Sprintf("The local log is misconfigured: %v", Get(a, kArgError));
            },
        .Severity = Sev(kSeverityLow),
    });
    // The DependsOn list names ipn_state, so this warnable is redundant while that one is showing.
    login_state = RegisterInternal({
        .Code = "login-state",
        .Title = "Logged out",
        .Text =
            [](const Args& a) {
              std::string err = Get(a, kArgError);
              // With no error argument the text is a single sentence, without an empty "last login
              // error" clause.
              if (err.empty()) return std::string("You are logged out.");
              return Sprintf("You are logged out. The last login error was: %v", err);
            },
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {ipn_state},
    });
    // The warnable must last 480 seconds before it is shown, much longer than the 5-second
    // network_status delay it depends on.
    not_in_map_poll = RegisterInternal({
        .Code = "not-in-map-poll",
        .Title = "Out of sync",
        .Text = StaticMessage("Unable to connect to the Corvane coordination server to "
                              "synchronize the state of your corvnet. Peer reachability might "
                              "degrade over time."),
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status, ipn_state},
        .TimeToVisible = 480 * kSecond,
    });
    no_derp_home = RegisterInternal({
        .Code = "no-derp-home",
        .Title = "No home relay server",
        .Text = StaticMessage("Corvane could not connect to any relay server. Check your "
                              "Internet connection."),
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status},
        .ImpactsConnectivity = true,
        .TimeToVisible = 10 * kSecond,
    });
    no_derp_connection = RegisterInternal({
        .Code = "no-derp-connection",
        .Title = "Relay server unavailable",
        .Text =
            [](const Args& a) {
              // The region name is preferred. Only when it is empty or absent does the text fall
              // back to the region ID.
              std::string name = Get(a, kArgDERPRegionName);
              if (!name.empty()) {
                return Sprintf(
                    "Corvane could not connect to the '%s' relay server. Your "
                    "Internet connection might be down, or the server might be "
                    "temporarily unavailable.",
                    name);
              }
              return Sprintf(
                  "Corvane could not connect to the relay server with ID '%s'. Your "
                  "Internet connection might be down, or the server might be "
                  "temporarily unavailable.",
                  Get(a, kArgDERPRegionID));
            },
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status, no_derp_home},
        .ImpactsConnectivity = true,
        .TimeToVisible = 10 * kSecond,
    });
    // The warnable depends on three others, so a timeout is not shown while the network, the home
    // relay or the relay connection warning already is.
    derp_timeout = RegisterInternal({
        .Code = "derp-timed-out",
        .Title = "Relay server timed out",
        .Text =
            [](const Args& a) {
              // Same name-then-ID fallback as no_derp_connection, with the duration argument added
              // in both branches.
              std::string name = Get(a, kArgDERPRegionName);
              if (!name.empty()) {
                return Sprintf(
                    "Corvane hasn't heard from the '%s' relay server in %v. The "
                    "server might be temporarily unavailable, or your Internet "
                    "connection might be down.",
                    name, Get(a, kArgDuration));
              }
              return Sprintf(
                  "Corvane hasn't heard from the home relay server (region ID "
                  "'%v') in %v. The server might be temporarily unavailable, or "
                  "your Internet connection might be down.",
                  Get(a, kArgDERPRegionID), Get(a, kArgDuration));
            },
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status, no_derp_connection, no_derp_home},
    });
    derp_region_error = RegisterInternal({
        .Code = "derp-region-error",
        .Title = "Relay server error",
        .Text =
            [](const Args& a) {
              return Sprintf("The relay server #%v is reporting an issue: %v",
                             Get(a, kArgDERPRegionID), Get(a, kArgError));
            },
        .Severity = Sev(kSeverityLow),
        .DependsOn = {network_status},
    });
    no_udp4_bind = RegisterInternal({
        .Code = "no-udp4-bind",
        .Title = "NAT traversal setup failure",
        .Text = StaticMessage("Corvane couldn't listen for incoming UDP connections."),
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status, ipn_state},
        .ImpactsConnectivity = true,
    });
    map_response_timeout = RegisterInternal({
        .Code = "mapresponse-timeout",
        .Title = "Network map response timeout",
        .Text =
            [](const Args& a) {
              return Sprintf(
                  "Corvane hasn't received a network map from the coordination "
                  "server in %s.",
                  Get(a, kArgDuration));
            },
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status, ipn_state},
    });
    tls_connection_failed = RegisterInternal({
        .Code = "tls-connection-failed",
        .Title = "Encrypted connection failed",
        .Text =
            [](const Args& a) {
              return Sprintf("Corvane could not establish an encrypted connection with '%q': %v",
                             Get(a, kArgServerName), Get(a, kArgError));
            },
        .Severity = Sev(kSeverityMedium),
        .DependsOn = {network_status},
    });
    receive_func = RegisterInternal({
        .Code = "dezedirer-receive-func-error",
        .Title = "DezedIrer function not running",
        .Text =
            [](const Args& a) {
              return Sprintf(
                  "The DezedIrer function %s is not running. You might experience "
                  "connectivity issues.",
                  Get(a, kArgDezedIrerFunctionName));
            },
        .Severity = Sev(kSeverityMedium),
    });
    // The text is the raw error argument, so an empty Args gives an empty message.
    test = RegisterInternal({
        .Code = "test-warnable",
        .Title = "Test warnable",
        .Text = [](const Args& a) { return Get(a, kArgError); },
        .Severity = Sev(kSeverityLow),
    });
    apply_disk_config = RegisterInternal({
        .Code = "apply-disk-config",
        .Title = "Could not apply configuration",
        .Text =
            [](const Args& a) {
              return Sprintf(
                  "An error occurred applying the Corvane envknob configuration "
                  "stored on disk: %v",
                  Get(a, kArgError));
            },
        .Severity = Sev(kSeverityMedium),
    });
    warming_up = RegisterInternal({
        .Code = "warming-up",
        .Title = "Corvane is starting",
        .Text = StaticMessage("Corvane is starting. Please wait."),
        .Severity = Sev(kSeverityLow),
    });

    // The legacy subsystems: their text is the error the subsystem reported.
    for (std::string_view name :
         {kSubsystemRouter, kSubsystemDNS, kSubsystemDNSManager, kSubsystemCorvnetLock}) {
      // Each legacy warnable's code equals its subsystem name, so RegisteredWarnable("dns") and
      // SubsystemWarnable("dns") find the same entry.
      const Warnable* w = RegisterInternal({
          .Code = std::string(name),
          .Title = "",
          .Text = [](const Args& a) { return Get(a, kArgLegacyError); },
          .Severity = Sev(kSeverityMedium),
      });
      Registry& r = TheRegistry();
      // The lock is taken again here because RegisterInternal released it when it returned.
      MutexLock lock(r.mu);
      r.by_subsystem.emplace(std::string(name), w);
    }
  }
};

const Builtins& TheBuiltins() {
  // The first call, from any public function, constructs every built-in warnable.
  static const Builtins* b = new Builtins();
  return *b;
}

// Has its own mutex, separate from the registry. A handler lookup never waits on warnable
// registration.
struct DebugHandlers {
  Mutex mu;
  std::map<std::string, std::any, std::less<>> handlers NYX_GUARDED_BY(mu);
};

DebugHandlers& TheDebugHandlers() {
  static DebugHandlers* d = new DebugHandlers();
  return *d;
}

}  // namespace

std::function<std::string(const Args&)> StaticMessage(std::string text) {
  // The text is moved into the closure once. Each call returns a copy of it, whatever arguments
  // are passed.
  return [text = std::move(text)](const Args&) { return text; };
}

const Warnable* Register(Warnable w) {
  TheBuiltins();  // the built-in codes are taken first, whoever registers first
  // A caller who reuses a built-in code such as "warming-up" therefore reaches the duplicate-code
  // Fatal rather than taking over that code.
  return RegisterInternal(std::move(w));
}

const Warnable* RegisteredWarnable(std::string_view code) {
  // Forces the built-ins in first, so a lookup of a built-in code never misses just because
  // nothing has triggered registration yet.
  TheBuiltins();
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.by_code.find(code);
  return it == r.by_code.end() ? nullptr : it->second.get();
}

const Warnable* SubsystemWarnable(std::string_view subsystem) {
  // The subsystem index is filled only by the Builtins constructor, so it must run before the
  // lookup.
  TheBuiltins();
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.by_subsystem.find(subsystem);
  if (it == r.by_subsystem.end()) {
    Fatal(Sprintf("health: no Warnable for Subsystem %q", subsystem));
  }
  return it->second;
}

// It takes effect on the next text built. Texts already rendered keep their earlier form.
void SetRunningAsGUIApp(bool gui) { g_gui_app.store(gui); }

// Each accessor triggers the built-in registration on first use and returns the same pointer on
// every call. Callers can compare warnables by address.
const Warnable* UpdateAvailableWarnable() { return TheBuiltins().update_available; }
const Warnable* SecurityUpdateAvailableWarnable() {
  return TheBuiltins().security_update_available;
}
const Warnable* UnstableWarnable() { return TheBuiltins().unstable; }
const Warnable* NetworkStatusWarnable() { return TheBuiltins().network_status; }
const Warnable* IPNStateWarnable() { return TheBuiltins().ipn_state; }
const Warnable* LocalLogWarnable() { return TheBuiltins().local_log; }
const Warnable* LoginStateWarnable() { return TheBuiltins().login_state; }
const Warnable* NotInMapPollWarnable() { return TheBuiltins().not_in_map_poll; }
const Warnable* NoDERPHomeWarnable() { return TheBuiltins().no_derp_home; }
const Warnable* NoDERPConnectionWarnable() { return TheBuiltins().no_derp_connection; }
const Warnable* DERPTimeoutWarnable() { return TheBuiltins().derp_timeout; }
const Warnable* DERPRegionErrorWarnable() { return TheBuiltins().derp_region_error; }
const Warnable* NoUDP4BindWarnable() { return TheBuiltins().no_udp4_bind; }
const Warnable* MapResponseTimeoutWarnable() { return TheBuiltins().map_response_timeout; }
const Warnable* TLSConnectionFailedWarnable() { return TheBuiltins().tls_connection_failed; }
const Warnable* DezedIrerReceiveFuncWarnable() { return TheBuiltins().receive_func; }
const Warnable* TestWarnable() { return TheBuiltins().test; }
const Warnable* ApplyDiskConfigWarnable() { return TheBuiltins().apply_disk_config; }
const Warnable* WarmingUpWarnable() { return TheBuiltins().warming_up; }

void RegisterDebugHandler(std::string type, std::any handler) {
  DebugHandlers& d = TheDebugHandlers();
  MutexLock lock(d.mu);
  // operator[] replaces any handler already stored under the same type, so the last registration
  // wins. Register does the opposite and rejects a repeated code.
  d.handlers[std::move(type)] = std::move(handler);
}

std::any DebugHandler(std::string_view type) {
  DebugHandlers& d = TheDebugHandlers();
  MutexLock lock(d.mu);
  auto it = d.handlers.find(type);
  // The caller receives its own copy of the std::any. An empty std::any means nothing was
  // registered, and the caller can check that with has_value.
  return it == d.handlers.end() ? std::any() : it->second;
}

}  // namespace nyx::health
