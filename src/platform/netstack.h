#pragma once
// The network facilities of one network stack: its configuration, its sockets and its proxy
// detection.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/netconfig.h"
#include "platform/proxy.h"
#include "platform/sockets.h"

namespace nyx::platform {

struct NetStack {
  std::shared_ptr<NetConfig> Config;
  std::shared_ptr<Sockets> Socks;
  std::shared_ptr<ProxyDetector> Proxy;
};

// The machine's network stack (process-wide).
NetStack& NativeNetStack();
// The stack of the named network namespace, where the system has them (tests put the pieces
// of a network into namespaces of their own). Its sockets and notifications live in that
// namespace whichever thread uses them.
Result<NetStack> OpenNetStack(std::string_view netns_name);

}  // namespace nyx::platform
