// The Linux implementations as the process's platform.
#include "base/envknob.h"
#include "platform/linux/process.h"
#include "platform/linux/supervisor.h"
#include "platform/linux/system.h"
#include "platform/platform.h"

namespace nyx::platform {

Platform& Native() {
  static Platform* const native = [] {
    linux::SupervisorOptions opts;
    if (std::string root = envknob::String(linux::kServicesRootEnv); !root.empty()) opts.root = root;
    opts.supervised_as = envknob::String(linux::kSupervisedServiceEnv);
    // Never destroyed: other threads may still use them while the process exits.
    auto* services = new linux::Supervisor(opts);
    auto* processes = new linux::LinuxProcessLauncher();
    auto* system = new linux::LinuxSystemInfo();
    return new Platform{*services, *processes, *system};
  }();
  return *native;
}

}  // namespace nyx::platform
