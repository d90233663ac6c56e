/*
 * Checks Sprintf, Errorf and the quoting helpers by comparing formatted text with fixed expected
 * strings. Most tests build a list of Case values through the C macro, which formats each call
 * while the list is built, and then hand the list to Check, which compares each pair and reports
 * failures with the call's own argument text. The small types here each take a different route of
 * value printing: a String() member, a static kTypeName, an ADL FormatValue, a member Format and
 * an enum. A few tests call fmt_detail helpers or Quote, QuoteRune and IsPrint directly.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Expected texts are Go's fmt output for the same format and values.

namespace nyx::key {
// A type with a String() method in a nested namespace, like the key types.
struct TestKey {
  // String() returns this text unchanged, so %v, %s, %q and %x print or encode it and obey width
  // and precision, while other verbs print "%!d(key.TestKey=...)".
  std::string text;
  std::string String() const { return text; }
};
}  // namespace nyx::key

namespace nyx {
namespace {

// kTypeName takes precedence for %T over the name derived from typeid, so %T prints "netmap.Named"
// although the type sits in an anonymous namespace.
struct Named {
  static constexpr const char* kTypeName = "netmap.Named";
  std::string String() const { return "named"; }
};

// Full control through an ADL FormatValue.
struct Point {
  int x, y;
};
// Found by argument-dependent lookup because Point shares its namespace, so it overrides every
// other route. For %+v the plus flag arrives in plus_v and the result is appended without padding.
// Otherwise Pad applies the width, so "%8v" of {1, 2} gives three spaces before the five
// characters "{1 2}".
void FormatValue(std::string& out, const FmtSpec& spec, const Point& p) {
  if (spec.plus_v) {
    out += Sprintf("{X:%d Y:%d}", p.x, p.y);
  } else {
    fmt_detail::Pad(out, spec, Sprintf("{%d %d}", p.x, p.y));
  }
}

// Full control through a member Format.
struct Celsius {
  double deg;
  // Works on a copy of the spec so the caller's spec is left unchanged. Only %v is mapped to %g,
  // so 21.5 prints as "21.5" while "%.2f" passes through and gives "21.50". The "C" is appended
  // after FormatArg returns, so a width pads only the number.
  void Format(std::string& out, const FmtSpec& spec) const {
    FmtSpec s = spec;
    if (s.verb == 'v') s.verb = 'g';
    fmt_detail::FormatArg(out, s, fmt_detail::MakeArg(deg));
    out += "C";
  }
};

// MakeArg passes an enum on as its underlying uint8_t, so %v of kBlue prints 7. It keeps the
// enum's own type_name, so %T prints "Color" once the anonymous namespace is dropped from the
// typeid name.
enum class Color : uint8_t { kRed = 1, kBlue = 7 };

// format holds the stringified argument list for failure messages, got holds the Sprintf result
// and want holds the expected text.
struct Case {
  const char* format;
  std::string got;
  std::string want;
};

// #__VA_ARGS__ stringifies the whole call, so C("42", "%d", 42) records the text "%d", 42 with its
// quotes. Sprintf runs when the Case is constructed, so every call in a list is formatted before
// Check compares any of them.
#define C(want, ...) Case{#__VA_ARGS__, Sprintf(__VA_ARGS__), want}

// EXPECT_EQ does not abort the test, so every case in the list is checked even after one fails.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "Sprintf(" << c.format << ")";
  }
}

// "%.0d" of 0 prints nothing at all, and "%5.0d|" then pads that empty text to five spaces. A
// negative value under %x keeps its sign, so int8_t{-1} prints "-1" and not a two's-complement
// byte.
TEST(Fmt, Integers) {
  Check({
      C("42", "%d", 42),
      C("-42", "%d", -42),
      C("   42|", "%5d|", 42),
      C("42   |", "%-5d|", 42),
      C("00000042", "%08d", 42),
      C("-0042", "%05d", -42),
      C("+42", "%+d", 42),
      C(" 42", "% d", 42),
      C("-42", "%+d", -42),
      C("007", "%.3d", 7),
      C("     007", "%8.3d", 7),
      C("", "%.0d", 0),
      C("     |", "%5.0d|", 0),
      C("ff", "%x", 255),
      C("FF", "%X", 255),
      C("0xff", "%#x", 255),
      C("-ff", "%x", -255),
      C("-1", "%x", int8_t{-1}),
      C("0x000000ff", "%#08x", 255),
      C("10", "%o", 8),
      C("010", "%#o", 8),
      C("0o10", "%O", 8),
      C("101", "%b", 5),
      C("0b101", "%#b", 5),
      C("A", "%c", 65),
      C("世", "%c", 0x4E16),
      C("\xef\xbf\xbd", "%c", 0x110000),
      C("'A'", "%q", 65),
      C("'世'", "%q", 0x4E16),
      C("'\\n'", "%q", 10),
      C("'\\''", "%q", 39),
      C("'\\u4e16'", "%+q", 0x4E16),
      C("U+0041", "%U", 65),
      C("U+1F600", "%U", 0x1F600),
      C("U+4E16 '世'", "%#U", 0x4E16),
      C("ffffffffffffffff", "%x", std::numeric_limits<uint64_t>::max()),
      C("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      C("200", "%v", uint8_t{200}),
      C("-7", "%v", int16_t{-7}),
      C("7", "%v", Color::kBlue),
      C("%!d(bool=true)", "%d", true),
      C("true", "%t", true),
      C("false", "%v", false),
      C("  true|", "%6t|", true),
      C("%!t(int=1)", "%t", 1),
  });
}

// A char prints as a character under %v, %s, %c and %q but as its number under %d and %x, so 'a'
// gives 97 and 61.
TEST(Fmt, Chars) {
  Check({
      C("a", "%v", 'a'),
      C("a", "%s", 'a'),
      C("a", "%c", 'a'),
      C("97", "%d", 'a'),
      C("61", "%x", 'a'),
      C("'a'", "%q", 'a'),
      C("x=  a", "x=%3c", 'a'),
  });
}

// A null const char* becomes a Pointer argument in MakeArg, so it prints "<nil>" instead of an
// empty string. Widths count runes: "%5s|" of a two-rune, six-byte text adds three spaces.
TEST(Fmt, Strings) {
  const std::string hello = "hello";
  const std::string_view view = "view";
  const char* cstr = "cstr";
  const char* null_cstr = nullptr;
  Check({
      C("hello", "%s", hello),
      C("hello", "%v", hello),
      C("view cstr", "%s %s", view, cstr),
      C("     hello|", "%10s|", "hello"),
      C("hello     |", "%-10s|", "hello"),
      C("he", "%.2s", "hello"),
      C("", "%.0s", "hello"),
      C("日本", "%.2s", "日本語"),
      C("   日本|", "%5s|", "日本"),
      C("日本   |", "%-5.2s|", "日本語"),
      C("ff01", "%x", "\xff\x01"),
      C("FF01", "%X", "\xff\x01"),
      C("61 62 63", "% x", "abc"),
      C("0x616263", "%#x", "abc"),
      C("0x61 0x62 0x63", "% #x", "abc"),
      C("6162", "%.2x", "abc"),
      C("  6162", "%6x", "ab"),
      C("", "%x", ""),
      C("\"hi\\n\"", "%q", "hi\n"),
      C("`hi`", "%#q", "hi"),
      C("\"\\u65e5\\u672c\"", "%+q", "日本"),
      C("  \"ab\"|", "%6q|", "ab"),
      C("\"ab\"", "%.2q", "abc"),
      C("\"x\"", "%#v", "x"),
      C("%!d(string=hello)", "%d", "hello"),
      C("<nil>", "%s", null_cstr),
  });
}

TEST(Fmt, StringPrecisionCountsRunes) {
  // %.200s of multibyte text keeps 200 characters and never splits one.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ğ";  // 2 bytes each
  const std::string got = Sprintf("%.200s", text);
  EXPECT_EQ(got.size(), 400u);
  EXPECT_EQ(got, text.substr(0, 400));
  EXPECT_EQ(Sprintf("%.200s", "short"), "short");
  // Invalid bytes count as one character each.
  EXPECT_EQ(Sprintf("%.2s", "\xff\xfe\xfd"), "\xff\xfe");
  // The lone invalid byte counts as one character, so a width of 4 adds three spaces.
  EXPECT_EQ(Sprintf("%4s|", "\xff"), "   \xff|");
}

// The switch to exponent form follows the decimal exponent. 123456.0 has exponent 5 and prints
// plainly, while 1e6 has exponent 6 and prints "1e+06". 0.0001 has exponent -4 and stays plain,
// while 0.00001 has exponent -5 and switches. 0.1f prints "0.1" because float arguments carry bits
// = 32, and the same value widened to double shows its full digits.
TEST(Fmt, FloatShortest) {
  Check({
      C("0.5", "%v", 0.5),
      C("1e+21", "%v", 1e21),
      C("1e+20", "%v", 1e20),
      C("100", "%v", 100.0),
      C("1e-06", "%v", 0.000001),
      C("0.0001", "%v", 0.0001),
      C("1e-05", "%v", 0.00001),
      C("123456", "%v", 123456.0),
      C("1e+06", "%v", 1e6),  // Go's fmt.Println(1e6) prints 1e+06 too
      C("1.23456789e+08", "%v", 123456789.0),
      C("1.234567e+06", "%v", 1234567.0),
      C("3.14", "%v", 3.14),
      C("0.30000000000000004", "%v", 0.1 + 0.2),
      C("0", "%v", 0.0),
      C("-0", "%v", -0.0),
      C("-2.5", "%v", -2.5),
      C("0.1", "%v", 0.1f),
      C("0.10000000149011612", "%v", static_cast<double>(0.1f)),
      C("1.7976931348623157e+308", "%v", std::numeric_limits<double>::max()),
      C("5e-324", "%v", std::numeric_limits<double>::denorm_min()),
      C("+Inf", "%v", HUGE_VAL),
      C("-Inf", "%v", -HUGE_VAL),
      C("NaN", "%v", std::nan("")),
      C("1e-07", "%g", 1e-7),
      C("1E-07", "%G", 1e-7),
      C("100000", "%g", 100000.0),
      C("1e+100", "%g", 1e100),
  });
}

TEST(Fmt, FloatPrecision) {
  Check({
      C("3.14", "%.2f", 3.14159),
      C("2.67", "%.2f", 2.675),   // 2.67499999... in binary
      C("1.00", "%.2f", 1.005),   // 1.00499999...
      C("0.12", "%.2f", 0.125),   // an exact tie rounds to even
      C("0.38", "%.2f", 0.375),
      C("2", "%.0f", 2.5),
      C("4", "%.0f", 3.5),
      C("1.000000", "%f", 1.0),
      C("1.000000", "%F", 1.0),
      C("-0.000000", "%f", -0.0),
      C("1000000000000000000000.000000", "%f", 1e21),
      C("  -3.142|", "%8.3f|", -3.14159),
      C("-003.142", "%08.3f", -3.14159),
      C("003.14", "%06.2f", 3.14159),
      C("3.14  |", "%-6.2f|", 3.14159),
      C("+2.0", "%+.1f", 2.0),
      C(" 2.0", "% .1f", 2.0),
      C("1.234568e+05", "%e", 123456.789),
      C("0.00e+00", "%.2e", 0.0),
      C("1.000000E-10", "%E", 1e-10),
      C("1e+100", "%.0e", 1e100),
      C("1.23e+06", "%.3g", 1234567.0),
      C("1", "%.3g", 1.0),
      C("100", "%.3g", 100.0),
      C("0.000123", "%.3g", 0.000123),
      C("1.23e-05", "%.3g", 0.0000123),
      C("1.00000", "%#g", 1.0),
      C("1.00", "%#.3g", 1.0),
      C("1.", "%#.0f", 1.0),
      C(" +Inf|", "%5.1f|", HUGE_VAL),
      C("  NaN", "%05v", std::nan("")),
      C("0x1p+00", "%x", 1.0),
      C("0x1.8p+00", "%x", 1.5),
      C("-0X1.8P+01", "%X", -3.0),
      C("4503599627370496p-52", "%b", 1.0),
      C("%!d(float64=1.5)", "%d", 1.5),
  });
}

// Ranges of uint8_t under %x, %X, %s and %q go to FormatBytes as one block. Under other verbs each
// element is formatted on its own, so %b of {1, 2, 3} gives "[1 10 11]". An empty vector gives ""
// under %x but "[]" under %v.
TEST(Fmt, ByteRanges) {
  const std::vector<uint8_t> v{1, 2, 3};
  const std::array<uint8_t, 2> arr{0xde, 0xad};
  const std::span<const uint8_t> span(v);
  const std::vector<uint8_t> hi{'h', 'i'};
  const std::vector<uint8_t> empty;
  Check({
      C("[1 2 3]", "%v", v),
      C("[1 2 3]", "%d", v),
      C("010203", "%x", v),
      C("01 02 03", "% x", v),
      C("0X010203", "%#X", v),
      C("dead", "%x", arr),
      C("[222 173]", "%v", arr),
      C("010203", "%x", span),
      C("[1 2 3]", "%v", span),
      C("hi", "%s", hi),
      C("\"hi\"", "%q", hi),
      C("[1 10 11]", "%b", std::vector<uint8_t>{1, 2, 3}),
      C("", "%x", empty),
      C("[]", "%v", empty),
  });
}

// The whole spec is applied to each element, so "%03d" of {1, 2} gives "[001 002]", and a verb an
// element does not take is reported inside the brackets for each element.
TEST(Fmt, OtherRanges) {
  const std::vector<int> ints{1, 2};
  const std::vector<std::string> strs{"a", "b"};
  const std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  const std::vector<key::TestKey> keys{{"k1"}, {"k2"}};
  Check({
      C("[1 2]", "%v", ints),
      C("[001 002]", "%03d", ints),
      C("[a b]", "%s", strs),
      C("[\"a\" \"b\"]", "%q", strs),
      C("map[a:1 b:2]", "%v", m),
      C("[k1 k2]", "%v", keys),
      C("[%!t(int=1) %!t(int=2)]", "%t", ints),
  });
}

// A nil Error, a null pointer and an empty optional all print "<nil>" under %T, while non-nil
// values print Go-style names. A width still pads the name, as "%6T|" shows.
TEST(Fmt, TypeNames) {
  const int x = 5;
  const int* px = &x;
  const int* nil_int = nullptr;
  const std::optional<int> none;
  Check({
      C("int", "%T", 5),
      C("int64", "%T", int64_t{5}),
      C("uint8", "%T", uint8_t{5}),
      C("uint64", "%T", uint64_t{5}),
      C("int16", "%T", int16_t{5}),
      C("string", "%T", "x"),
      C("string", "%T", std::string("x")),
      C("bool", "%T", true),
      C("float64", "%T", 1.5),
      C("float32", "%T", 1.5f),
      C("error", "%T", Error::New("x")),
      C("<nil>", "%T", Error()),
      C("<nil>", "%T", nil_int),
      C("*int", "%T", px),
      C("[]uint8", "%T", std::vector<uint8_t>{}),
      C("[2]int", "%T", std::array<int, 2>{}),
      C("map[string]int", "%T", std::map<std::string, int>{}),
      C("key.TestKey", "%T", key::TestKey{}),
      C("*key.TestKey", "%T", std::optional<key::TestKey>(key::TestKey{})),
      C("netmap.Named", "%T", Named{}),
      C("<nil>", "%T", none),
      C("Color", "%T", Color::kRed),
      C("   int|", "%6T|", 1),
  });
  EXPECT_EQ(fmt_detail::TypeNameFromTypeid(typeid(key::TestKey)), "key.TestKey");
  // Only the "nyx::" prefix is dropped, so a standard type keeps "std" in its name with each "::"
  // written as ".", and the demangled template arguments stay as they are.
  EXPECT_EQ(fmt_detail::TypeNameFromTypeid(typeid(std::string)),
            "std.basic_string<char, std.char_traits<char>, std.allocator<char> >");
}

// Precision truncates the String() text before any hex encoding, so "%.2x" encodes only the first
// two characters. A non-nil pointer to a key prints the key, and a null one prints "<nil>".
TEST(Fmt, CustomTypes) {
  const key::TestKey k{"nodekey:ab"};
  const key::TestKey* pk = &k;
  const key::TestKey* nil_key = nullptr;
  const std::optional<key::TestKey> none;
  Check({
      C("nodekey:ab", "%v", k),
      C("nodekey:ab", "%s", k),
      C("  nodekey:ab|", "%12v|", k),
      C("nodekey:ab  |", "%-12s|", k),
      C("nod", "%.3s", k),
      C("\"nodekey:ab\"", "%q", k),
      C("6e6f", "%.2x", k),
      C("%!d(key.TestKey=nodekey:ab)", "%d", k),
      C("nodekey:ab", "%v", pk),
      C("<nil>", "%v", nil_key),
      C("<nil>", "%s", none),
      C("named", "%v", Named{}),
      C("{1 2}", "%v", Point{1, 2}),
      C("   {1 2}", "%8v", Point{1, 2}),
      C("{X:1 Y:2}", "%+v", Point{1, 2}),
      C("21.5C", "%v", Celsius{21.5}),
      C("21.50C", "%.2f", Celsius{21.5}),
      C("5", "%v", std::optional<int>(5)),
  });
}

// A nil Error under a verb it does not take prints "%!d(<nil>)" with no type name. Under Sprintf,
// %w of either a nil or a non-nil error prints as %v would.
TEST(Fmt, Errors) {
  const Error boom = Error::New("boom");
  Check({
      C("boom", "%v", boom),
      C("boom", "%s", boom),
      C("\"boom\"", "%q", boom),
      C("      boom|", "%10v|", boom),
      C("bo", "%.2s", boom),
      C("%!d(error=boom)", "%d", boom),
      C("<nil>", "%v", Error()),
      C("<nil>", "%s", Error()),
      C("%!d(<nil>)", "%d", Error()),
      C("boom", "%w", boom),  // Sprintf: %w prints like %v
      C("<nil>", "%w", Error()),
      C("x: boom", "x: %v", boom),
  });
}

// A void pointer cannot be dereferenced, so %v prints its address. A nil void pointer prints
// "<nil>" under %v but "0x0" under %p, and %#p drops the "0x" prefix.
TEST(Fmt, Pointers) {
  void* p = reinterpret_cast<void*>(uintptr_t{0x1234});
  void* nil = nullptr;
  const int x = 5;
  Check({
      C("0x1234", "%p", p),
      C("0x1234", "%v", p),
      C("1234", "%#p", p),
      C("<nil>", "%v", nil),
      C("0x0", "%p", nil),
      C("<nil>", "%v", nullptr),
      C("%!p(int=5)", "%p", 5),
  });
  // %p prints the address of a non-nil int pointer, while %v on the next line prints the int it
  // points to, because MakeArg dereferences the pointer and keeps the address only for %p.
  EXPECT_EQ(Sprintf("%p", &x), Sprintf("0x%x", reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(Sprintf("%v", &x), "5");  // a non-nil pointer prints what it points to
}

// A width before %% is ignored, so "%5%" prints a single "%". A width given to an unknown verb
// still pads the value inside the error text, as in "%!z(int=  5)". A verb is read as a whole
// UTF-8 character, as "%ä" shows.
TEST(Fmt, BadFormats) {
  Check({
      C("%!d(MISSING)", "%d"),
      C("1 %!s(MISSING)", "%d %s", 1),
      C("1%!(EXTRA int=5)", "%d", 1, 5),
      C("hi%!(EXTRA int=5, string=x)", "hi", 5, "x"),
      C("x%!(EXTRA <nil>)", "x", Error()),
      C("x%!(EXTRA error=boom)", "x", Error::New("boom")),
      C("%!(NOVERB)", "%"),
      C("abc%!(NOVERB)", "abc%5"),
      C("%!z(int=5)", "%z", 5),
      C("%!z(int=  5)", "%3z", 5),
      C("%!ä(int=5)", "%ä", 5),
      C("%", "%%"),
      C("100%", "100%%"),
      C("%", "%5%"),
      C("a%b", "a%%b"),
      C("no verbs", "no verbs"),
  });
}

// A negative * width means left-justify, so -5 pads on the right. A non-integer width prints
// "%!(BADWIDTH)" and still uses up its argument, so 42 prints after it. In "%[2]*[1]d" the width 5
// comes from the second argument and the value 12 from the first. After "%[1]s" the next plain
// verb uses the following argument, "b".
TEST(Fmt, StarsAndIndexes) {
  Check({
      C("   42", "%*d", 5, 42),
      C("42   |", "%-*d|", 5, 42),
      C("42   |", "%*d|", -5, 42),
      C("3.14", "%.*f", 2, 3.14159),
      C("  3.1", "%*.*f", 5, 1, 3.14159),
      C("%!(BADWIDTH)42", "%*d", "x", 42),
      C("%!(BADPREC)42", "%.*d", -1, 42),
      C("2 1", "%[2]d %[1]d", 1, 2),
      C("1 1", "%d %[1]d", 1),
      C("%!d(BADINDEX)", "%[3]d", 1),
      C("   12", "%[2]*[1]d", 12, 5),
      C("a b", "%[1]s %s", "a", "b"),
  });
}

TEST(Fmt, Quote) {
  struct QuoteCase {
    std::string in;
    std::string want;
  };
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {"日本語", R"("日本語")"},
      {"é\u0301", "\"é\u0301\""},              // combining marks are printable
      {"\U0001F600", "\"\U0001F600\""},        // symbols too
      {"\uFFFD", "\"\uFFFD\""},                // an encoded U+FFFD is kept
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                   // invalid UTF-8
      {"a\xc3(", R"("a\xc3(")"},               // a lead byte without continuation
      {"\xe6\x97", R"("\xe6\x97")"},           // a truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},           // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u00a0", R"("\u00a0")"},               // no-break space (Zs)
      {"\u00ad", R"("\u00ad")"},               // soft hyphen (Cf)
      {"\u0085", R"("\u0085")"},               // next line (Cc)
      {"\u200b", R"("\u200b")"},               // zero-width space (Cf)
      {"\u2028", R"("\u2028")"},               // line separator (Zl)
      {"\ufeff", R"("\ufeff")"},               // byte order mark
      {"\ue000", R"("\ue000")"},               // private use
      {"\U000E0001", R"("\U000e0001")"},       // language tag (Cf)
      {"\U0010FFFF", R"("\U0010ffff")"},       // unassigned
  };
  // Each input goes through both Quote and "%q", so the two must give identical escapes for valid,
  // invalid and non-printable text.
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "Quote of " << c.want;
    EXPECT_EQ(Sprintf("%q", c.in), c.want) << "%q of " << c.want;
  }
  EXPECT_EQ(Sprintf("%+q", "é\x01"), R"("\u00e9\x01")");
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  // 0xD800 is a surrogate and not a valid rune, so QuoteRune quotes U+FFFD in its place.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_TRUE(IsPrint(U'ğ'));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
}

TEST(Fmt, Errorf) {
  const Error inner = Error::New("inner");
  // Causes() holds only the errors consumed by %w. Unwrap returns the single cause here.
  const Error e = Errorf("register request: %w", inner);
  EXPECT_EQ(e.Text(), "register request: inner");
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_EQ(e.Unwrap(), inner);

  const Error two = Errorf("%w and %w", inner, Error::New("other"));
  EXPECT_EQ(two.Text(), "inner and other");
  EXPECT_EQ(two.Causes().size(), 2u);

  // A nil error or a non-error given to %w adds no cause and leaves error text in the message, yet
  // Errorf still returns a non-nil Error.
  const Error nil_cause = Errorf("x: %w", Error());
  EXPECT_EQ(nil_cause.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(nil_cause.Causes().empty());

  const Error not_error = Errorf("x: %w", 5);
  EXPECT_EQ(not_error.Text(), "x: %!w(int=5)");
  EXPECT_TRUE(not_error.Causes().empty());

  const Error plain = Errorf("no cause %d", 1);
  EXPECT_FALSE(plain.IsNil());
  EXPECT_EQ(plain.Text(), "no cause 1");
  EXPECT_TRUE(plain.Causes().empty());

  // The same argument wrapped twice through indexes is one cause.
  const Error twice = Errorf("%[1]w %[1]w", inner);
  EXPECT_EQ(twice.Text(), "inner inner");
  EXPECT_EQ(twice.Causes().size(), 1u);
}

TEST(Fmt, AppendsToLongOutputs) {
  // Large widths and precisions take the slow paths.
  EXPECT_EQ(Sprintf("%100d", 1).size(), 100u);
  // A precision on an integer is a minimum digit count, so 1 gets 99 leading zeros.
  EXPECT_EQ(Sprintf("%.100d", 1), std::string(99, '0') + "1");
  // 0.5 is exact in binary, so every digit after the 5 is zero.
  EXPECT_EQ(Sprintf("%.60f", 0.5), "0." + std::string("5") + std::string(59, '0'));
  EXPECT_EQ(Sprintf("%.40e", 1.0), "1." + std::string(40, '0') + "e+00");
  // 1e300 has 301 integer digits, and adding "." and one decimal gives 303 characters.
  EXPECT_EQ(Sprintf("%.1f", 1e300).size(), 303u);
}

}  // namespace
}  // namespace nyx
