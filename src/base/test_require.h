#pragma once
// For tests that need something the machine may lack (root, network namespaces, a TUN device):
// the test is skipped with a message, except under CI=true, where a missing capability fails it.
//
//   NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace nyx::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace nyx::testing

#define NYX_TEST_REQUIRE(cond, what)                                   \
  do {                                                                 \
    if (!(cond)) {                                                     \
      if (::nyx::testing::InCI()) {                                    \
        FAIL() << "required under CI=true but missing: " << (what);    \
      }                                                                \
      GTEST_SKIP() << "skipped, this machine lacks: " << (what);       \
    }                                                                  \
  } while (0)
