#pragma once
// Warnables: the kinds of problem the health tracker can report. Each is registered once, at
// start, and compared by identity (its address).
//
//   const health::Warnable* kFooWarnable = health::Register({
//       .Code = "foo-failed", .Title = "Foo failed", .Severity = health::kSeverityMedium,
//       .Text = health::StaticMessage("Foo could not start.")});

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace nyx::health {

using WarnableCode = std::string;
using Severity = std::string;

inline constexpr std::string_view kSeverityLow = "low";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityHigh = "high";

// The arguments of a warning: argument key to text.
using Args = std::map<std::string, std::string>;

// The argument keys.
inline constexpr std::string_view kArgCurrentVersion = "current-version";
inline constexpr std::string_view kArgAvailableVersion = "available-version";
inline constexpr std::string_view kArgError = "error";
inline constexpr std::string_view kArgDERPRegionID = "derp-region-id";
inline constexpr std::string_view kArgDERPRegionName = "derp-region-name";
inline constexpr std::string_view kArgDuration = "duration";
inline constexpr std::string_view kArgState = "State";
inline constexpr std::string_view kArgDezedIrerFunctionName = "dezedirer-function-name";
inline constexpr std::string_view kArgServerName = "server-name";
inline constexpr std::string_view kArgLegacyError = "LegacyError";

struct Warnable {
  WarnableCode Code;
  std::string Title;
  // Builds the message text from the arguments. Must be set.
  std::function<std::string(const Args&)> Text;
  health::Severity Severity = std::string(kSeverityMedium);
  // Warnables that, while they are themselves showing, make this one redundant.
  std::vector<const Warnable*> DependsOn;
  // Sent to the coordination server while this warnable is unhealthy; empty for none.
  std::string MapDebugFlag;
  bool ImpactsConnectivity = false;
  // How long the problem must last before it is shown; zero shows it at once.
  Duration TimeToVisible;
};

// A text function that ignores its arguments.
std::function<std::string(const Args&)> StaticMessage(std::string text);

// Adds w to the process-wide registry and returns the registered warnable, which lives as long
// as the process. A code already registered is a programming error that ends the process with
// "health: a Warnable with code %q was already registered".
const Warnable* Register(Warnable w);

// The registered warnable with this code; null when there is none. The built-in warnables are
// always registered.
const Warnable* RegisteredWarnable(std::string_view code);

// The warnable of a legacy subsystem ("router", "dns", "dns-manager", "corvnet-lock"). Any other
// name is a programming error: "health: no Warnable for Subsystem %q".
const Warnable* SubsystemWarnable(std::string_view subsystem);

inline constexpr std::string_view kSubsystemRouter = "router";
inline constexpr std::string_view kSubsystemDNS = "dns";
inline constexpr std::string_view kSubsystemDNSManager = "dns-manager";
inline constexpr std::string_view kSubsystemCorvnetLock = "corvnet-lock";

// Whether the agent runs as a graphical application; it selects the short form of the update
// texts. The console agent leaves it false.
void SetRunningAsGUIApp(bool gui);

// The built-in warnables.
const Warnable* UpdateAvailableWarnable();
const Warnable* SecurityUpdateAvailableWarnable();
const Warnable* UnstableWarnable();
const Warnable* NetworkStatusWarnable();
const Warnable* IPNStateWarnable();  // "wantrunning-false"
const Warnable* LocalLogWarnable();
const Warnable* LoginStateWarnable();
const Warnable* NotInMapPollWarnable();
const Warnable* NoDERPHomeWarnable();
const Warnable* NoDERPConnectionWarnable();
const Warnable* DERPTimeoutWarnable();
const Warnable* DERPRegionErrorWarnable();
const Warnable* NoUDP4BindWarnable();
const Warnable* MapResponseTimeoutWarnable();
const Warnable* TLSConnectionFailedWarnable();
const Warnable* DezedIrerReceiveFuncWarnable();
const Warnable* TestWarnable();
const Warnable* ApplyDiskConfigWarnable();
const Warnable* WarmingUpWarnable();

// Named debug HTTP handlers, kept process-wide for the debug pages. The handler's type is the
// registering package's business; the reader casts it back (std::any_cast).
void RegisterDebugHandler(std::string type, std::any handler);
// The handler registered under `type`; empty when none.
std::any DebugHandler(std::string_view type);

}  // namespace nyx::health
