// The Linux network stacks: the machine's, and those of named network namespaces.
#include "platform/netstack.h"

#include "platform/linux/netconfig.h"
#include "platform/linux/sockets.h"

namespace nyx::platform {
namespace linux {
namespace {

// Linux has no system-wide proxy auto-detection: it reports what the system reports when
// detection finds nothing.
class LinuxProxyDetector : public ProxyDetector {
 public:
  ProxyDetection DetectAutoProxyURL() override {
    ProxyDetection d;
    d.Code = kAutoProxyDetectionFailed;
    d.Err = Error::New("proxy auto-detection failed");
    return d;
  }
};

}  // namespace
}  // namespace linux

NetStack& NativeNetStack() {
  static NetStack* const stack = new NetStack{std::make_shared<linux::LinuxNetConfig>(),
                                              std::make_shared<linux::LinuxSockets>(),
                                              std::make_shared<linux::LinuxProxyDetector>()};
  return *stack;
}

Result<NetStack> OpenNetStack(std::string_view netns_name) {
  Result<std::shared_ptr<const linux::NetnsFd>> ns = linux::NetnsFd::Open(netns_name);
  if (!ns) return ns.error();
  return NetStack{std::make_shared<linux::LinuxNetConfig>(*ns), std::make_shared<linux::LinuxSockets>(*ns),
                  std::make_shared<linux::LinuxProxyDetector>()};
}

}  // namespace nyx::platform
