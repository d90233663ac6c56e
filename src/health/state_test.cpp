/*
 * Pins the change tag to a fixed digest and checks which fields of warning records the JSON
 * encoder writes or leaves out.
 */
#include "health/state.h"

#include <gtest/gtest.h>

#include <string>

namespace nyx::health {
namespace {

// The state that testdata/etag.py encodes; the ETag below is what that script printed.
UnhealthyState KnownState() {
  UnhealthyState s;
  s.WarnableCode = "derp-timed-out";
  s.Severity = "medium";
  s.Title = "Relay server timed out";
  // The quotes, angle brackets and ampersand make the digest also depend on how the encoder
  // escapes these characters, because the hash covers the exact bytes.
  s.Text = "Corvane hasn't heard from the 'Frankfurt <fra>' relay server in 2m6s. & more";
  // A sub-second part is set so the digest also covers how fractional times are encoded.
  s.BrokenSince = Time::Unix(1700000000, 500000000);
  s.Args = {{"duration", "2m6s"}, {"derp-region-name", "Frankfurt <fra>"}, {"derp-region-id", "7"}};
  s.DependsOn = {"network-status", "warming-up"};
  s.ImpactsConnectivity = true;
  return s;
}
constexpr const char* kKnownETag =
    "a5db3696b4b34bda9c0c8006d1de191e198f4d4e1404f61b10687459ee7aeba4";

TEST(UnhealthyState, ETagMatchesTheIndependentComputation) {
  Result<std::string> tag = ComputeETag(KnownState());
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(*tag, kKnownETag);
  EXPECT_EQ(WithETag(KnownState()).ETag, kKnownETag);

  // An ETag already present does not take part.
  UnhealthyState tagged = KnownState();
  tagged.ETag = "stale";
  EXPECT_EQ(WithETag(tagged).ETag, kKnownETag);

  // Any change of content changes the tag.
  UnhealthyState other = KnownState();
  // Only one argument value changes, so a differing tag shows that the arguments take part in the
  // hash.
  other.Args["duration"] = "2m7s";
  EXPECT_NE(WithETag(other).ETag, kKnownETag);
}

TEST(UnhealthyState, JsonLeavesOutEmptyOptionalFields) {
  UnhealthyState s;
  s.WarnableCode = "control-health.msg";
  s.Severity = "high";
  Result<std::string> minimal = JsonEncode(s);
  ASSERT_TRUE(minimal.ok());
  // Title and Text are written even when empty because they carry no omit option; BrokenSince,
  // Args, DependsOn, false ImpactsConnectivity and an empty ETag are all dropped.
  EXPECT_EQ(*minimal,
            R"({"WarnableCode":"control-health.msg","Severity":"high","Title":"","Text":""})");

  // The empty Label is still written inside the action, since the action's own fields have no omit
  // option.
  s.PrimaryAction = UnhealthyStateAction{"https://example.com/fix", ""};
  s.ETag = "abc";
  Result<std::string> with_action = JsonEncode(s);
  ASSERT_TRUE(with_action.ok());
  EXPECT_EQ(*with_action,
            R"({"WarnableCode":"control-health.msg","Severity":"high","Title":"","Text":"",)"
            R"("PrimaryAction":{"URL":"https://example.com/fix","Label":""},"ETag":"abc"})");
}

TEST(State, NothingToReportIsNull) {
  Result<std::string> json = JsonEncode(State{});
  ASSERT_TRUE(json.ok());
  // A default State holds no map at all, so Warnings is written as null, not as an empty object.
  EXPECT_EQ(*json, R"({"Warnings":null})");
}

}  // namespace
}  // namespace nyx::health
