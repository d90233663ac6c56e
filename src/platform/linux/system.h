#pragma once
// Facts about the machine on Linux.

#include "platform/system.h"

namespace nyx::platform::linux {

class LinuxSystemInfo : public SystemInfo {
 public:
  Result<std::string> ExecutablePath() const override;
  Result<std::string> Hostname() const override;
};

}  // namespace nyx::platform::linux
