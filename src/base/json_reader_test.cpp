/*
 * Checks the pull-style JSON reader on its own: the error texts and kinds for bad syntax, which
 * documents it accepts, how strings are unescaped and invalid UTF-8 replaced, and how containers
 * are walked. A reader is built over the input and driven by Peek, which reports the next value's
 * kind. Then come BeginObject or BeginArray with repeated NextMember or NextElement calls over a
 * Seq, or a single read or skip of a scalar. Finish ends the walk and returns the error the reader
 * kept. Limits on depth, string size and element counts come in through JsonLimits, and a syntax
 * error takes precedence over a decoding error saved earlier.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nyx {
namespace {

// Reads one value of any shape through the reader, as the typed decoder does, and finishes.
Error ReadAll(std::string_view in, const JsonLimits& limits = {}) {
  // SkipValue consumes one value of any kind without storing it, so only syntax and depth are
  // checked here.
  JsonReader r(in, limits);
  r.SkipValue();
  // Finish returns the reader's error, and the cases with bytes after a complete value show that
  // it also reports what is left over.
  return r.Finish();
}

// Each case feeds one malformed input and expects both the exact message and the syntax kind.
// Truncation anywhere, even inside an escape, a number or a literal, gives the end-of-input text,
// while a wrong byte is named along with the place where the scanner was. A byte order mark is not
// skipped, and a leading zero ends the number, so in 01 the 1 counts as trailing.
TEST(JsonReader, SyntaxErrorsUseGoTexts) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("ab\)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Error err = ReadAll(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want) << c.in;
    // Text and Is are checked separately: the message must match and the error must also carry the
    // syntax kind.
    EXPECT_TRUE(Is(err, kErrJsonSyntax)) << c.in;
  }
}

// Bytes inside strings are not validated when a value is skipped: invalid UTF-8 and a lone
// surrogate escape are accepted, and replacing them is left to ReadString, tested next.
TEST(JsonReader, AcceptsValidDocuments) {
  for (std::string_view in : {
           "0", "-0", "-1.5e+10", "1E-2", "true", "false", "null", R"("")", "[]", "{}",
           " [ 1 , { \"a\" : [ ] } , \"x\" ] ", R"({"a":{"b":{"c":[null,true,false]}}})",
           "\"\xff\xfe invalid UTF-8 is accepted\"", R"("\ud800 lone surrogate")",
       }) {
    EXPECT_FALSE(ReadAll(in)) << in;
  }
}

// ReadString returns the unescaped text. Escapes become UTF-8, a surrogate pair joins into one
// code point, and a surrogate escape without its partner becomes U+FFFD. Raw bytes that are not
// valid UTF-8 are replaced one per byte, so a two-byte start of a three-byte sequence gives two
// U+FFFD, and an encoded surrogate or an overlong form counts as invalid too.
TEST(JsonReader, StringsUnescapeAndReplaceInvalidUtf8) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                 // a surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},                            // lone high
      {R"("\ude00x")", "\xef\xbf\xbdx"},                          // lone low
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},                  // high, then a non-surrogate
      {"\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},       // valid UTF-8 kept
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                           // one bad byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},               // truncated sequence: per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong
      {"\"\xff\\n\"", "\xef\xbf\xbd\n"},                          // bad byte, then an escape
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    ASSERT_EQ(r.Peek(), JsonKind::kString) << c.in;
    EXPECT_EQ(r.ReadString(), c.want) << c.in;
    // No error from Finish means the whole input was that one string, with nothing after it.
    EXPECT_FALSE(r.Finish()) << c.in;
  }
}

TEST(JsonReader, WalksContainersAndKeepsRawBytes) {
  JsonReader r(R"( {"a" : [1, "x"], "k\u0065y": { "n" : null } , "t":true} )");
  ASSERT_EQ(r.Peek(), JsonKind::kObject);
  r.BeginObject();
  // Each open container gets its own Seq, passed to every Next call for it; the nested array below
  // uses elems while seq stays with the object.
  JsonReader::Seq seq;
  std::string_view key;

  ASSERT_TRUE(r.NextMember(seq, key));
  EXPECT_EQ(key, "a");
  ASSERT_EQ(r.Peek(), JsonKind::kArray);
  r.BeginArray();
  JsonReader::Seq elems;
  ASSERT_TRUE(r.NextElement(elems));
  ASSERT_EQ(r.Peek(), JsonKind::kNumber);
  EXPECT_EQ(r.ReadNumber(), "1");
  ASSERT_TRUE(r.NextElement(elems));
  ASSERT_EQ(r.Peek(), JsonKind::kString);
  EXPECT_EQ(r.ReadRawString(), R"("x")");
  // False here means the array has ended, so the next NextMember call resumes the outer object.
  EXPECT_FALSE(r.NextElement(elems));

  ASSERT_TRUE(r.NextMember(seq, key));
  EXPECT_EQ(key, "key");
  EXPECT_EQ(r.SkipValue(), R"({ "n" : null })");

  ASSERT_TRUE(r.NextMember(seq, key));
  EXPECT_EQ(key, "t");
  ASSERT_EQ(r.Peek(), JsonKind::kBool);
  EXPECT_TRUE(r.ReadBool());
  EXPECT_FALSE(r.NextMember(seq, key));
  EXPECT_FALSE(r.Finish());
}

// Deep nesting must stop at the depth limit: a million open brackets and 200,000 open objects both
// fail with the limit kind, not the syntax kind, even though the input is also truncated. With
// default limits 64 levels pass and 65 fail, even when every bracket is closed.
TEST(JsonReader, HostileInputFailsWithoutCrashing) {
  const std::string deep_arrays(1'000'000, '[');
  std::string deep_objects;
  for (int i = 0; i < 200'000; ++i) deep_objects += R"({"a":)";
  std::string closed_deep = std::string(65, '[') + std::string(65, ']');

  // Inputs with an embedded NUL are built with an explicit length, because a std::string made from
  // a char pointer would stop at the NUL. A NUL inside a string fails like any other control
  // character.
  const struct {
    std::string name;
    std::string in;
    const ErrorKind* kind;
  } cases[] = {
      {"1e6 open arrays", deep_arrays, &kErrJsonLimit},
      {"2e5 open objects", deep_objects, &kErrJsonLimit},
      {"65 levels, balanced", closed_deep, &kErrJsonLimit},
      {"truncated", R"({"a":[1,2,{"b":"c)", &kErrJsonSyntax},
      {"nul byte in string", std::string("\"a\0b\"", 5), &kErrJsonSyntax},
      {"trailing garbage", R"({"a":1}garbage)", &kErrJsonSyntax},
      {"two values", "1 2", &kErrJsonSyntax},
      {"nul byte after value", std::string("{}\0", 3), &kErrJsonSyntax},
  };
  for (const auto& c : cases) {
    Error err = ReadAll(c.in);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, *c.kind)) << c.name << ": " << err.Text();
  }
  // The depth error is reported in place of the end-of-input error that this truncated input would
  // also deserve.
  EXPECT_EQ(ReadAll(deep_arrays).Text(), "json: exceeded max depth");
  EXPECT_FALSE(ReadAll(std::string(64, '[') + std::string(64, ']')));
}

// Decodes every string and walks every container, as the typed decoder does.
void Walk(JsonReader& r) {
  // Dispatches on Peek's kind and recurses once per member or element. Strings are decoded, so
  // max_string_bytes applies to them, and containers count their entries. Numbers, bools and null
  // are only skipped. kInvalid is left alone so that Finish reports the reader's error.
  switch (r.Peek()) {
    case JsonKind::kObject: {
      r.BeginObject();
      JsonReader::Seq seq;
      std::string_view key;
      while (r.NextMember(seq, key)) Walk(r);
      break;
    }
    case JsonKind::kArray: {
      r.BeginArray();
      JsonReader::Seq seq;
      while (r.NextElement(seq)) Walk(r);
      break;
    }
    case JsonKind::kString: r.ReadString(); break;
    case JsonKind::kInvalid: break;
    default: r.SkipValue(); break;
  }
}

TEST(JsonReader, LimitsOnStringsAndArrays) {
  JsonLimits limits;
  limits.max_string_bytes = 8;
  limits.max_array_len = 3;
  limits.max_depth = 2;

  for (std::string_view in : {R"(["12345678", [1, 2, 3]])", R"({"12345678": "\u0041\u0041"})"}) {
    JsonReader r(in, limits);
    Walk(r);
    EXPECT_FALSE(r.Finish()) << in;
  }
  // Skipped values store nothing: only depth is limited there.
  EXPECT_FALSE(ReadAll(R"([1, 2, 3, 4, "123456789"])", limits));

  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"("123456789")", "json: string longer than 8 bytes"},
      {R"({"123456789": 1})", "json: string longer than 8 bytes"},
      {R"("1234567\n9")", "json: string longer than 8 bytes"},  // counted after unescaping
      {"\"123\xff\xff\"", "json: string longer than 8 bytes"},   // two U+FFFD make 9 bytes
      {"[1, 2, 3, 4]", "json: array has more than 3 elements"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "json: object has more than 3 members"},
      {"[[[]]]", "json: exceeded max depth"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in, limits);
    Walk(r);
    Error err = r.Finish();
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want) << c.in;
    EXPECT_TRUE(Is(err, kErrJsonLimit)) << c.in;
  }
}

// A decoding error saved with SaveError survives only if the input is well formed, because a later
// syntax error replaces it in Finish. Among saved errors the first is kept and later ones are
// dropped.
TEST(JsonReader, SyntaxErrorWinsOverAnEarlierDecodingError) {
  JsonReader r(R"([1, 2 x])");
  r.SaveError(Error::New("decoding failed"));
  r.SkipValue();
  EXPECT_EQ(r.Finish().Text(), "invalid character 'x' after array element");

  JsonReader ok(R"([1, 2])");
  ok.SaveError(Error::New("decoding failed"));
  ok.SaveError(Error::New("second one is dropped"));
  ok.SkipValue();
  EXPECT_EQ(ok.Finish().Text(), "decoding failed");
}

// PushField records a type name and a key for each level entered, and Mismatch builds the type
// error from them: the innermost type name, then every pushed key joined by dots, then the
// callback's text for the wanted type. The word array comes from the kind of the value at hand.
// Mismatch also consumes the rejected value, so the following NextMember finds the end of the
// object.
TEST(JsonReader, MismatchNamesTheFieldPath) {
  JsonReader r(R"({"a": {"b": [1]}})");
  r.Peek();
  r.BeginObject();
  JsonReader::Seq outer, inner;
  std::string_view key;
  ASSERT_TRUE(r.NextMember(outer, key));
  r.PushField("Outer", "a");
  r.Peek();
  r.BeginObject();
  ASSERT_TRUE(r.NextMember(inner, key));
  r.PushField("Inner", "b");
  ASSERT_EQ(r.Peek(), JsonKind::kArray);
  r.Mismatch([] { return std::string("string"); });
  r.PopField();
  EXPECT_FALSE(r.NextMember(inner, key));
  r.PopField();
  EXPECT_FALSE(r.NextMember(outer, key));
  Error err = r.Finish();
  EXPECT_EQ(err.Text(), "json: cannot unmarshal array into field Inner.a.b of type string");
  EXPECT_TRUE(Is(err, kErrJsonType));
}

}  // namespace
}  // namespace nyx
