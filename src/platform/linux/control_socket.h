#pragma once
// Control sockets on Linux: unix stream sockets, /var/run/wireguard/NAME.sock by default.

#include "platform/control_socket.h"

namespace nyx::platform::linux {

class LinuxControlSockets : public ControlSockets {
 public:
  Result<std::unique_ptr<ControlListener>> Listen(const ControlSocketOptions& opts) override;
  Result<std::unique_ptr<ControlConn>> Dial(const std::string& path) override;
};

}  // namespace nyx::platform::linux
