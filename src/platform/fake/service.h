#pragma once
// An in-memory service manager: keeps definitions and states, records every call as
// "<verb> <name>", and fails any verb on request.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/service.h"

namespace nyx::platform::fake {

class FakeServiceManager : public ServiceManager {
 public:
  // The verbs: "new", "install", "uninstall", "start", "stop", "restart", "status", "run".
  // A non-nil error makes that verb fail with it (nil clears it).
  void SetError(const std::string& verb, Error err);
  // Whether services run interactively (default true).
  void SetInteractive(bool interactive);
  // Ends a Run in progress, as a stop request from the manager or the user would.
  void RequestStop();

  std::vector<std::string> Calls() const;
  // The installed definition, if any.
  std::optional<ServiceConfig> Installed(const std::string& name) const;
  ServiceState State(const std::string& name) const;

  Result<std::unique_ptr<Service>> New(const ServiceConfig& config) override;

 private:
  friend class FakeService;
  struct Entry {
    ServiceConfig config;
    ServiceState state = ServiceState::kStopped;
  };
  // Records the call; the injected error for the verb, if any.
  Error Enter(const std::string& verb, const std::string& name);

  mutable std::mutex mu_;
  StoppableCondVar cv_;
  std::map<std::string, Error> errors_;
  std::map<std::string, Entry> services_;
  std::vector<std::string> calls_;
  bool interactive_ = true;
  bool stop_requested_ = false;
};

}  // namespace nyx::platform::fake
