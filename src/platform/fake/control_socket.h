#pragma once
// Control sockets are not available on the fake: every call fails with kErrNotAvailable.

#include "platform/control_socket.h"

namespace nyx::platform::fake {

class FakeControlSockets : public ControlSockets {
 public:
  Result<std::unique_ptr<ControlListener>> Listen(const ControlSocketOptions& opts) override;
  Result<std::unique_ptr<ControlConn>> Dial(const std::string& path) override;
};

}  // namespace nyx::platform::fake
