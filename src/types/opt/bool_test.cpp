/*
 * Tests opt::Bool's text round trip and its JSON form through Rec, where only B is omitempty, so
 * each encoding shows both the null case and the left-out case.
 */
#include "types/opt/bool.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"

namespace nyx::opt {
namespace {

struct Rec {
  Bool A;
  Bool B;
};
NYX_JSON_FIELDS(Rec, (A), (B, omitempty));

TEST(Bool, GetAndText) {
  struct Case {
    Bool b;
    std::string text;
    bool value, set;
  };
  const Case cases[] = {
      {Bool::True(), "true", true, true},
      {Bool::False(), "false", false, true},
      {Bool(), "", false, false},
      {Bool::Unset(), "unset", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.b.Text(), c.text);
    EXPECT_EQ(c.b.Get(), std::make_pair(c.value, c.set)) << c.text;
    Result<Bool> parsed = Bool::Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    // Parsing each case's Text gives back the same value, the empty text included.
    EXPECT_EQ(*parsed, c.b);
  }
  EXPECT_TRUE(Bool::True().EqualBool(true));
  // Unset is not set, so it equals neither boolean.
  EXPECT_FALSE(Bool::Unset().EqualBool(false));
  EXPECT_EQ(Bool::Parse("yes").error().Text(), "invalid opt.Bool value \"yes\"");
}

TEST(Bool, Json) {
  // Writing: both unset forms are null, but only the empty text is left out under omitempty.
  struct Enc {
    Bool b;
    std::string want;
  };
  const Enc enc[] = {
      {Bool::True(), R"({"A":true,"B":true})"},
      {Bool::False(), R"({"A":false,"B":false})"},
      {Bool::Unset(), R"({"A":null,"B":null})"},
      {Bool(), R"({"A":null})"},
  };
  for (const Enc& c : enc) EXPECT_EQ(*JsonEncode(Rec{c.b, c.b}), c.want) << c.b.Text();

  // Reading: null gives "unset"; an absent key leaves the empty text.
  Rec r;
  ASSERT_FALSE(JsonDecode(R"({"A":null})", r));
  EXPECT_EQ(r.A, Bool::Unset());
  EXPECT_EQ(r.B, Bool());
  // The lowercase key "a" still fills A, as the decoder matches it to the field.
  ASSERT_FALSE(JsonDecode(R"({"a":true,"B":false})", r));
  EXPECT_EQ(r.A, Bool::True());
  EXPECT_EQ(r.B, Bool::False());

  for (const char* bad : {R"({"A":"true"})", R"({"A":1})", R"({"A":{}})"}) {
    Rec x;
    Error err = JsonDecode(bad, x);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Text().find("invalid opt.Bool value"), std::string::npos) << err.Text();
  }
  Rec x;
  // The raw JSON, quotes included, is what the message quotes, hence the escaped inner quotes.
  EXPECT_EQ(JsonDecode(R"({"A":"true"})", x).Text(), R"(invalid opt.Bool value "\"true\"")");
}

}  // namespace
}  // namespace nyx::opt
