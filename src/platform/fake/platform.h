#pragma once
// The fakes together, as a Platform.

#include "platform/fake/process.h"
#include "platform/fake/service.h"
#include "platform/fake/system.h"
#include "platform/platform.h"

namespace nyx::platform::fake {

struct FakePlatform {
  FakeServiceManager services;
  FakeProcessLauncher processes;
  FakeSystemInfo system;

  Platform View() { return Platform{services, processes, system}; }
};

}  // namespace nyx::platform::fake
