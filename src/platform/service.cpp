/*
 * Gives service states their log names, names a service by its display name or else its name, and
 * sends one control verb to a Service, wrapping any failure with the verb and that name.
 */
#include "platform/service.h"

#include "base/fmt.h"

namespace nyx::platform {

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return "stopped";
    case ServiceState::kStartPending: return "start pending";
    case ServiceState::kRunning: return "running";
    case ServiceState::kStopPending: return "stop pending";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

std::string Service::String() const {
  const ServiceConfig& c = Config();
  return c.display_name.empty() ? c.name : c.display_name;
}

// Only exact lowercase verbs match. Any other text, including the empty string, becomes an
// "Unknown action" cause, and no Service method is called for it.
Error Control(Service& service, std::string_view action, const Context& ctx) {
  Error err;
  if (action == "start") {
    err = service.Start();
  } else if (action == "stop") {
    err = service.Stop(ctx);
  } else if (action == "restart") {
    err = service.Restart(ctx);
  } else if (action == "install") {
    err = service.Install();
  } else if (action == "uninstall") {
    err = service.Uninstall();
  } else {
    err = Errorf("Unknown action %s", action);
  }
  // %w keeps err as the wrapped cause, so Is(result, cause) still holds; an unknown verb is
  // wrapped the same way, e.g. "Failed to Install Nice Service: Unknown action Install".
  if (err) return Errorf("Failed to %s %v: %w", action, service.String(), err);
  return {};
}

}  // namespace nyx::platform
