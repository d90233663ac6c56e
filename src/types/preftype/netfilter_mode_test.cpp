#include "types/preftype/netfilter_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fmt.h"

namespace nyx::preftype {
namespace {

TEST(NetfilterMode, NamesAndParse) {
  struct Case {
    NetfilterMode mode;
    std::string name;
  };
  const Case cases[] = {{NetfilterOff, "off"}, {NetfilterNoDivert, "nodivert"}, {NetfilterOn, "on"}};
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.mode), c.name);
    EXPECT_EQ(Sprintf("%v", c.mode), c.name);
    Result<NetfilterMode> parsed = ParseNetfilterMode(c.name);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(*parsed, c.mode);
  }
  EXPECT_EQ(String(static_cast<NetfilterMode>(3)), "???");
  EXPECT_EQ(String(static_cast<NetfilterMode>(-1)), "???");
  EXPECT_EQ(Sprintf("%d", NetfilterOn), "2");
}

TEST(NetfilterMode, ParseRejectsOtherWords) {
  // Changed case, trailing whitespace, a digit and String's own fallback text are all rejected.
  for (const char* bad : {"", "On", "ON", "on ", "2", "nodivert\n", "???"}) {
    Result<NetfilterMode> parsed = ParseNetfilterMode(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().Text(), Sprintf("unknown netfilter mode %q", std::string(bad)));
  }
}

}  // namespace
}  // namespace nyx::preftype
