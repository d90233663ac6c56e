/*
 * Checks NYX_TEST_REQUIRE with CI=true: a missing capability must record a fatal failure naming
 * it, and a present one must let the test run on. The fixture saves CI in SetUp and restores or
 * unsets it in TearDown, so later tests see the environment they started with.
 */
#include "base/test_require.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/test_env.h"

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
      testing::SetEnv("CI", saved_->c_str());
    } else {
      testing::UnsetEnv("CI");
    }
  }
  std::optional<std::string> saved_;
};

// A separate function, so that FAIL() inside the macro returns from here and EXPECT_FATAL_FAILURE
// can catch it.
void RequireMissing() { NYX_TEST_REQUIRE(false, "a TUN device"); }

TEST_F(TestRequire, MissingCapabilityFailsUnderCI) {
  testing::SetEnv("CI", "true");
  EXPECT_FATAL_FAILURE(RequireMissing(), "required under CI=true but missing: a TUN device");
}

TEST_F(TestRequire, PresentCapabilityPassesUnderCI) {
  testing::SetEnv("CI", "true");
  NYX_TEST_REQUIRE(true, "nothing");
  SUCCEED();
}

}  // namespace
}  // namespace nyx::testing
