#pragma once
// The system's proxy auto-detection (a PAC URL found by DHCP and DNS detection).

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace nyx::platform {

// The system's "auto-detection failed" code: no PAC is offered, which is no fault.
inline constexpr uint32_t kAutoProxyDetectionFailed = 12180;

struct ProxyDetection {
  // Success: the URL the system gave (nullopt: success without a URL).
  bool Ok = false;
  std::optional<std::string> URL;
  // Failure: the system's code, the error, and the name of the error's type for log lines.
  uint32_t Code = 0;
  Error Err;
  std::string ErrType = "error";
};

class ProxyDetector {
 public:
  virtual ~ProxyDetector() = default;
  virtual ProxyDetection DetectAutoProxyURL() = 0;
};

}  // namespace nyx::platform
