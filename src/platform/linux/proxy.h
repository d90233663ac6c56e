#pragma once
// Proxy detection on Linux, which has no system-wide proxy auto-detection: it reports what the
// system reports when detection finds nothing.

#include "platform/proxy.h"

namespace nyx::platform::linux {

class LinuxProxyDetector : public ProxyDetector {
 public:
  ProxyDetection DetectAutoProxyURL() override {
    ProxyDetection d;
    d.Code = kAutoProxyDetectionFailed;
    d.Err = Error::New("proxy auto-detection failed");
    return d;
  }
};

}  // namespace nyx::platform::linux
