#pragma once
// Facts about the machine and the running program.

#include <string>

#include "base/error.h"

namespace nyx::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The running executable's absolute path.
  virtual Result<std::string> ExecutablePath() const = 0;
  // The machine's host name, as the system reports it.
  virtual Result<std::string> Hostname() const = 0;
};

}  // namespace nyx::platform
