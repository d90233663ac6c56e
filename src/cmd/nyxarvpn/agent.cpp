/*
 * Parses the agent's command line, then takes exactly one path: the setup wizard, a single service
 * verb, or the service host running the Program. After the host returns, it waits a bounded time
 * for the run sequence to finish. The file also supplies the service definition and the
 * immediate-exit functions behind the log's fatal path.
 */
#include "cmd/nyxarvpn/agent.h"

#include <cstdlib>
#include <memory>
#include <span>

#include "base/fmt.h"
#include "cmd/nyxarvpn/flag_set.h"
#include "cmd/nyxarvpn/program.h"
#include "cmd/nyxarvpn/setup_wizard.h"
#include "internal/logger/logger.h"
#include "platform/platform.h"

namespace nyx::nyxarvpn {
namespace {

void Write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

platform::ServiceConfig AgentServiceConfig(const platform::Platform& platform) {
  platform::ServiceConfig c;
  c.name = kServiceName;
  c.display_name = kServiceDisplayName;
  c.description = kServiceDescription;
  c.dependencies = {"Tcpip"};
  // An unknown executable path leaves the field empty instead of failing here.
  c.executable = platform.system_info->ExecutablePath().value_or(std::string());
  c.start_type = platform::StartType::kAutomatic;
  return c;
}

int Main(const std::vector<std::string>& args, MainDeps& deps) {
  FlagSet flags(args.empty() ? std::string("nyxarvpn") : args[0]);
  bool* setup = flags.Bool("setup", false, "Kurulum sihirbazını başlatır");
  std::string* service_action = flags.String("service", "", "Servis komutları: install, uninstall, start, stop");
  bool* dev = flags.Bool("dev", false, "Geliştirici modu (Logları ekrana basar)");
  const std::span<const std::string> rest = args.empty() ? std::span<const std::string>()
                                                         : std::span<const std::string>(args).subspan(1);
  if (Error err = flags.Parse(rest)) {
    // Help is a request, not a failure: usage goes to standard error with status 0. Any other
    // parse error prints its message and the usage, then returns 2.
    if (Is(err, kErrHelp)) {
      Write(deps.err, flags.Usage());
      return 0;
    }
    Write(deps.err, err.Text() + "\n" + flags.Usage());
    return 2;
  }
  const bool dev_mode = *dev;

  if (*setup) {
    runSetupWizard(WizardDeps{.platform = deps.platform, .in = deps.in, .out = deps.out, .clock = deps.clock});
    return 0;
  }

  Program program(ProgramDeps{
      .platform = deps.platform, .new_engine = deps.new_engine, .dev_mode = dev_mode, .log = deps.log});
  auto service = deps.platform.service_manager->New(AgentServiceConfig(deps.platform));
  if (!service.ok()) {
    // fatal normally ends the process, so this return is reached only with a fatal that returns.
    deps.log.fatal("Servis oluşturulamadı: " + service.error().Text(), 1);
    return 1;
  }

  if (!service_action->empty()) {
    if (Error err = platform::Control(**service, *service_action)) {
      Write(deps.out, Sprintf("❌ Servis komutu başarısız (%s): %v\n", *service_action, err));
      return 1;
    }
    Write(deps.out, Sprintf("✅ Servis komutu başarılı: %s\n", *service_action));
    return 0;
  }

  if (Error err = (*service)->Run(program, deps.host_ctx)) {
    deps.log.error("Servis çalıştırılamadı: %v", err);
  }
  // Finish is false when the run sequence is not done within run_sequence_wait. The process then
  // leaves with status 0 through fatal, writing no line.
  if (!program.Finish(deps.run_sequence_wait)) {
    deps.log.error("Servis %v içinde kapanamadı; süreç sonlandırılıyor.", deps.run_sequence_wait);
    // The run sequence is stuck: leave without waiting for its thread.
    deps.log.fatal("", 0);
  }
  return 0;
}

// fflush(nullptr) flushes every output stream. _Exit then skips destructors and atexit handlers,
// so a thread blocked in the run sequence cannot hold up the exit.
void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void FatalExit(std::string_view line, int status) {
  if (!line.empty()) logger::Output(SourceLocation::current(), line);
  ExitProcess(status);
}

}  // namespace nyx::nyxarvpn
