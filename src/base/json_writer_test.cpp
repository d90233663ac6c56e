/*
 * Checks the writer against expected Go output. It covers string escapes at many offsets, float64
 * and float32 formatting, non-finite floats as sticky errors, the compact and indented layouts,
 * and Raw, for both valid and invalid text. Each case compares exact bytes, because the aim is
 * byte-for-byte agreement with encoding/json.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace nyx {
namespace {

// Returns only the quoted form of s, so each case can be compared alone.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriter, EscapesStringsAsGo) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                 // truncated sequence, per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},         // an encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                   // overlong NUL
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.in;
    // The same inside plain text, at every offset across the 16-byte blocks that are scanned
    // at once.
    for (size_t at = 0; at < 34; ++at) {
      const std::string pad(at, 'p'), tail(20, 'q');
      // The expected text drops the outer quotes of c.want and wraps the padded content in fresh
      // ones.
      const std::string want =
          "\"" + pad + std::string(c.want.substr(1, c.want.size() - 2)) + tail + "\"";
      EXPECT_EQ(Quoted(pad + std::string(c.in) + tail), want) << c.in << " at " << at;
    }
  }
}

TEST(JsonWriter, FormatsFloat64AsGo) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1.0, "1"},
      {-1.25, "-1.25"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {3e20, "300000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonFloat(out, c.in, 64);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, FormatsFloat32AsGo) {
  const struct {
    float in;
    std::string_view want;
  } cases[] = {
      {0.1f, "0.1"},  // shortest for float32, not the float64 expansion
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-2.5f, "-2.5"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Float(c.in);
    // A finite float never fails the writer, so dereferencing the Result is safe here.
    EXPECT_EQ(*std::move(w).Finish(), c.want);
  }
}

TEST(JsonWriter, NonFiniteNumbersAreErrors) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.BeginArray();
    w.Int(1);
    w.Double(c.in);
    // Calls after the failure do nothing, so neither this Int nor EndArray changes the stored
    // error.
    w.Int(2);
    w.EndArray();
    // The array is still open in the writer's state, yet Finish reports the stored error instead
    // of the unclosed container.
    Result<std::string> out = std::move(w).Finish();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

// Writes {"a":[],"b":{},"c":[1,{"d":"x"}],"e":null} with the given writer.
std::string Sample(JsonWriter w) {
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.BeginArray();
  w.Uint(1);
  w.BeginObject();
  w.Key("d");
  w.String("x");
  w.EndObject();
  w.EndArray();
  w.Key("e");
  w.Null();
  w.EndObject();
  return *std::move(w).Finish();
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  EXPECT_EQ(Sample(JsonWriter()), R"({"a":[],"b":{},"c":[1,{"d":"x"}],"e":null})");
  EXPECT_EQ(Sample(JsonWriter("", "  ")),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
  // The prefix starts every line but the first.
  EXPECT_EQ(Sample(JsonWriter("> ", "\t")),
            "{\n"
            "> \t\"a\": [],\n"
            "> \t\"b\": {},\n"
            "> \t\"c\": [\n"
            "> \t\t1,\n"
            "> \t\t{\n"
            "> \t\t\t\"d\": \"x\"\n"
            "> \t\t}\n"
            "> \t],\n"
            "> \t\"e\": null\n"
            "> }");
}

TEST(JsonWriter, RawValuesAreWrittenVerbatim) {
  // Inner whitespace, number forms, escapes, < > & and U+2028 stay byte for byte; only the
  // whitespace around the value is dropped.
  const std::string_view raw = " { \"k\" : [ 1 , 2.50 , \"<b>\\u00e9\" ] , \"e\" : { } }\n";
  const std::string_view value = R"({ "k" : [ 1 , 2.50 , "<b>\u00e9" ] , "e" : { } })";
  JsonWriter compact;
  compact.BeginArray();
  // A nil Error tests false, so each of these Raw calls is expected to succeed.
  EXPECT_FALSE(compact.Raw(raw));
  EXPECT_FALSE(compact.Raw("\"\xe2\x80\xa8\""));
  EXPECT_FALSE(compact.Raw("null"));
  compact.EndArray();
  EXPECT_EQ(*std::move(compact).Finish(),
            "[" + std::string(value) + ",\"\xe2\x80\xa8\",null]");

  // In the indented layout the surrounding structure is indented, the raw value is not.
  JsonWriter indented("", "  ");
  indented.BeginObject();
  indented.Key("raw");
  EXPECT_FALSE(indented.Raw(raw));
  indented.Key("n");
  indented.Int(1);
  indented.EndObject();
  EXPECT_EQ(*std::move(indented).Finish(),
            "{\n  \"raw\": " + std::string(value) + ",\n  \"n\": 1\n}");
}

TEST(JsonWriter, InvalidRawWritesNothing) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  for (std::string_view bad :
       {"", " ", "{\"x\":", "[1,]", "1 2", "{\"x\":1}}", "\"a\nb\"", "nul", "01", "{a:1}"}) {
    Error err = w.Raw(bad);
    EXPECT_TRUE(Is(err, kErrJsonSyntax)) << bad;
  }
  // The failed Raw calls left the slot after key "a" open, so this Int becomes its value.
  w.Int(7);
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"a":7})");
}

}  // namespace
}  // namespace nyx
