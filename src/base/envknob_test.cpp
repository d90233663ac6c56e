/*
 * Tests the knob readers mostly through SetForTest, which fills the cache without touching the
 * real environment. One test goes through the real environment to show that the first reading is
 * kept until ForgetForTest. Death tests check that malformed values end the process with the
 * variable's name and quoted value.
 */
#include "base/envknob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/test_env.h"
#include "base/time.h"

namespace nyx {
namespace {

TEST(EnvKnob, BoolSpellings) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<bool> want;          // what OptBool gives
  };
  const Case cases[] = {
      {"1", true},      {"t", true},       {"T", true},       {"TRUE", true},
      {"true", true},   {"True", true},    {"0", false},      {"f", false},
      {"F", false},     {"FALSE", false},  {"false", false},  {"False", false},
      {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Each case overwrites the cached entry, so one case's value cannot leak into the next.
    envknob::SetForTest("CV_TEST_KNOB_BOOL", c.value);
    EXPECT_EQ(envknob::OptBool("CV_TEST_KNOB_BOOL"), c.want);
    EXPECT_EQ(envknob::Bool("CV_TEST_KNOB_BOOL"), c.want.value_or(false));
  }
  envknob::ForgetForTest("CV_TEST_KNOB_BOOL");
}

TEST(EnvKnob, ReadsTheEnvironmentOnce) {
  // Forgetting first keeps a value cached by an earlier test from hiding the real environment.
  envknob::ForgetForTest("CV_TEST_KNOB_ONCE");
  testing::SetEnv("CV_TEST_KNOB_ONCE", "true");
  EXPECT_TRUE(envknob::Bool("CV_TEST_KNOB_ONCE"));
  testing::SetEnv("CV_TEST_KNOB_ONCE", "false");
  EXPECT_TRUE(envknob::Bool("CV_TEST_KNOB_ONCE"));  // the first reading sticks
  envknob::ForgetForTest("CV_TEST_KNOB_ONCE");
  // After forgetting, the next read sees "false", now set in the real environment.
  EXPECT_FALSE(envknob::Bool("CV_TEST_KNOB_ONCE"));
  testing::UnsetEnv("CV_TEST_KNOB_ONCE");
  envknob::ForgetForTest("CV_TEST_KNOB_ONCE");
  EXPECT_EQ(envknob::OptBool("CV_TEST_KNOB_ONCE"), std::nullopt);
  envknob::ForgetForTest("CV_TEST_KNOB_ONCE");
}

TEST(EnvKnob, StringIntAndDuration) {
  envknob::SetForTest("CV_TEST_KNOB_STR", "derp-1 ");
  EXPECT_EQ(envknob::String("CV_TEST_KNOB_STR"), "derp-1 ");
  envknob::SetForTest("CV_TEST_KNOB_STR", std::nullopt);
  EXPECT_EQ(envknob::String("CV_TEST_KNOB_STR"), "");

  struct IntCase {
    std::optional<std::string> value;
    int64_t want;
  };
  // The fallback 99 comes back for both an empty and an unset value; "+3" checks the stripped plus
  // sign.
  for (const IntCase& c : {IntCase{"42", 42}, IntCase{"-7", -7}, IntCase{"+3", 3},
                           IntCase{"", 99}, IntCase{std::nullopt, 99}}) {
    envknob::SetForTest("CV_TEST_KNOB_INT", c.value);
    EXPECT_EQ(envknob::Int("CV_TEST_KNOB_INT", 99), c.want) << c.value.value_or("<unset>");
  }

  envknob::SetForTest("CV_TEST_KNOB_DUR", "1.5s");
  EXPECT_EQ(envknob::DurationValue("CV_TEST_KNOB_DUR"), 1500 * kMillisecond);
  envknob::SetForTest("CV_TEST_KNOB_DUR", "");
  EXPECT_EQ(envknob::DurationValue("CV_TEST_KNOB_DUR"), std::nullopt);
}

TEST(EnvKnobDeathTest, InvalidValuesEndTheProcess) {
  // In the threadsafe style each child process re-runs the test up to its death statement. The
  // SetForTest call before that statement therefore runs again in the child, which sees the same
  // value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    const char* message;
  };
  for (const Case& c : {
           Case{"yes", R"(invalid boolean environment variable CV_TEST_KNOB_BAD value "yes")"},
           Case{"TRue", R"(invalid boolean environment variable CV_TEST_KNOB_BAD value "TRue")"},
           Case{" 1", R"(invalid boolean environment variable CV_TEST_KNOB_BAD value " 1")"},
           Case{"on\n", R"(invalid boolean environment variable CV_TEST_KNOB_BAD value "on\\n")"},
       }) {
    envknob::SetForTest("CV_TEST_KNOB_BAD", c.value);
    EXPECT_DEATH(envknob::Bool("CV_TEST_KNOB_BAD"), c.message);
    EXPECT_DEATH(envknob::OptBool("CV_TEST_KNOB_BAD"), c.message);
  }
  envknob::SetForTest("CV_TEST_KNOB_BAD", "4x");
  EXPECT_DEATH(envknob::Int("CV_TEST_KNOB_BAD"),
               R"(invalid integer environment variable CV_TEST_KNOB_BAD value "4x")");
  envknob::SetForTest("CV_TEST_KNOB_BAD", "5");
  // A bare number without a unit must be rejected as a duration.
  EXPECT_DEATH(envknob::DurationValue("CV_TEST_KNOB_BAD"),
               R"(invalid duration environment variable CV_TEST_KNOB_BAD value "5")");
}

}  // namespace
}  // namespace nyx
