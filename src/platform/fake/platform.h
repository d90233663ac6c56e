#pragma once
// The fakes together, member for member as a Platform: the test scripts and inspects each fake
// through its own type and hands View() to the code under test.

#include <memory>

#include "platform/fake/cert_store.h"
#include "platform/fake/control_socket.h"
#include "platform/fake/files.h"
#include "platform/fake/netconfig.h"
#include "platform/fake/process.h"
#include "platform/fake/service.h"
#include "platform/fake/sockets.h"
#include "platform/fake/system.h"
#include "platform/fake/tun.h"
#include "platform/platform.h"

namespace nyx::platform::fake {

struct FakePlatform {
  std::shared_ptr<FakeServiceManager> service_manager = std::make_shared<FakeServiceManager>();
  std::shared_ptr<FakeProcessLauncher> process_launcher = std::make_shared<FakeProcessLauncher>();
  std::shared_ptr<FakeSystemInfo> system_info = std::make_shared<FakeSystemInfo>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeTunFactory> tun_factory = std::make_shared<FakeTunFactory>();
  std::shared_ptr<FakeNetConfig> net_config = std::make_shared<FakeNetConfig>();
  std::shared_ptr<FakeSockets> sockets = std::make_shared<FakeSockets>();
  std::shared_ptr<FakeProxyDetector> proxy_detector = std::make_shared<FakeProxyDetector>();
  std::shared_ptr<FakeControlSockets> control_sockets = std::make_shared<FakeControlSockets>();
  std::shared_ptr<FakeCertStore> cert_store = std::make_shared<FakeCertStore>();

  // The fakes as a Platform (sharing them).
  Platform View() const {
    return Platform{service_manager, process_launcher, system_info, files, tun_factory,
                    net_config,      sockets,          proxy_detector, control_sockets,
                    cert_store};
  }
};

}  // namespace nyx::platform::fake
