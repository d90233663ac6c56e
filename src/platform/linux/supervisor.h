#pragma once
// The agent's own service supervisor, for any Linux.
//
// Under its root directory each installed service has a definition "<name>.json". Start
// launches the service's executable detached (a new session, the null device as standard
// streams, "/" as working directory) with a small fixed environment that marks it as the
// supervised service, and records "<pid> <start time>" in "<name>.pid". The running service
// reports its state in "<name>.status". Stop sends SIGTERM and polls until the process has
// ended. Nothing starts services at boot: "automatic" is recorded but has no effect.

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/service.h"

namespace nyx::platform::linux {

inline constexpr std::string_view kDefaultServicesRoot = "/var/lib/nyxarvpn/services";
// Overrides the root (read once): tests use their own.
inline constexpr std::string_view kServicesRootEnv = "NYXAR_SERVICES_ROOT";
// Set in a supervised service's environment to its service name.
inline constexpr std::string_view kSupervisedServiceEnv = "NYXAR_SUPERVISED_SERVICE";

struct SupervisorOptions {
  std::string root{kDefaultServicesRoot};
  // The service this process was started as by a supervisor, empty if none.
  std::string supervised_as;
  Duration stop_poll = 50 * kMillisecond;
  Duration stop_timeout = 20 * kSecond;
};

class Supervisor : public ServiceManager {
 public:
  explicit Supervisor(SupervisorOptions opts) : opts_(std::move(opts)) {}
  // Fails on a name that is not a plain file name ([A-Za-z0-9._-], not starting with a dot)
  // or an executable that is not an absolute path.
  Result<std::unique_ptr<Service>> New(const ServiceConfig& config) override;

 private:
  const SupervisorOptions opts_;
};

}  // namespace nyx::platform::linux
