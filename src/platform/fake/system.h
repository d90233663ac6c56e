/*
 * Hands back the executable path and hostname a test stores in two public Result fields, so either
 * lookup can also be made to fail.
 */
#pragma once
// Machine facts set by the test.

#include "platform/system.h"

namespace nyx::platform::fake {

class FakeSystemInfo : public SystemInfo {
 public:
  Result<std::string> executable_path = std::string("/opt/nyxarvpn/nyxarvpn");
  Result<std::string> hostname = std::string("fake-host");

  Result<std::string> ExecutablePath() const override { return executable_path; }
  Result<std::string> Hostname() const override { return hostname; }
};

}  // namespace nyx::platform::fake
