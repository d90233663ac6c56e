/*
 * Checks that each State value from 0 to 6 is valid and prints as its name through String, %v and
 * %s and as its number through %d. It also checks that 7 and -1 are invalid, and that String on 7
 * dies with a message naming the value.
 */
#include "ipn/state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"

namespace nyx::ipn {
namespace {

TEST(State, Names) {
  struct Case {
    int value;
    std::string name;
  };
  const Case cases[] = {
      {0, "NoState"}, {1, "InUseOtherUser"}, {2, "NeedsLogin"}, {3, "NeedsMachineAuth"},
      {4, "Stopped"}, {5, "Starting"},       {6, "Running"},
  };
  for (const Case& c : cases) {
    const State s = static_cast<State>(c.value);
    EXPECT_TRUE(IsValid(s));
    EXPECT_EQ(String(s), c.name);
    EXPECT_EQ(Sprintf("%v", s), c.name);
    EXPECT_EQ(Sprintf("%s", s), c.name);
    EXPECT_EQ(Sprintf("%d", s), std::to_string(c.value));
  }
}

TEST(State, OutOfRangeIsProgrammingError) {
  EXPECT_FALSE(IsValid(static_cast<State>(7)));
  EXPECT_FALSE(IsValid(static_cast<State>(-1)));
  EXPECT_DEATH((void)String(static_cast<State>(7)), "invalid ipn.State 7");
}

}  // namespace
}  // namespace nyx::ipn
