#pragma once
// The Windows service control manager.
//
// Install registers an own-process service that runs as the local system account, with its
// description, dependencies and start type, and an event-log source of the same name in the
// Application log. The binary path it records is the executable in double quotes followed by
// the quoted arguments, so a path with spaces can never be read as a different program.
// Uninstall deletes both. Start returns once the manager has accepted the request; Stop sends
// the stop control and polls the service's state until it reports stopped.
//
// Run, in a process that the manager started as the service, hands the process to the
// manager's dispatcher and reports the service's states; anywhere else it runs the handler in
// the foreground until Ctrl+C, Ctrl+Break or the console window closes.

#include <memory>

#include "base/time.h"
#include "platform/service.h"

namespace nyx::platform::windows {

struct ServiceManagerOptions {
  Duration stop_poll = 50 * kMillisecond;
  Duration stop_timeout = 20 * kSecond;
};

class ServiceControlManager : public ServiceManager {
 public:
  explicit ServiceControlManager(ServiceManagerOptions opts = {}) : opts_(opts) {}
  // Fails on an empty name, a name with a slash or backslash, or an executable that is not an
  // absolute path.
  Result<std::unique_ptr<Service>> New(const ServiceConfig& config) override;

 private:
  const ServiceManagerOptions opts_;
};

// True when this process was started by the service control manager (its parent is the
// manager's process).
bool StartedByServiceManager();

}  // namespace nyx::platform::windows
