// The Linux implementations as the process's platform.
#include <memory>

#include "base/envknob.h"
#include "platform/linux/cert_store.h"
#include "platform/linux/control_socket.h"
#include "platform/linux/files.h"
#include "platform/linux/netconfig.h"
#include "platform/linux/netns_fd.h"
#include "platform/linux/process.h"
#include "platform/linux/proxy.h"
#include "platform/linux/sockets.h"
#include "platform/linux/supervisor.h"
#include "platform/linux/system.h"
#include "platform/linux/tun.h"
#include "platform/platform.h"

namespace nyx::platform {

// Built once, on the first call; C++ static initialisation makes that thread-safe. Every caller
// then shares the same Platform, and the environment knobs are read only that once.
const Platform& Native() {
  static const Platform* const native = [] {
    linux::SupervisorOptions opts;
    // root is overridden only when the variable is set and non-empty; otherwise SupervisorOptions
    // keeps its default.
    if (std::string root = envknob::String(linux::kServicesRootEnv); !root.empty()) opts.root = root;
    opts.supervised_as = envknob::String(linux::kSupervisedServiceEnv);
    // Never destroyed: other threads may still use the parts while the process exits.
    return new Platform{
        .service_manager = std::make_shared<linux::Supervisor>(opts),
        .process_launcher = std::make_shared<linux::LinuxProcessLauncher>(),
        .system_info = std::make_shared<linux::LinuxSystemInfo>(),
        .files = std::make_shared<linux::LinuxFiles>(),
        .tun_factory = std::make_shared<linux::LinuxTunFactory>(),
        .net_config = std::make_shared<linux::LinuxNetConfig>(),
        .sockets = std::make_shared<linux::LinuxSockets>(),
        .proxy_detector = std::make_shared<linux::LinuxProxyDetector>(),
        .control_sockets = std::make_shared<linux::LinuxControlSockets>(),
        .cert_store = std::make_shared<linux::LinuxCertStore>(),
    };
  }();
  return *native;
}

// Copies the native Platform, whose shared_ptr members keep pointing at the same objects. It then
// replaces only net config, sockets and proxy detector. The first two share the one opened
// namespace handle.
Result<Platform> NativeInNetns(std::string_view netns_name) {
  Result<std::shared_ptr<const linux::NetnsFd>> ns = linux::NetnsFd::Open(netns_name);
  // Fails when the named namespace cannot be opened.
  if (!ns) return ns.error();
  Platform p = Native();
  p.net_config = std::make_shared<linux::LinuxNetConfig>(*ns);
  p.sockets = std::make_shared<linux::LinuxSockets>(*ns);
  p.proxy_detector = std::make_shared<linux::LinuxProxyDetector>();
  return p;
}

}  // namespace nyx::platform
