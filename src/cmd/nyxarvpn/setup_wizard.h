#pragma once
// The interactive setup wizard (-setup): asks for the device name and the router mode, saves
// the configuration beside the executable, then reinstalls and starts the service by running
// the executable itself with -service verbs.

#include <cstdio>

#include "base/clock.h"
#include "base/time.h"

namespace nyx::platform {
struct Platform;
}

namespace nyx::nyxarvpn {

struct WizardDeps {
  const platform::Platform& platform;
  std::FILE* in;
  std::FILE* out;
  Clock& clock;
  // How long one -service child may take before it is killed.
  Duration child_timeout = 2 * kMinute;
};

// Always returns normally; every failure has been reported on `out`.
void runSetupWizard(const WizardDeps& deps);

}  // namespace nyx::nyxarvpn
