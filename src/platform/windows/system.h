#pragma once
// Facts about the machine on Windows.

#include "platform/system.h"

namespace nyx::platform::windows {

class WindowsSystemInfo : public SystemInfo {
 public:
  Result<std::string> ExecutablePath() const override;
  // The DNS host name of the machine (without its domain).
  Result<std::string> Hostname() const override;
};

}  // namespace nyx::platform::windows
