#pragma once
// The agent executable: the command line, then exactly one of the setup wizard, one service
// verb, or the service host with the run sequence.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "cmd/nyxarvpn/agent_log.h"
#include "cmd/nyxarvpn/engine.h"
#include "platform/service.h"

namespace nyx::platform {
struct Platform;
}

namespace nyx::nyxarvpn {

inline constexpr std::string_view kServiceName = "NyxarVpnService";
inline constexpr std::string_view kServiceDisplayName = "Nyxar VPN Agent";
inline constexpr std::string_view kServiceDescription = "NyxarVPN güvenli ağ bağlantı servisi.";

// How long the process waits for the run sequence after the service host has returned.
inline constexpr Duration kRunSequenceExitWait = 5 * kSecond;

struct MainDeps {
  const platform::Platform& platform;
  NewEngineFunc new_engine;
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  Clock& clock = RealClock();
  // Main's log, handed on to the program it runs.
  AgentLog log;
  Duration run_sequence_wait = kRunSequenceExitWait;
  // Ends the service host's Run in tests; the process's own run never ends it.
  Context host_ctx;
};

// The service definition for this executable.
platform::ServiceConfig AgentServiceConfig(const platform::Platform& platform);

// args[0] is the program name. Returns the process's exit status.
int Main(const std::vector<std::string>& args, MainDeps& deps);

}  // namespace nyx::nyxarvpn
