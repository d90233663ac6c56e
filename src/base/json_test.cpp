/*
 * Tests the typed JSON layer: records listed with NYX_JSON_FIELDS are encoded with JsonEncode or
 * JsonEncodeIndent and decoded with JsonDecode, following Go's encoding/json texts and rules. The
 * local types cover each way a type can give its own form: free UnmarshalText and MarshalText
 * functions found by argument lookup, ParseText and MarshalText members, and UnmarshalJSON and
 * MarshalJSON members that work on the raw value. Filled and kFilledJson are a matched pair shared
 * by several tests. The remaining tests cover key matching, null handling, number parsing, limits
 * on input and on decoded memory, omitempty and omitzero, and field tables shared across threads.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace nyx {
namespace {

// An enum with no text form is written and read as its underlying number, as Tint shows with 2 for
// kBlue, and a string given for it is a type error.
enum class Color : int8_t { kNone = 0, kRed = 1, kBlue = 2 };

// An enum with a text form through ADL functions.
enum class Level : uint8_t { kLow, kHigh };

// Found through argument-dependent lookup for Level. An unknown text returns its own error, which
// JsonDecode passes on unchanged, as the mid case shows.
Error UnmarshalText(std::string_view s, Level& level) {
  if (s == "low") {
    level = Level::kLow;
  } else if (s == "high") {
    level = Level::kHigh;
  } else {
    return Error::New("unknown level \"" + std::string(s) + "\"");
  }
  return {};
}

// Any value other than kHigh prints as low.
std::string MarshalText(Level level) { return level == Level::kHigh ? "high" : "low"; }

// A class with a text form through members; usable as a map key.
class Word {
 public:
  Word() = default;
  explicit Word(std::string s) : s_(std::move(s)) {}

  // Accepts only lowercase ASCII letters, the empty string included. Anything else fails with a
  // message that the decoder reports as it stands, both for the Tag field and for ByWord keys.
  static Result<Word> ParseText(std::string_view s) {
    if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
      return Error::New("bad word \"" + std::string(s) + "\"");
    }
    return Word(std::string(s));
  }
  // An exclamation mark is the one value that fails, so the encoding tests can force a MarshalText
  // error for a field and for a map key.
  Result<std::string> MarshalText() const {
    if (s_ == "!") return Error::New("unprintable word");
    return s_;
  }

  // The ordering lets Word be a std::map key, and the map's order is the order of the output,
  // alpha before zeta.
  friend auto operator<=>(const Word&, const Word&) = default;

 private:
  std::string s_;
};

// A tri-state boolean with its own JSON form: null reads as "unset".
class TriBool {
 public:
  TriBool() = default;
  explicit TriBool(std::string v) : v_(std::move(v)) {}
  const std::string& value() const { return v_; }

  // Receives the value's raw JSON text, so it sees null itself and stores unset, instead of the
  // decoder leaving the field alone. Any other text fails, and a string arrives with its quotes,
  // which is why the message for yes shows them.
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") {
      v_ = "unset";
    } else if (raw == "true" || raw == "false") {
      v_ = raw;
    } else {
      return Error::New("invalid opt.Bool value " + std::string(raw));
    }
    return {};
  }
  // Writes through the JsonWriter directly. Every value other than true or false, unset included,
  // goes out as null.
  Error MarshalJSON(JsonWriter& w) const {
    if (v_ == "true" || v_ == "false") {
      w.Bool(v_ == "true");
    } else {
      w.Null();
    }
    return {};
  }

  friend bool operator==(const TriBool&, const TriBool&) = default;

 private:
  std::string v_;
};

struct Point {
  int32_t X = 0;
  int32_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
// Lists the fields to encode and decode, in output order. A field with no name given is keyed by
// its member name, X and Y here.
NYX_JSON_FIELDS(Point, (X), (Y));

// One field of each kind the codec handles, so a single round trip exercises them all.
struct Everything {
  std::string Name;
  bool On = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  float F32 = 0;
  std::vector<std::string> List;
  std::optional<std::vector<int32_t>> MaybeList;
  std::optional<int32_t> MaybeInt;
  std::map<std::string, int32_t> ByName;
  std::map<int64_t, std::string> ById;
  std::map<Word, bool> ByWord;
  Point At;
  std::optional<Point> MaybeAt;
  std::vector<Point> Path;
  RawJSON Extra;
  std::vector<uint8_t> Blob;
  Color Tint = Color::kNone;
  Level Lvl = Level::kLow;
  Word Tag;
  TriBool Tri;
  std::vector<bool> Flags;
  friend bool operator==(const Everything&, const Everything&) = default;
};
// Name and Lvl get explicit keys and every other field uses its member name. The members of
// kFilledJson follow the order of this list.
NYX_JSON_FIELDS(Everything, (Name, "name"), (On), (I8), (I16), (I32), (I64), (U8), (U16), (U32),
                (U64), (F64), (F32), (List), (MaybeList), (MaybeInt), (ByName), (ById), (ByWord),
                (At), (MaybeAt), (Path), (Extra), (Blob), (Tint), (Lvl, "level"), (Tag), (Tri),
                (Flags));

// Every field is set to a value that differs from its default, with integers at the extremes of
// their types, so a dropped or truncated field shows in the comparison. MaybeAt alone stays empty,
// to check that an empty optional record is written as null.
Everything Filled() {
  Everything e;
  e.Name = "n<1>";
  e.On = true;
  e.I8 = std::numeric_limits<int8_t>::min();
  e.I16 = std::numeric_limits<int16_t>::min();
  e.I32 = std::numeric_limits<int32_t>::min();
  e.I64 = std::numeric_limits<int64_t>::min();
  e.U8 = std::numeric_limits<uint8_t>::max();
  e.U16 = std::numeric_limits<uint16_t>::max();
  e.U32 = std::numeric_limits<uint32_t>::max();
  e.U64 = std::numeric_limits<uint64_t>::max();
  e.F64 = 0.5;
  e.F32 = 0.1f;
  e.List = {"a", ""};
  // An engaged but empty list, written as [] rather than null.
  e.MaybeList.emplace();
  e.MaybeInt = 7;
  // Given out of order: the map sorts them, so a is written before b.
  e.ByName = {{"b", 2}, {"a", 1}};
  // Integer keys are written as strings and come out in text order, so -1, 10 and 9 appear in that
  // order in kFilledJson.
  e.ById = {{10, "ten"}, {9, "nine"}, {-1, "neg"}};
  e.ByWord = {{Word("zeta"), true}, {Word("alpha"), false}};
  e.At = {1, 2};
  e.Path = {{3, 4}};
  // Raw JSON is copied into the output as it stands.
  e.Extra = RawJSON(R"({"k":[1,2]})");
  // A byte vector is written as one base64 string, not as an array of numbers.
  e.Blob = {0, 1, 2, 253, 254, 255};
  e.Tint = Color::kBlue;
  e.Lvl = Level::kHigh;
  e.Tag = Word("tag");
  e.Tri = TriBool("true");
  e.Flags = {true, false};
  return e;
}

constexpr std::string_view kFilledJson =
    R"({"name":"n\u003c1\u003e","On":true,"I8":-128,"I16":-32768,"I32":-2147483648,)"
    R"("I64":-9223372036854775808,"U8":255,"U16":65535,"U32":4294967295,)"
    R"("U64":18446744073709551615,"F64":0.5,"F32":0.1,"List":["a",""],"MaybeList":[],)"
    R"("MaybeInt":7,"ByName":{"a":1,"b":2},"ById":{"-1":"neg","10":"ten","9":"nine"},)"
    R"("ByWord":{"alpha":false,"zeta":true},"At":{"X":1,"Y":2},"MaybeAt":null,)"
    R"("Path":[{"X":3,"Y":4}],"Extra":{"k":[1,2]},"Blob":"AAEC/f7/","Tint":2,"level":"high",)"
    R"("Tag":"tag","Tri":true,"Flags":[true,false]})";

// Decoding the text back must restore every field, so encoding and decoding agree on each kind.
TEST(JsonRecord, EveryFieldKindRoundTrips) {
  Result<std::string> out = JsonEncode(Filled());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, kFilledJson);

  Everything back;
  ASSERT_FALSE(JsonDecode(*out, back));
  EXPECT_TRUE(back == Filled());
}

struct Settings {
  std::string Version = "2.0.0";
  std::string HostName;
  bool RouterEnabled = false;
  std::string RouteCidr;
};
NYX_JSON_FIELDS(Settings, (Version, "version"), (HostName, "hostname"),
                (RouterEnabled, "router_enabled"), (RouteCidr, "route_cidr"));

// Indented output puts each member on its own line, with a space after the colon and no trailing
// newline. On decode, absent fields keep their defaults, so version stays 2.0.0. A key in another
// case still matches, as HOSTNAME does, and unknown keys are skipped with whatever they hold.
TEST(JsonRecord, SettingsFileShape) {
  EXPECT_EQ(*JsonEncodeIndent(Settings{}, "", "  "),
            "{\n"
            "  \"version\": \"2.0.0\",\n"
            "  \"hostname\": \"\",\n"
            "  \"router_enabled\": false,\n"
            "  \"route_cidr\": \"\"\n"
            "}");

  Settings s;
  ASSERT_FALSE(JsonDecode(R"({"route_cidr":"10.0.0.0/8","HOSTNAME":"box","extra":[{"x":1}]})", s));
  EXPECT_EQ(s.Version, "2.0.0");
  EXPECT_EQ(s.HostName, "box");
  EXPECT_FALSE(s.RouterEnabled);
  EXPECT_EQ(s.RouteCidr, "10.0.0.0/8");
}

struct Keys {
  std::string Lower;
  std::string Upper;
  std::string Kind;
  std::string Service;
  std::string Id;
};
NYX_JSON_FIELDS(Keys, (Lower, "name"), (Upper, "Name"), (Kind, "kind"), (Service, "service"),
                (Id, "ID"));

// Each input sets at most one field. An exact key match is tried first. Failing that, keys are
// compared with case folded and the first field in declaration order wins, so NAME goes to Lower,
// not Upper. Folding also covers the non-ASCII letters that fold to ASCII ones. Near misses, a
// trailing space and the empty key match no field.
TEST(JsonRecord, KeysMatchExactlyFirstThenWithoutCase) {
  const struct {
    std::string_view in;
    std::string Keys::*field;  // null: no field is set
  } cases[] = {
      {R"({"name":"v"})", &Keys::Lower},
      {R"({"Name":"v"})", &Keys::Upper},          // exact beats the case-insensitive match
      {R"({"NAME":"v"})", &Keys::Lower},          // folded: the first field in order wins
      {R"({"nAmE":"v"})", &Keys::Lower},
      {R"({"n\u0061me":"v"})", &Keys::Lower},     // keys are compared unescaped
      {R"({"KIND":"v"})", &Keys::Kind},
      {R"({"\u212aind":"v"})", &Keys::Kind},      // KELVIN SIGN folds to K
      {R"({"\u017fERVICE":"v"})", &Keys::Service},  // LONG S folds to S
      {R"({"\u0130d":"v"})", &Keys::Id},          // dotted capital I folds to I
      {R"({"id":"v"})", &Keys::Id},
      {R"({"nam":"v","names":"v","name ":"v","":"v"})", nullptr},
  };
  // Trailing space makes the decoder match keys in place in the input (it needs a margin).
  for (const std::string pad : {"", "                                        "}) {
    for (const auto& c : cases) {
      const std::string in = std::string(c.in) + pad;
      Keys k;
      ASSERT_FALSE(JsonDecode(in, k)) << in;
      // Every field is checked, so a key that sets the wrong field, or two fields, fails.
      for (auto field : {&Keys::Lower, &Keys::Upper, &Keys::Kind, &Keys::Service, &Keys::Id}) {
        EXPECT_EQ(k.*field, field == c.field ? "v" : "") << in;
      }
    }
  }
}

// Unknown members are skipped whole however deeply they nest, even inside a nested record (Z in
// At), and the fields after them still decode.
TEST(JsonRecord, UnknownKeysAreSkippedWhateverTheyHold) {
  Everything e;
  ASSERT_FALSE(JsonDecode(R"({"junk":{"a":[1,{"b":null,"c":[[],{}]}],"d":"\u1234\""},)"
                          R"("name":"kept","more":[[[-1.5e3]]],"t":true,"n":null,"s":"x",)"
                          R"("At":{"Z":{"deep":[1]},"X":4}})",
                          e));
  EXPECT_EQ(e.Name, "kept");
  EXPECT_EQ(e.At, (Point{4, 0}));
}

// Null leaves plain values, records and types with a text form untouched, but it resets optionals
// to empty and clears vectors, maps and byte blobs.
TEST(JsonRecord, NullLeavesValuesButEmptiesOptionalsVectorsAndMaps) {
  Everything e = Filled();
  ASSERT_FALSE(JsonDecode(R"({"name":null,"On":null,"I32":null,"F64":null,"At":null,"Tag":null,)"
                          R"("level":null,"Tint":null,"List":null,"MaybeList":null,)"
                          R"("MaybeInt":null,"ByName":null,"Blob":null})",
                          e));
  const Everything f = Filled();
  EXPECT_EQ(e.Name, f.Name);
  EXPECT_EQ(e.On, f.On);
  EXPECT_EQ(e.I32, f.I32);
  EXPECT_EQ(e.F64, f.F64);
  EXPECT_EQ(e.At, f.At);
  EXPECT_TRUE(e.Tag == f.Tag);
  EXPECT_EQ(e.Lvl, f.Lvl);
  EXPECT_EQ(e.Tint, f.Tint);
  EXPECT_TRUE(e.List.empty());
  EXPECT_FALSE(e.MaybeList.has_value());
  EXPECT_FALSE(e.MaybeInt.has_value());
  EXPECT_TRUE(e.ByName.empty());
  EXPECT_TRUE(e.Blob.empty());
}

// An optional list tells absent from empty. A missing key leaves it disengaged and it is written
// as null, while [] makes it engaged and empty and it is written back as [].
TEST(JsonRecord, AbsentListIsNotAnEmptyList) {
  Everything absent;
  ASSERT_FALSE(JsonDecode("{}", absent));
  EXPECT_FALSE(absent.MaybeList.has_value());

  Everything empty;
  ASSERT_FALSE(JsonDecode(R"({"MaybeList":[]})", empty));
  ASSERT_TRUE(empty.MaybeList.has_value());
  EXPECT_TRUE(empty.MaybeList->empty());

  Everything list;
  ASSERT_FALSE(JsonDecode(R"({"MaybeList":[3,4]})", list));
  EXPECT_EQ(list.MaybeList, (std::vector<int32_t>{3, 4}));

  EXPECT_NE(JsonEncode(absent)->find(R"("MaybeList":null)"), std::string::npos);
  EXPECT_NE(JsonEncode(empty)->find(R"("MaybeList":[])"), std::string::npos);
}

// A value of the wrong JSON kind gives Go's type-error text. The message names the JSON kind, the
// field path led by the innermost record's type name (Point.At.X), and the wanted type in Go
// spelling, such as []string or map[string]int32. For an array element the path is the array's
// field. A map key that fails to parse as a number is named in the message. Errors from a type's
// own parser and from base64 decoding are not wrapped.
TEST(JsonRecord, WrongKindsNameTheFieldAndType) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Everything.name of type string"},
      {R"({"On":"yes"})", "json: cannot unmarshal string into field Everything.On of type bool"},
      {R"({"I32":true})", "json: cannot unmarshal bool into field Everything.I32 of type int32"},
      {R"({"List":{}})", "json: cannot unmarshal object into field Everything.List of type []string"},
      {R"({"List":["a",1]})", "json: cannot unmarshal number into field Everything.List of type string"},
      {R"({"MaybeList":"x"})",
       "json: cannot unmarshal string into field Everything.MaybeList of type []int32"},
      {R"({"ByName":[]})",
       "json: cannot unmarshal array into field Everything.ByName of type map[string]int32"},
      {R"({"At":[]})", "json: cannot unmarshal array into field Everything.At of type Point"},
      {R"({"At":{"X":"1"}})", "json: cannot unmarshal string into field Point.At.X of type int32"},
      {R"({"Path":[{"Y":{}}]})", "json: cannot unmarshal object into field Point.Path.Y of type int32"},
      {R"({"Tint":"blue"})", "json: cannot unmarshal string into field Everything.Tint of type Color"},
      {R"({"Tag":1})", "json: cannot unmarshal number into field Everything.Tag of type Word"},
      {R"({"ById":{"x":"a"}})", "json: cannot unmarshal number x into field Everything.ById of type int64"},
      {R"({"Blob":5})", "json: cannot unmarshal number into field Everything.Blob of type []uint8"},
      // Errors from a type's own parser come as they are.
      {R"({"Tag":"BAD"})", "bad word \"BAD\""},
      {R"({"level":"mid"})", "unknown level \"mid\""},
      {R"({"ByWord":{"BAD":true}})", "bad word \"BAD\""},
      {R"({"Tri":"yes"})", "invalid opt.Bool value \"yes\""},
      {R"({"Blob":"AAE"})", "illegal base64 data at input byte 0"},
  };
  // Trailing space makes the decoder match keys in place in the input (it needs a margin).
  for (const std::string pad : {"", "                                        "}) {
    for (const auto& c : cases) {
      const std::string in = std::string(c.in) + pad;
      Everything e;
      Error err = JsonDecode(in, e);
      ASSERT_TRUE(err) << in;
      EXPECT_EQ(err.Text(), c.want) << in;
    }
  }
}

// A type error is saved and decoding goes on, so later fields are still set (On, I16) and the
// first type error is the one returned, even though I8's 1000 is also out of range. A syntax error
// anywhere replaces a saved type error.
TEST(JsonRecord, DecodingGoesOnAfterAWrongKindButASyntaxErrorWins) {
  Everything e;
  Error err = JsonDecode(R"({"name":5,"On":true,"I8":1000,"I16":7})", e);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number into field Everything.name of type string");
  EXPECT_TRUE(Is(err, kErrJsonType));
  EXPECT_TRUE(e.On);
  EXPECT_EQ(e.I16, 7);

  Everything f;
  err = JsonDecode(R"({"name":5,"On":true,})", f);
  EXPECT_EQ(err.Text(), "invalid character '}' looking for beginning of object key string");
  EXPECT_TRUE(Is(err, kErrJsonSyntax));
}

// Decodes into a value-initialised T and returns the error text, empty on success, so the cases
// can list expected messages as strings.
template <class T>
std::string DecodeError(std::string_view in) {
  T v{};
  Error err = JsonDecode(in, v);
  return err ? err.Text() : "";
}

// Integers accept only plain integer text: a fraction or an exponent fails even when the value is
// whole (1.0, 1e2), and a value outside the type's range names the number. -0 fits a signed type
// but not an unsigned one. Floats fail when the value overflows, so 1e39 is too big for float
// while the largest float, 3.4028235e38, passes.
TEST(JsonDecode, IntegersMustBeWholeAndInRange) {
  const struct {
    std::string (*decode)(std::string_view);
    std::string_view in;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {&DecodeError<int8_t>, "-128", ""},
      {&DecodeError<int8_t>, "127", ""},
      {&DecodeError<int8_t>, "-0", ""},
      {&DecodeError<int8_t>, "128", "json: cannot unmarshal number 128 into value of type int8"},
      {&DecodeError<int8_t>, "-129", "json: cannot unmarshal number -129 into value of type int8"},
      {&DecodeError<uint8_t>, "255", ""},
      {&DecodeError<uint8_t>, "256", "json: cannot unmarshal number 256 into value of type uint8"},
      {&DecodeError<uint8_t>, "-1", "json: cannot unmarshal number -1 into value of type uint8"},
      {&DecodeError<uint8_t>, "-0", "json: cannot unmarshal number -0 into value of type uint8"},
      {&DecodeError<int32_t>, "1.0", "json: cannot unmarshal number 1.0 into value of type int32"},
      {&DecodeError<int32_t>, "1e2", "json: cannot unmarshal number 1e2 into value of type int32"},
      {&DecodeError<int32_t>, "\"1\"", "json: cannot unmarshal string into value of type int32"},
      {&DecodeError<int64_t>, "9223372036854775807", ""},
      {&DecodeError<int64_t>, "-9223372036854775808", ""},
      {&DecodeError<int64_t>, "9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {&DecodeError<uint64_t>, "18446744073709551615", ""},
      {&DecodeError<uint64_t>, "18446744073709551616",
       "json: cannot unmarshal number 18446744073709551616 into value of type uint64"},
      {&DecodeError<uint64_t>, "100000000000000000000000000000",
       "json: cannot unmarshal number 100000000000000000000000000000 into value of type uint64"},
      {&DecodeError<double>, "1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
      {&DecodeError<float>, "1e39", "json: cannot unmarshal number 1e39 into value of type float32"},
      {&DecodeError<float>, "3.4028235e38", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.want) << c.in;
}

// Parsing rounds to nearest. 9007199254740993 is 2^53 + 1, halfway between two doubles, and it
// rounds to the even one, 2^53. Values below the smallest subnormal become zero and keep their
// sign.
TEST(JsonDecode, FloatsAreCorrectlyRounded) {
  const struct {
    std::string_view in;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"-0", -0.0},
      {"1e-400", 0.0},  // underflow rounds to zero, as in Go
      {"-1e-400", -0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"4.9406564584124654e-324", 5e-324},
  };
  for (const auto& c : cases) {
    // A start value of 7 shows the decode wrote its result, even when that result is zero.
    double d = 7;
    ASSERT_FALSE(JsonDecode(c.in, d)) << c.in;
    EXPECT_EQ(d, c.want) << c.in;
    EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.in;
  }
}

TEST(JsonDecode, PlainDecimalsMatchTheFullParser) {
  // Plain decimals take a shorter path: it must give the full parser's double, bit for bit.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 == 0 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 18);
    for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // Skips numbers with a leading zero, which JSON does not allow; a lone 0 stays.
    if (int_digits > 1 && text[text.size() - static_cast<size_t>(int_digits)] == '0') continue;
    // Three numbers in four get a fraction of 1 to 25 digits, which is more digits than a double
    // holds.
    if (rng() % 4 != 0) {
      text += '.';
      const int frac_digits = 1 + static_cast<int>(rng() % 25);
      for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    }
    double want = 0;
    // std::from_chars gives the correctly rounded double to compare against.
    auto res = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(res.ec, std::errc()) << text;
    double got = 7;
    ASSERT_FALSE(JsonDecode(text, got)) << text;
    // Comparing bit patterns also tells -0 from 0.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << text;
  }
}

// Encoding writes enough digits for decoding to give back the same double, sign of zero included,
// across subnormals, the extremes and values with long decimal expansions.
TEST(JsonDecode, FloatsRoundTripThroughText) {
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 1e21, 1e-7, 123.456, -0.0, 5e-324, 2.5e-308,
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::epsilon(), 9007199254740993.0}) {
    std::string text = *JsonEncode(v);
    double back = 7;
    ASSERT_FALSE(JsonDecode(text, back)) << text;
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(std::signbit(back), std::signbit(v)) << text;
  }
}

// A record large enough that arrays of it are reserved from an estimate.
struct Wide {
  std::string A, B, C, D, E;
  int64_t N = 0;
};
NYX_JSON_FIELDS(Wide, (A), (B), (C), (D), (E), (N));
struct WideList {
  std::vector<Wide> Items;
  std::string Tail;
};
NYX_JSON_FIELDS(WideList, (Items), (Tail));

TEST(JsonDecode, LongArraysOfRecordsAreSizedToFit) {
  // Short elements first and a long tail after the array (the estimate overshoots), long
  // elements first (it undershoots), and few elements: every element arrives, in order, and
  // little room is left spare.
  for (const auto& [count, long_first, tail] :
       {std::tuple{40, false, 20000}, std::tuple{40, true, 0}, std::tuple{1000, false, 0},
        std::tuple{17, true, 5000}, std::tuple{16, false, 0}, std::tuple{5, false, 0}}) {
    std::string in = R"({"Items":[)";
    for (int i = 0; i < count; ++i) {
      if (i > 0) in += ',';
      // With long_first the first 16 elements are long and the rest short, otherwise the other way
      // round. A long element holds 200 a's and a short one holds 1.
      const bool is_long = (i < 16) == long_first;
      in += R"({"A":")" + std::string(is_long ? 200 : 1, 'a') + R"(","N":)" + std::to_string(i) + "}";
    }
    in += R"(],"Tail":")" + std::string(static_cast<size_t>(tail), 't') + R"("})";
    WideList w;
    ASSERT_FALSE(JsonDecode(in, w)) << count;
    ASSERT_EQ(w.Items.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(w.Items[static_cast<size_t>(i)].N, i);
    // Spare capacity may be at most size/16, that is 2 for 40 elements and 62 for 1000, whether
    // the estimate was high or low.
    EXPECT_LE(w.Items.capacity() - w.Items.size(), w.Items.size() / 16) << count;
    EXPECT_EQ(w.Tail.size(), static_cast<size_t>(tail));
  }
}

TEST(JsonDecode, ArraysReuseElementsAndMapsMergeEntries) {
  // Existing elements are decoded into, as Go reuses a slice's elements; extra ones go.
  std::vector<Point> v = {{1, 2}, {3, 4}};
  // With one element given, the first is decoded in place and keeps Y=2, and the second is
  // dropped.
  ASSERT_FALSE(JsonDecode(R"([{"X":5}])", v));
  EXPECT_EQ(v, (std::vector<Point>{{5, 2}}));
  // The kept element (5,2) takes Y=6 and keeps X=5. The new second element starts from a default
  // Point, so it ends as X=7, Y=0.
  ASSERT_FALSE(JsonDecode(R"([{"Y":6},{"X":7}])", v));
  EXPECT_EQ(v, (std::vector<Point>{{5, 6}, {7, 0}}));
  ASSERT_FALSE(JsonDecode("[]", v));
  EXPECT_TRUE(v.empty());

  // Other entries stay; a key that comes again gets a fresh value.
  std::map<std::string, Point> m = {{"a", {1, 1}}, {"b", {2, 2}}};
  // Unlike an array element, b is replaced by a fresh Point, so its X drops to 0.
  ASSERT_FALSE(JsonDecode(R"({"b":{"Y":9},"c":{"X":3}})", m));
  EXPECT_EQ(m, (std::map<std::string, Point>{{"a", {1, 1}}, {"b", {0, 9}}, {"c", {3, 0}}}));
}

TEST(JsonDecode, FreshArraysHoldEveryElementInExactlySizedVectors) {
  // Lengths around the point where short arrays stop being collected on the stack.
  for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 100, 1000}) {
    std::string points = "[", words = "[", numbers = "[";
    for (size_t i = 0; i < n; ++i) {
      const char* sep = i == 0 ? "" : ",";
      points += sep + std::string(R"({"X":)") + std::to_string(i) + "}";
      words += sep + std::string("\"w") + std::to_string(i) + std::string(20, 'x') + "\"";
      numbers += sep + std::to_string(i);
    }
    points += "]", words += "]", numbers += "]";
    std::vector<Point> p;
    std::vector<std::string> w;
    std::optional<std::vector<int64_t>> num;
    ASSERT_FALSE(JsonDecode(points, p)) << n;
    ASSERT_FALSE(JsonDecode(words, w)) << n;
    ASSERT_FALSE(JsonDecode(numbers, num)) << n;
    ASSERT_EQ(p.size(), n);
    ASSERT_EQ(w.size(), n);
    ASSERT_EQ(num->size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(p[i], (Point{static_cast<int32_t>(i), 0}));
      EXPECT_EQ(w[i], "w" + std::to_string(i) + std::string(20, 'x'));
      EXPECT_EQ((*num)[i], static_cast<int64_t>(i));
    }
    // The records keep no spare room to speak of.
    EXPECT_LE(p.capacity(), n + n / 16) << n;
    EXPECT_LE(w.capacity(), n + n / 16) << n;
  }

  // A failure inside an array still fails the decode, keeping what was read (as before).
  std::vector<std::string> w;
  // A truncated array is still a failure.
  EXPECT_TRUE(JsonDecode(R"(["a","b",)", w));
  std::vector<std::string> w2;
  // The element of the wrong kind stays default and decoding goes on past it, so c is read, but
  // the error is still returned.
  EXPECT_TRUE(JsonDecode(R"(["a",1,"c"])", w2));
  EXPECT_EQ(w2, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonRecord, KeysMatchInAnyOrderSpacingAndEscaping) {
  Everything want = Filled();
  // The members of kFilledJson in reverse order must give the same record.
  Everything e;
  // Decoding in the original order first confirms the baseline that the reversed text is compared
  // with.
  ASSERT_FALSE(JsonDecode(kFilledJson, e));
  ASSERT_EQ(e, want);
  std::vector<std::string> members;
  {
    JsonReader r(kFilledJson);
    r.BeginObject();
    JsonReader::Seq seq;
    std::string_view key;
    // NextMemberRaw gives each key as it appears in the input, with its quotes, so key, colon and
    // the skipped value together rebuild a valid member.
    while (r.NextMemberRaw(seq, key)) {
      members.push_back(std::string(key) + ":" + std::string(r.SkipValue()));
    }
    ASSERT_FALSE(r.Finish());
  }
  std::string reversed = "{";
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it != members.rbegin()) reversed += ",";
    reversed += *it;
  }
  reversed += "}";
  Everything r;
  ASSERT_FALSE(JsonDecode(reversed, r));
  EXPECT_EQ(r, want);

  const struct {
    std::string_view in;
    std::string_view name;
  } cases[] = {
      {R"({"name" : "a"})", "a"},            // space before the colon
      {"{\"name\"\n:\"b\"}", "b"},           // newline before the colon
      {R"({"na\u006de":"c"})", "c"},          // escaped key
      {R"({"NAME":"d"})", "d"},              // other case
      {"{\"n\xc3\x80me\":\"e\"}", ""},        // a different letter: unknown
      {R"({"On":true,"I8":1,"List":[],"Blob":"","name":"f"})", "f"},  // far ahead of the hint
  };
  for (const auto& c : cases) {
    Everything x;
    ASSERT_FALSE(JsonDecode(c.in, x)) << c.in;
    EXPECT_EQ(x.Name, c.name) << c.in;
  }
}

// RawJSON keeps the value's exact bytes, including inner spacing, escapes, trailing zeros and
// invalid UTF-8, but not the whitespace around it. Null is stored as the text null rather than
// ignored.
TEST(JsonDecode, RawJsonKeepsTheExactBytes) {
  Everything e;
  ASSERT_FALSE(JsonDecode("{\"Extra\" :  { \"a\" : [1, 2.50, \"\\u00e9\xff\"] }  }", e));
  EXPECT_EQ(e.Extra.str(), "{ \"a\" : [1, 2.50, \"\\u00e9\xff\"] }");

  ASSERT_FALSE(JsonDecode(R"({"Extra":null})", e));
  EXPECT_EQ(e.Extra.str(), "null");

  std::vector<RawJSON> list;
  ASSERT_FALSE(JsonDecode(R"([ 1 ,"two", {"three":3} , [] ])", list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].str(), "1");
  EXPECT_EQ(list[1].str(), R"("two")");
  EXPECT_EQ(list[2].str(), R"({"three":3})");
  EXPECT_EQ(list[3].str(), "[]");
}

// A type with its own JSON form is handed null, unlike plain fields, which null leaves untouched.
TEST(JsonDecode, OwnJsonFormsSeeNull) {
  Everything e;
  ASSERT_FALSE(JsonDecode(R"({"Tri":null})", e));
  EXPECT_EQ(e.Tri.value(), "unset");
  ASSERT_FALSE(JsonDecode(R"({"Tri":false})", e));
  EXPECT_EQ(e.Tri.value(), "false");
  EXPECT_EQ(*JsonEncode(TriBool("unset")), "null");
}

// Blobs take standard padded base64, and CR and LF are ignored. The error offset points into the
// base64 text, so AAECAA fails at 4, where its incomplete second group begins. The URL-safe
// characters - and _ are rejected, and a JSON array of numbers is also accepted for a byte vector.
TEST(JsonDecode, Base64Blobs) {
  const struct {
    std::string_view in;
    std::vector<uint8_t> want;
    std::string_view err;
  } cases[] = {
      {R"("")", {}, ""},
      {R"("AA==")", {0}, ""},
      {R"("AAE=")", {0, 1}, ""},
      {R"("AAEC")", {0, 1, 2}, ""},
      {R"("AA\r\nEC\n")", {0, 1, 2}, ""},
      {R"("AA")", {}, "illegal base64 data at input byte 0"},
      {R"("AAECAA")", {}, "illegal base64 data at input byte 4"},
      {R"("A===")", {}, "illegal base64 data at input byte 1"},
      {R"("AA=")", {}, "illegal base64 data at input byte 3"},
      {R"("AA=A")", {}, "illegal base64 data at input byte 2"},
      {R"("AA==AA==")", {}, "illegal base64 data at input byte 4"},
      {R"("AA-_")", {}, "illegal base64 data at input byte 2"},
      {R"([1, 2, 255])", {1, 2, 255}, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    Error err = JsonDecode(c.in, got);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// Each malformed or oversized input must return an error, and a top-level value that is not an
// object fails for a record. The depth limit applies whether the deep value sits in a typed field,
// in raw JSON or under an unknown key.
TEST(JsonDecode, HostileInputIsAnErrorNeverACrash) {
  std::string deep_in_field = R"({"Path":)" + std::string(1'000'000, '[');
  std::string deep_in_raw = R"({"Extra":)" + std::string(1'000'000, '[');
  std::string deep_unknown = R"({"x":)" + std::string(1'000'000, '[');
  std::string long_string = R"({"name":")" + std::string(2000, 'a') + R"("})";
  std::string long_array = R"({"List":[)";
  for (int i = 0; i < 2000; ++i) long_array += "\"\",";
  long_array += "\"\"]}";

  JsonLimits limits;
  limits.max_string_bytes = 1000;
  limits.max_array_len = 1000;
  const struct {
    std::string name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"whitespace", " \n"},
      {"truncated", R"({"name":"abc)"},
      {"deep in a field", deep_in_field},
      {"deep in raw JSON", deep_in_raw},
      {"deep in an unknown key", deep_unknown},
      {"string over the limit", long_string},
      {"array over the limit", long_array},
      {"trailing garbage", R"({"name":"x"} {})"},
      {"top-level array", "[]"},
      {"top-level string", R"("x")"},
  };
  for (const auto& c : cases) {
    Everything e;
    EXPECT_TRUE(JsonDecode(c.in, e, limits)) << c.name;
  }

  // Every proper prefix of a valid document fails.
  const std::string_view doc = kFilledJson;
  // Cutting kFilledJson short at any point, down to empty, must fail.
  for (size_t n = 0; n < doc.size(); ++n) {
    Everything e;
    EXPECT_TRUE(JsonDecode(doc.substr(0, n), e)) << n;
  }

  JsonLimits small;
  // The 12-byte input below is over the 8-byte max_input_bytes, so it fails with the limit kind.
  small.max_input_bytes = 8;
  Everything e;
  Error err = JsonDecode(R"({"name":"x"})", e, small);
  EXPECT_TRUE(Is(err, kErrJsonLimit)) << err.Text();

  // Invalid UTF-8 is no error: it becomes U+FFFD.
  ASSERT_FALSE(JsonDecode("{\"name\":\"a\xff\"}", e));
  EXPECT_EQ(e.Name, "a\xef\xbf\xbd");
}

// A few bytes of input each that become a large value: the decoded-memory budget stops them.
struct Bulky {
  // Not listed in NYX_JSON_FIELDS, so only its size matters: each element takes over 1000 bytes
  // once decoded.
  char payload[1000] = {};
  int32_t X = 0;
};
NYX_JSON_FIELDS(Bulky, (X));

// The decoder keeps a budget for decoded values that grows at 16 bytes per input byte. Twenty
// thousand {} elements are about 60 KB of input, which gives a budget near 1 MB, but the records
// take about 20 MB, so they fail. Fifty records take about 50 KB, under the 64 KiB floor.
TEST(JsonDecode, DecodedMemoryIsBoundedByTheInputSize) {
  const auto many = [](std::string_view prefix, std::string_view element, std::string_view suffix,
                       int n) {
    std::string s(prefix);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += element;
    }
    s += suffix;
    return s;
  };
  const auto map_in = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    return s + "}";
  };
  JsonLimits limits;
  limits.decoded_bytes_floor = 64 << 10;
  limits.decoded_bytes_per_input_byte = 16;
  const struct {
    std::string name;
    std::string in;
    bool fails;
  } cases[] = {
      // 3 bytes per element, about 1 KB each decoded: over the budget.
      {"array of empty records", many("[", "{}", "]", 20'000), true},
      {"array of nulls", many("[", "null", "]", 20'000), true},
      {"map of empty records", map_in(20'000), true},
      // Within the floor.
      {"a few empty records", many("[", "{}", "]", 50), false},
      {"a few map entries", map_in(50), false},
      // A key given again replaces its entry and takes no more memory.
      {"one map entry given many times", many("{", R"("k":{})", "}", 20'000), false},
  };
  for (const auto& c : cases) {
    Error err;
    // Inputs starting with a brace decode into a map and the others into a vector.
    if (c.in[0] == '{') {
      std::map<std::string, Bulky> m;
      err = JsonDecode(c.in, m, limits);
    } else {
      std::vector<Bulky> v;
      err = JsonDecode(c.in, v, limits);
    }
    if (c.fails) {
      EXPECT_TRUE(Is(err, kErrJsonLimit)) << c.name << ": " << err.Text();
      EXPECT_NE(err.Text().find("json: decoded values would take more than"), std::string::npos)
          << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }

  // Elements decoded into a vector that already holds some are counted only when added.
  std::vector<Bulky> reused(20'000);
  EXPECT_FALSE(JsonDecode(many("[", "{}", "]", 20'000), reused, limits));
  std::vector<Bulky> grown(10);
  EXPECT_TRUE(Is(JsonDecode(many("[", "{}", "]", 20'000), grown, limits), kErrJsonLimit));
}

struct Sparse {
  std::string S;
  bool B = false;
  int32_t I = 0;
  double D = 0;
  std::vector<int32_t> V;
  std::map<std::string, int32_t> M;
  std::optional<int32_t> P;
  Point Rec;
  Color E = Color::kNone;
  RawJSON Raw;
  Point ZRec;
  std::optional<std::vector<int32_t>> ZList;
  double ZD = 0;
};
// omitempty drops false, zero, empty strings, empty containers and empty optionals, but a record
// is never empty. omitzero drops a value equal to its zero value.
NYX_JSON_FIELDS(Sparse, (S, omitempty), (B, omitempty), (I, omitempty), (D, omitempty),
                (V, omitempty), (M, omitempty), (P, omitempty), (Rec, omitempty), (E, omitempty),
                (Raw, omitempty), (ZRec, omitzero), (ZList, omitzero), (ZD, omitzero));

TEST(JsonEncode, OmitEmptyAndOmitZero) {
  // A nested record is never "empty"; omitzero drops it at its zero value.
  EXPECT_EQ(*JsonEncode(Sparse{}), R"({"Rec":{"X":0,"Y":0}})");

  Sparse s;
  s.S = "s";
  s.B = true;
  s.I = -1;
  s.D = 0.25;
  s.V = {0};
  s.M = {{"k", 0}};
  s.P = 0;  // present, though zero
  // kNone is 0, so only a non-zero enum is kept under omitempty.
  s.E = Color::kRed;
  // Raw JSON holding [] is present and is written as given.
  s.Raw = RawJSON("[]");
  s.ZRec = {0, 1};
  s.ZList.emplace();  // present and empty is not zero
  s.ZD = -0.0;        // neither is -0
  EXPECT_EQ(*JsonEncode(s),
            R"({"S":"s","B":true,"I":-1,"D":0.25,"V":[0],"M":{"k":0},"P":0,"Rec":{"X":0,"Y":0},)"
            R"("E":1,"Raw":[],"ZRec":{"X":0,"Y":1},"ZList":[],"ZD":-0})");
}

// Indentation applies to nested records and arrays, while raw JSON keeps its own spacing. Only the
// whitespace around the raw value is dropped.
TEST(JsonEncode, IndentsNestedRecordsButNotRawValues) {
  Everything e;
  e.Path = {{1, 2}};
  e.Extra = RawJSON(R"( {"a" : [ ] , "b":{"c":1}} )");
  std::string out = *JsonEncodeIndent(e, "", "  ");
  EXPECT_NE(out.find("  \"Path\": [\n    {\n      \"X\": 1,\n      \"Y\": 2\n    }\n  ],\n"),
            std::string::npos)
      << out;
  // A raw value is written verbatim, not re-indented.
  EXPECT_NE(out.find("  \"Extra\": {\"a\" : [ ] , \"b\":{\"c\":1}},\n"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '}');
}

// NaN and infinities cannot be written and fail with Go's texts for them. An error from
// MarshalText, for a field or for a map key, is wrapped with the type name. Raw JSON is checked
// when written, and a malformed value fails with the reader's syntax text.
TEST(JsonEncode, FailuresNameTheCause) {
  const struct {
    void (*set)(Everything&);
    std::string_view want;
  } cases[] = {
      {[](Everything& e) { e.F64 = std::nan(""); }, "json: unsupported value: NaN"},
      {[](Everything& e) { e.F32 = -std::numeric_limits<float>::infinity(); },
       "json: unsupported value: -Inf"},
      {[](Everything& e) { e.Tag = Word("!"); },
       "json: error calling MarshalText for type Word: unprintable word"},
      {[](Everything& e) { e.ByWord[Word("!")] = true; },
       "json: error calling MarshalText for type Word: unprintable word"},
      {[](Everything& e) { e.Extra = RawJSON("{bad"); },
       "json: error calling MarshalJSON for type RawJSON: "
       "invalid character 'b' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    Everything e;
    c.set(e);
    Result<std::string> out = JsonEncode(e);
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

// Used by one test only, so its field table is built on first use there, by racing threads.
struct Shared {
  std::string Name;
  std::vector<int32_t> Values;
};
NYX_JSON_FIELDS(Shared, (Name, "name"), (Values, "values"));

// Four threads decode the same type at once, each up to 100 times or until its first error. The
// NAME key needs case folding, and every thread must get the same result.
TEST(JsonRecord, FieldTablesAreSharedAcrossThreads) {
  std::vector<Error> errs(4);
  std::vector<Shared> got(4);
  {
    // The jthreads join when this block ends, so the results are read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < errs.size(); ++i) {
      threads.emplace_back([&, i] {
        // The loop stops at a thread's first error, so that error is the one kept for the check
        // below.
        for (int n = 0; n < 100 && !errs[i]; ++n) {
          errs[i] = JsonDecode(R"({"NAME":"x","values":[1,2,3]})", got[i]);
        }
      });
    }
  }
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(got[i].Name, "x");
    EXPECT_EQ(got[i].Values, (std::vector<int32_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace nyx
