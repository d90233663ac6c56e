#pragma once
// The service control manager: a long-running program registered under a name, installed,
// started and stopped by the system, or run in the foreground until the user interrupts it.
//
// Control() is the framework's one-verb entry point; its errors read
// "Failed to <verb> <display name>: <cause>".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nyx::platform {

enum class StartType { kAutomatic, kManual };

// A service definition.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> dependencies;  // names of services that must run first
  std::string executable;                 // absolute path of the program
  std::vector<std::string> arguments;     // passed to it when the manager starts it
  StartType start_type = StartType::kAutomatic;
};

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

// "stopped", "start pending", "running", "stop pending".
std::string_view ServiceStateName(ServiceState state);

// The program's side: what the manager calls while the service runs.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Called when the service begins; must return promptly (the manager waits for it).
  virtual Error Start() = 0;
  // Called once, when the service is asked to stop.
  virtual Error Stop() = 0;
};

// One service of a manager. The causes of the verbs' errors name the service:
// "service NAME already exists", "service NAME is not installed".
class Service {
 public:
  virtual ~Service() = default;

  virtual const ServiceConfig& Config() const = 0;
  // Registers the definition; fails if a service of that name exists.
  virtual Error Install() = 0;
  // Removes the definition; fails if there is none.
  virtual Error Uninstall() = 0;
  // Asks the manager to start the service; returns once the request is accepted.
  virtual Error Start() = 0;
  // Asks the service to stop and waits until it has (or ctx ends the wait).
  virtual Error Stop(const Context& ctx) = 0;
  // Stop, then Start.
  virtual Error Restart(const Context& ctx) = 0;
  virtual Result<ServiceState> Status() = 0;

  // True when this process was not started by the manager as this service.
  virtual bool Interactive() const = 0;
  // Runs `handler` until the service is told to stop, then returns. Interactive: Start, wait
  // for an interrupt or termination request (or for ctx), Stop. Under the manager: the same,
  // reporting the service's states to the manager. An error from Start or Stop is the result.
  virtual Error Run(ServiceHandler& handler, const Context& ctx) = 0;

  // The display name, or the name when there is none.
  std::string String() const;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service object for a definition; fails on a definition the manager cannot use.
  virtual Result<std::unique_ptr<Service>> New(const ServiceConfig& config) = 0;
};

// The verbs Control takes.
inline constexpr std::string_view kControlActions[] = {"start", "stop", "restart", "install",
                                                       "uninstall"};

// Performs one verb. Errors: "Failed to %s %v: %v" (verb, service, cause); any other verb's
// cause is "Unknown action %s".
Error Control(Service& service, std::string_view action, const Context& ctx = Context());

}  // namespace nyx::platform
