#include "base/test_require.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nyx::testing {
namespace {

// Runs a body that requires a missing capability with CI set as given; restores CI afterwards.
class TestRequire : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ci = std::getenv("CI");
    saved_ = ci != nullptr ? std::optional<std::string>(ci) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("CI", saved_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }
  std::optional<std::string> saved_;
};

void RequireMissing() { NYX_TEST_REQUIRE(false, "a TUN device"); }

TEST_F(TestRequire, MissingCapabilityFailsUnderCI) {
  ::setenv("CI", "true", 1);
  EXPECT_FATAL_FAILURE(RequireMissing(), "required under CI=true but missing: a TUN device");
}

TEST_F(TestRequire, PresentCapabilityPassesUnderCI) {
  ::setenv("CI", "true", 1);
  NYX_TEST_REQUIRE(true, "nothing");
  SUCCEED();
}

}  // namespace
}  // namespace nyx::testing
