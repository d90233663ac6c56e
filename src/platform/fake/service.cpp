/*
 * FakeService keeps a reference to its manager and stores all of its state in the manager's
 * services_ map, keyed by name, so several handles for one name share one state. Each verb first
 * calls Enter, which records "<verb> <name>" and returns any injected error, then takes mu_ again
 * to act. Run starts the handler, waits on cv_ for RequestStop, then stops the handler. The
 * manager must outlive every service it created.
 */
#include "platform/fake/service.h"

#include "base/fmt.h"

namespace nyx::platform::fake {

class FakeService : public Service {
 public:
  FakeService(FakeServiceManager& m, ServiceConfig config) : m_(m), config_(std::move(config)) {}

  const ServiceConfig& Config() const override { return config_; }

  Error Install() override {
    if (Error err = m_.Enter("install", config_.name)) return err;
    std::lock_guard lock(m_.mu_);
    // A second Install under the same name fails; the stored definition is the config this handle
    // was created with.
    if (m_.services_.count(config_.name)) return Errorf("service %s already exists", config_.name);
    m_.services_[config_.name] = {config_, ServiceState::kStopped};
    return {};
  }
  Error Uninstall() override {
    if (Error err = m_.Enter("uninstall", config_.name)) return err;
    std::lock_guard lock(m_.mu_);
    if (!m_.services_.erase(config_.name)) return NotInstalled();
    return {};
  }
  Error Start() override {
    if (Error err = m_.Enter("start", config_.name)) return err;
    std::lock_guard lock(m_.mu_);
    auto it = m_.services_.find(config_.name);
    if (it == m_.services_.end()) return NotInstalled();
    // Any state other than stopped counts as running.
    if (it->second.state != ServiceState::kStopped) return Errorf("service %s is already running", config_.name);
    it->second.state = ServiceState::kRunning;
    return {};
  }
  Error Stop(const Context&) override {
    if (Error err = m_.Enter("stop", config_.name)) return err;
    return StopLocked();
  }
  Error Restart(const Context&) override {
    if (Error err = m_.Enter("restart", config_.name)) return err;
    // Restart needs a running service: a stopped or uninstalled one fails here instead of
    // starting. Only "restart" is recorded, not a separate stop.
    if (Error err = StopLocked()) return err;
    std::lock_guard lock(m_.mu_);
    m_.services_[config_.name].state = ServiceState::kRunning;
    return {};
  }
  Result<ServiceState> Status() override {
    if (Error err = m_.Enter("status", config_.name)) return err;
    std::lock_guard lock(m_.mu_);
    auto it = m_.services_.find(config_.name);
    if (it == m_.services_.end()) return NotInstalled();
    return it->second.state;
  }
  bool Interactive() const override {
    std::lock_guard lock(m_.mu_);
    return m_.interactive_;
  }
  Error Run(ServiceHandler& handler, const Context& ctx) override {
    if (Error err = m_.Enter("run", config_.name)) return err;
    if (Error err = handler.Start()) return err;
    {
      std::unique_lock lock(m_.mu_);
      // The wait ends when stop_requested_ is set (it also takes ctx); the flag is reset
      // afterwards, so each stop request ends at most one Run.
      m_.cv_.Wait(lock, ctx, [&] { return m_.stop_requested_; });
      m_.stop_requested_ = false;
    }
    // The handler is stopped however the wait ended; if handler.Start failed, Stop is never
    // called.
    return handler.Stop();
  }

 private:
  Error NotInstalled() const { return Errorf("service %s is not installed", config_.name); }
  Error StopLocked() {
    std::lock_guard lock(m_.mu_);
    auto it = m_.services_.find(config_.name);
    if (it == m_.services_.end()) return NotInstalled();
    // Stopping an already stopped service is an error, just as stopping an uninstalled one is.
    if (it->second.state == ServiceState::kStopped) return Errorf("service %s is not running", config_.name);
    it->second.state = ServiceState::kStopped;
    return {};
  }

  FakeServiceManager& m_;
  const ServiceConfig config_;
};

void FakeServiceManager::SetError(const std::string& verb, Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    errors_[verb] = err;
  } else {
    errors_.erase(verb);
  }
}

void FakeServiceManager::SetInteractive(bool interactive) {
  std::lock_guard lock(mu_);
  interactive_ = interactive;
}

void FakeServiceManager::RequestStop() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
  cv_.NotifyAll();
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<ServiceConfig> FakeServiceManager::Installed(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  return it->second.config;
}

ServiceState FakeServiceManager::State(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  // An unknown name reads as stopped, the same as an installed service that is stopped.
  return it == services_.end() ? ServiceState::kStopped : it->second.state;
}

Error FakeServiceManager::Enter(const std::string& verb, const std::string& name) {
  std::lock_guard lock(mu_);
  calls_.push_back(verb + " " + name);
  auto it = errors_.find(verb);
  // The call is recorded even when the injected error then fails it.
  return it == errors_.end() ? Error() : it->second;
}

Result<std::unique_ptr<Service>> FakeServiceManager::New(const ServiceConfig& config) {
  if (Error err = Enter("new", config.name)) return err;
  // Records only "new"; nothing is installed until Install is called on the returned service.
  return std::unique_ptr<Service>(new FakeService(*this, config));
}

}  // namespace nyx::platform::fake
