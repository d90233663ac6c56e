// The Windows implementations as the process's platform.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <memory>

#include "base/fmt.h"
#include "platform/platform.h"
#include "platform/windows/cert_store.h"
#include "platform/windows/files.h"
#include "platform/windows/not_available.h"
#include "platform/windows/process.h"
#include "platform/windows/service.h"
#include "platform/windows/sockets.h"
#include "platform/windows/system.h"

namespace nyx::platform {

const Platform& Native() {
  static const Platform* const native = [] {
    // The agent's texts are UTF-8 and its line ends are "\n": the console is told so, and the
    // standard streams pass bytes through unchanged.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Never destroyed: other threads may still use the parts while the process exits.
    return new Platform{
        .service_manager = std::make_shared<windows::ServiceControlManager>(),
        .process_launcher = std::make_shared<windows::WindowsProcessLauncher>(),
        .system_info = std::make_shared<windows::WindowsSystemInfo>(),
        .files = std::make_shared<windows::WindowsFiles>(),
        .tun_factory = std::make_shared<windows::NotAvailableTunFactory>(),
        .net_config = std::make_shared<windows::NotAvailableNetConfig>(),
        .sockets = std::make_shared<windows::WindowsSockets>(),
        .proxy_detector = std::make_shared<windows::NotAvailableProxyDetector>(),
        .control_sockets = std::make_shared<windows::NotAvailableControlSockets>(),
        .cert_store = std::make_shared<windows::WindowsCertStore>(),
    };
  }();
  return *native;
}

Result<Platform> NativeInNetns(std::string_view netns_name) {
  return windows::NotAvailable(Sprintf("network namespace %q", netns_name));
}

}  // namespace nyx::platform
