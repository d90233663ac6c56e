// The Windows implementations as the process's platform.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/windows/process.h"
#include "platform/windows/service.h"
#include "platform/windows/system.h"

namespace nyx::platform {

Platform& Native() {
  static Platform* const native = [] {
    // The agent's texts are UTF-8 and its line ends are "\n": the console is told so, and the
    // standard streams pass bytes through unchanged.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Never destroyed: other threads may still use them while the process exits.
    auto* services = new windows::ServiceControlManager();
    auto* processes = new windows::WindowsProcessLauncher();
    auto* system = new windows::WindowsSystemInfo();
    return new Platform{*services, *processes, *system};
  }();
  return *native;
}

}  // namespace nyx::platform
