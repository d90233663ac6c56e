/*
 * Checks Duration, MonoTime and Time against the text forms and arithmetic of Go's time package,
 * mostly through tables of inputs and expected outputs. The Duration tests cover String,
 * ParseDuration values and exact error texts, round trips, Round and Truncate, and wrapping
 * arithmetic. The MonoTime tests cover saturation. The Time tests cover the zero time, RFC 3339
 * formatting and parsing with Go's error texts, Unix normalisation, saturating Add and Sub, and
 * civil fields in UTC and in a fixed local zone. Two fixed-seed random tests mutate valid
 * timestamps: one checks that the results fail with the standard prefix or round-trip, the other
 * that the fast and full parsers agree exactly.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "base/test_env.h"

namespace nyx {
namespace {

// The two ends of the signed 64-bit nanosecond range, where formatting, parsing and arithmetic
// must be exact.
constexpr int64_t kMaxNs = INT64_MAX;
constexpr int64_t kMinNs = INT64_MIN;

// Each case pairs a nanosecond count with Go's text. Under a microsecond the unit is "ns", and
// under a second it is "µs" or "ms" with trailing fraction zeros dropped. From a second up the
// form is h/m/s, and every smaller unit is written once a larger one is present, so one hour is
// "1h0m0s".
TEST(Duration, StringMatchesGo) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1100, "1.1µs"},
      {1500, "1.5µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {59999999999, "59.999999999s"},
      {125 * kSecond.Nanoseconds(), "2m5s"},
      {126 * kSecond.Nanoseconds(), "2m6s"},
      {kHour.Nanoseconds(), "1h0m0s"},
      {-kHour.Nanoseconds(), "-1h0m0s"},
      {-1500000000, "-1.5s"},
      {3723004000000, "1h2m3.004s"},
      {480000000001, "8m0.000000001s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // Streaming the input count names the failing case.
    EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
  }
}

// Accepted forms are an optional sign, then one or more number-and-unit pairs, where either side
// of the point may be empty but not both. Both the micro sign and Greek mu mean microseconds. The
// negative side reaches INT64_MIN, whose magnitude is one more than the largest positive value;
// the same text without the minus is rejected in the next test.
TEST(Duration, ParseAcceptsGoSyntax) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"5.0s", 5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12µs", 12000},        // micro sign
      {"12\u03bcs", 12000},   // Greek mu
      {"13ms", 13000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"3h30m", 12600000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 1200000000000},
      {"0.830103483285477580700h", 2988372539827},
      {"1.000000000000000000000000001s", 1000000000},  // excess fraction digits ignored
      {"9223372036854775807ns", kMaxNs},
      {"9223372036854775.807us", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"-2562047h47m16.854775808s", kMinNs},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // ASSERT ends the loop on the first failure, so d-> is never used on an error result.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->Nanoseconds(), c.want) << c.in;
  }
}

// Each rejected input with Go's exact message. "missing unit" means a number ends without a unit.
// "unknown unit" quotes the whole run of characters after the number, so "1h-1m" reports "h-", and
// "µ" alone is not a unit. Every other failure, including overflow, is "invalid duration".
TEST(Duration, ParseRejectsWithGoErrors) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1s1", R"(time: missing unit in duration "1s1")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // gtest evaluates the streamed message only when the assertion fails, that is when d is ok, so
    // d-> is never applied to an error.
    ASSERT_FALSE(d.ok()) << c.in << " parsed as " << d->String();
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

// String's output must parse back to the same count, including both extremes.
TEST(Duration, StringParsesBack) {
  for (const int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-999}, int64_t{1500}, int64_t{1234567},
                           int64_t{125000000000}, int64_t{3723004005006}, kMaxNs, kMinNs}) {
    auto d = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(d.ok()) << Duration(ns).String();
    EXPECT_EQ(d->Nanoseconds(), ns);
  }
}

// Round goes to the nearest multiple of the unit, with halves away from zero, and Truncate goes
// toward zero. A unit of zero or less, or of one, returns d unchanged. Example: 10m12s by 3m is 3
// units with 72s left over, which is under half of 180s, so both give 9m. For 9e18 by 5e18, the
// remainder 4e18 rounds up to 1e19, which is past INT64_MAX and saturates there.
TEST(Duration, RoundAndTruncateAsGo) {
  const Duration s = kSecond;
  const Duration m = kMinute;
  const struct {
    Duration d, unit, round, trunc;
  } cases[] = {
      {Duration(), s, Duration(), Duration()},
      {m, Duration(-7), m, m},  // a non-positive unit leaves d alone
      {m, Duration(), m, m},
      {m, Duration(1), m, m},
      {2 * m + 10 * s, m, 2 * m, 2 * m},
      {2 * m + 30 * s, m, 3 * m, 2 * m},  // halves round away from zero
      {-2 * m - 30 * s, m, -3 * m, -2 * m},
      {-2 * m - 10 * s, m, -2 * m, -2 * m},
      {10 * m + 12 * s, 3 * m, 9 * m, 9 * m},
      {m + 10 * s, kHour, Duration(), Duration()},
      {125 * s + 400 * kMillisecond, s, 125 * s, 125 * s},
      {Duration(8000000000000000000), Duration(3000000000000000000),
       Duration(9000000000000000000), Duration(6000000000000000000)},
      // Rounding past the ends saturates.
      {Duration(9000000000000000000), Duration(5000000000000000000), Duration(kMaxNs),
       Duration(5000000000000000000)},
      {Duration(-9000000000000000000), Duration(5000000000000000000), Duration(kMinNs),
       Duration(-5000000000000000000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.Round(c.unit), c.round) << c.d.String() << " by " << c.unit.String();
    EXPECT_EQ(c.d.Truncate(c.unit), c.trunc) << c.d.String() << " by " << c.unit.String();
  }
  // After rounding, the text form carries no fraction.
  EXPECT_EQ((125 * s + 400 * kMillisecond).Round(s).String(), "2m5s");
}

// Addition and negation wrap as two's complement: max plus one gives min, and negating min gives
// min again. Abs alone maps min to max. A std::chrono duration converts implicitly, and the
// floating accessors keep the sign.
TEST(Duration, ArithmeticWrapsAndConverts) {
  EXPECT_EQ((Duration(kMaxNs) + Duration(1)).Nanoseconds(), kMinNs);
  EXPECT_EQ((-Duration(kMinNs)).Nanoseconds(), kMinNs);
  EXPECT_EQ(Duration(kMinNs).Abs().Nanoseconds(), kMaxNs);
  EXPECT_EQ(Duration(-5).Abs().Nanoseconds(), 5);
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)), 1500 * kMillisecond);
  EXPECT_DOUBLE_EQ((90 * kSecond).Minutes(), 1.5);
  EXPECT_DOUBLE_EQ((1500 * kMillisecond).Seconds(), 1.5);
  EXPECT_DOUBLE_EQ((-90 * kMinute).Hours(), -1.5);
}

// 1000 plus the largest Duration overflows and clamps to INT64_MAX. -1000 minus it clamps to
// INT64_MIN. The difference of INT64_MAX and -1 clamps to the largest Duration.
TEST(Duration, MonoTimeSaturates) {
  const MonoTime t(1000);
  EXPECT_EQ((t + Duration(kMaxNs)).UnixNanoLike(), kMaxNs);
  EXPECT_EQ((MonoTime(-1000) - Duration(kMaxNs)).UnixNanoLike(), kMinNs);
  EXPECT_EQ(MonoTime(kMaxNs) - MonoTime(-1), Duration(kMaxNs));
  EXPECT_EQ((t + 5 * kSecond) - t, 5 * kSecond);
}

// The default Time is year 1, which is -62135596800 Unix seconds. Only that instant is zero: the
// Unix epoch is not, and one nanosecond later is not.
TEST(Time, ZeroTimeIsGoZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(Time::Unix(-62135596800, 0).IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(kNanosecond).IsZero());
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

// Each case builds a Time from Unix seconds and nanoseconds and checks five views of it. The
// fraction drops trailing zeros and vanishes at zero, and FormatRFC3339 truncates it. The last
// three cases lie outside the int64 nanosecond range, so UnixNano wraps while UnixMilli stays
// exact.
TEST(Time, FormatsAsGo) {
  const struct {
    int64_t sec, nsec;
    const char* nano;
    const char* whole;
    const char* str;
    int64_t unix_milli, unix_nano;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 UTC", 0, 0},
      {-1, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000 UTC",
       -1000, -1000000000},
      {1781601744, 500000000, "2026-06-16T09:22:24.5Z", "2026-06-16T09:22:24Z",
       "2026-06-16 09:22:24.5 +0000 UTC", 1781601744500, 1781601744500000000},
      {1781601744, 1, "2026-06-16T09:22:24.000000001Z", "2026-06-16T09:22:24Z",
       "2026-06-16 09:22:24.000000001 +0000 UTC", 1781601744000, 1781601744000000001},
      {1781601744, 123456789, "2026-06-16T09:22:24.123456789Z", "2026-06-16T09:22:24Z",
       "2026-06-16 09:22:24.123456789 +0000 UTC", 1781601744123, 1781601744123456789},
      {1781601744, 100000000, "2026-06-16T09:22:24.1Z", "2026-06-16T09:22:24Z",
       "2026-06-16 09:22:24.1 +0000 UTC", 1781601744100, 1781601744100000000},
      {1709164800, 0, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z",
       "2024-02-29 00:00:00 +0000 UTC", 1709164800000, 1709164800000000000},
      // Outside the int64 nanosecond range UnixNano wraps, as Go's does.
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z",
       "9999-12-31 23:59:59.999999999 +0000 UTC", 253402300799999, -4852116231933722625},
      {-62135596801, 0, "0000-12-31T23:59:59Z", "0000-12-31T23:59:59Z",
       "0000-12-31 23:59:59 +0000 UTC", -62135596801000, -6795364579871345152},
      {253402300800, 0, "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
       "10000-01-01 00:00:00 +0000 UTC", 253402300800000, -4852116231933722624},
  };
  for (const auto& c : cases) {
    const Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.FormatRFC3339(), c.whole);
    EXPECT_EQ(t.String(), c.str);
    EXPECT_EQ(t.Unix(), c.sec);
    EXPECT_EQ(t.UnixMilli(), c.unix_milli);
    EXPECT_EQ(t.UnixNano(), c.unix_nano);
  }
  // One second before the zero time is year 0. -62167219200 is 0000-01-01, and one day earlier is
  // written with a sign as "-0001".
  EXPECT_EQ(Time().Add(-kSecond).FormatRFC3339Nano(), "0000-12-31T23:59:59Z");
  EXPECT_EQ(Time::Unix(-62167219200 - 86400, 0).FormatRFC3339(), "-0001-12-31T00:00:00Z");
}

// Nanoseconds are folded into seconds so they stay in [0, 1e9): (1, -1) equals (0, 999999999), and
// UnixMilli(-1) is .999 into the second before the epoch. Extreme arguments are compared with the
// start of year 10000 and with the zero time rather than with exact values.
TEST(Time, UnixConstructorsNormalise) {
  EXPECT_EQ(Time::Unix(1, -1), Time::Unix(0, 999999999));
  EXPECT_EQ(Time::Unix(0, 2500000000), Time::Unix(2, 500000000));
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixMilli(1781601744123).UnixMilli(), 1781601744123);
  // Extreme inputs saturate instead of overflowing.
  EXPECT_GT(Time::Unix(INT64_MAX, INT64_MAX), Time::Unix(253402300800, 0));
  EXPECT_LT(Time::Unix(INT64_MIN, INT64_MIN), Time());
}

// Add carries across seconds: .9s plus 200ms is the next second at .1, and .9s minus 950ms is the
// previous second at .95. Sub of 5.0s and 6.999999999s gives -1.999999999s.
TEST(Time, AddAndSub) {
  const Time t = Time::Unix(1781601744, 900000000);
  EXPECT_EQ(t.Add(200 * kMillisecond), Time::Unix(1781601745, 100000000));
  EXPECT_EQ(t.Add(-950 * kMillisecond), Time::Unix(1781601743, 950000000));
  EXPECT_EQ(t.Add(90 * kMinute).Sub(t), 90 * kMinute);
  EXPECT_EQ(Time::Unix(5, 0).Sub(Time::Unix(6, 999999999)), Duration(-1999999999));
  EXPECT_TRUE(t.Before(t.Add(kNanosecond)));
  EXPECT_TRUE(t.After(t.Add(-kNanosecond)));
  // Sub saturates at the ends of the Duration range (the zero time is far in the past).
  EXPECT_EQ(Time().Sub(t), Duration(kMinNs));
  EXPECT_EQ(t.Sub(Time()), Duration(kMaxNs));
  // The largest representable difference is exact, not saturated.
  const Time base = Time::Unix(0, 999999999);
  EXPECT_EQ(base.Add(Duration(kMaxNs)).Sub(base), Duration(kMaxNs));
  // Add saturates at the end of the range instead of wrapping into the past.
  const Time end = Time::Unix(INT64_MAX, 0);
  EXPECT_EQ(end.Add(kHour), end);
  EXPECT_TRUE(end.Add(-kHour).Before(end));
}

// The offset is folded into UTC: 12:22:24+03:00 becomes 09:22:24Z, and -04:30 adds 4h30m. Only the
// first nine fraction digits count. A comma and a one-digit hour are accepted. Offsets can move
// year 1 into year 0 and 9999 into 10000. +03:60 counts as four hours, so midnight becomes 20:00
// the day before.
TEST(Time, ParsesRfc3339ToUtc) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-12-16T09:22:24Z", "2026-12-16T09:22:24Z"},
      {"2026-12-16T12:22:24+03:00", "2026-12-16T09:22:24Z"},
      {"2026-12-16T04:52:24-04:30", "2026-12-16T09:22:24Z"},
      {"2026-12-16T00:00:00-00:00", "2026-12-16T00:00:00Z"},
      {"1970-01-01T00:00:00.5Z", "1970-01-01T00:00:00.5Z"},
      {"1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00.000000001Z"},
      {"1970-01-01T00:00:00.1234567891234Z", "1970-01-01T00:00:00.123456789Z"},
      {"2026-12-16T00:00:00,5Z", "2026-12-16T00:00:00.5Z"},
      {"2026-12-16T1:00:00Z", "2026-12-16T01:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-01:00", "10000-01-01T00:59:59Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2026-12-16T00:00:00+24:00", "2026-12-15T00:00:00Z"},
      {"2026-12-16T00:00:00+03:60", "2026-12-15T20:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.in;
  }
}

// Every message starts with `parsing time "<in>"`. A layout failure then quotes the unparsed rest
// of the input and the layout element it failed on; for example, a one-digit month leaves
// "1-16T00:00:00Z" against "01". Range checks follow only a syntactically valid text and name the
// field. Anything after a complete offset is "extra text".
TEST(Time, ParseRejectsWithGoErrors) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const struct {
    std::string in;
    std::string want;  // after `parsing time "<in>"`
  } cases[] = {
      {"", layout + R"("" as "2006")"},
      {"202", layout + R"("202" as "2006")"},
      {"x", layout + R"("x" as "2006")"},
      {"2026", layout + R"("" as "-")"},
      {"20x6-12-16T00:00:00Z", layout + R"("-12-16T00:00:00Z" as "2006")"},
      {"-001-01-01T00:00:00Z", layout + R"("-001-01-01T00:00:00Z" as "2006")"},
      {"+2026-12-16T00:00:00Z", layout + R"("+2026-12-16T00:00:00Z" as "2006")"},
      {"2026-1-16T00:00:00Z", layout + R"("1-16T00:00:00Z" as "01")"},
      {"2026-12-1", layout + R"("1" as "02")"},
      {"2026-12-16t00:00:00Z", layout + R"("t00:00:00Z" as "T")"},
      {"2026-12-16 00:00:00Z", layout + R"(" 00:00:00Z" as "T")"},
      {"2026-12-16Tx0:00:00Z", layout + R"("x0:00:00Z" as "15")"},
      {"2026-12-16T0x:00:00Z", layout + R"("x:00:00Z" as ":")"},
      {"2026-12-16T00:00Z", layout + R"("Z" as ":")"},
      {"2026-12-16T00:0x:00Z", layout + R"("0x:00Z" as "04")"},
      {"2026-12-16T00:00:0xZ", layout + R"("0xZ" as "05")"},
      {"2026-12-16T00:00:00", layout + R"("" as "Z07:00")"},
      {"2026-12-16T00:00:00.5", layout + R"("" as "Z07:00")"},
      {"2026-12-16T00:00:00.Z", layout + R"(".Z" as "Z07:00")"},
      {"2026-12-16T00:00:00..5Z", layout + R"("..5Z" as "Z07:00")"},
      {"2026-12-16T00:00:00z", layout + R"("z" as "Z07:00")"},
      {"2026-12-16T00:00:00+3:00", layout + R"("+3:00" as "Z07:00")"},
      {"2026-12-16T00:00:00+0300", layout + R"("+0300" as "Z07:00")"},
      {"2026-12-16T00:00:00+03-00", layout + R"("+03-00" as "Z07:00")"},
      {"2026-12-16T00:00:00+0x:00", layout + R"("" as "Z07:00")"},
      {"2026-12-16T00:00:00*03:00", layout + R"("" as "Z07:00")"},
      {std::string("2026-12-16T00:00:00\0Z", 21), layout + R"("\x00Z" as "Z07:00")"},
      {"\xff\xfe", layout + R"("\xff\xfe" as "2006")"},
      {"2026-13-01T00:00:00Z", ": month out of range"},
      {"2026-00-01T00:00:00Z", ": month out of range"},
      {"2026-02-30T00:00:00Z", ": day out of range"},
      {"2025-02-29T00:00:00Z", ": day out of range"},
      {"1900-02-29T00:00:00Z", ": day out of range"},
      {"2026-12-00T00:00:00Z", ": day out of range"},
      {"2026-12-16T24:00:00Z", ": hour out of range"},
      {"2026-12-16T23:60:00Z", ": minute out of range"},
      {"2026-12-16T23:59:60Z", ": second out of range"},  // no leap seconds
      {"2026-12-16T00:00:00+25:00", ": time zone offset hour out of range"},
      {"2026-12-16T00:00:00+03:61", ": time zone offset minute out of range"},
      {"2026-12-16T00:00:00Z ", R"(: extra text: " ")"},
      {"2026-12-16T00:00:00Zjunk", R"(: extra text: "junk")"},
      {"2026-12-16T00:00:00+03:00:00", R"(: extra text: ":00")"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    // The message calls t-> only when the assertion fails, that is when t is ok.
    ASSERT_FALSE(t.ok()) << c.in << " parsed as " << t->FormatRFC3339Nano();
    // The expected message writes bytes below 0x20 or from 0x80 up as \x with two lowercase hex
    // digits, so NUL is \x00 and 0xff is \xff.
    std::string quoted;
    for (const char ch : c.in) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u >= 0x80) {
        static constexpr char kHex[] = "0123456789abcdef";
        quoted += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
      } else {
        quoted += ch;
      }
    }
    EXPECT_EQ(t.error().Text(), "parsing time \"" + quoted + "\"" + c.want);
  }
}

// Each instant must survive a format and parse round trip unchanged, including the zero time, year
// 0 and the last nanosecond of 9999. The whole-second form loses only the fraction, so it must
// equal the same Unix second with no nanoseconds.
TEST(Time, FormatParsesBack) {
  const Time cases[] = {
      Time(),
      Time::Unix(0, 0),
      Time::Unix(-1, 1),
      Time::Unix(1781601744, 500000000),
      Time::Unix(1781601744, 999999999),
      Time::Unix(951782400, 10),           // 2000-02-29
      Time::Unix(-62167219200, 0),         // 0000-01-01
      Time::Unix(253402300799, 999999999),  // the last instant of 9999
  };
  for (const Time& t : cases) {
    auto back = Time::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(back.ok()) << t.FormatRFC3339Nano() << ": " << back.error().Text();
    EXPECT_EQ(*back, t) << t.FormatRFC3339Nano();
    auto whole = Time::ParseRFC3339(t.FormatRFC3339());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, Time::Unix(t.Unix(), 0));
  }
}

// Mutated and random inputs must fail cleanly or parse to something that formats and parses
// back to itself; nothing may read out of bounds (run under ASan).
TEST(Time, HostileParseInputs) {
  // The first and last instants with four-digit years. Outside them, formatting produces "-0001"
  // or "10000", which the RFC 3339 parser rejects.
  const Time kFirst = Time::Unix(-62167219200, 0);            // 0000-01-01T00:00:00Z
  const Time kLast = Time::Unix(253402300799, 999999999);      // 9999-12-31T23:59:59.999999999Z
  // A fixed seed makes every run try the same inputs.
  std::mt19937 rng(12345);
  const std::string seeds[] = {"2026-12-16T09:22:24.123456789+03:00", "0001-01-01T00:00:00Z",
                               "9999-12-31T23:59:59,5-24:60"};
  // sizeof minus one drops only the implicit terminator, so the embedded NUL and 0xff stay among
  // the candidate characters.
  const char alphabet[] = "0123456789-+:.,TZtz \x00\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % 3];
    // Each input gets one to four edits: replace, insert or erase.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // pos is always below the size, so insertions never land at the end; erase clamps a count
      // that runs past the end.
      const size_t pos = s.empty() ? 0 : rng() % s.size();
      const char ch = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          if (!s.empty()) s[pos] = ch;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), ch);
          break;
        default:
          if (!s.empty()) s.erase(pos, 1 + rng() % 3);
          break;
      }
    }
    auto t = Time::ParseRFC3339(s);
    if (!t.ok()) {
      // rfind at position 0 returning 0 means the message begins with the standard prefix.
      EXPECT_EQ(t.error().Text().rfind("parsing time \"", 0), 0u) << s;
      continue;
    }
    // Offsets can push a parsed time outside years 0 to 9999, and such a time would not parse
    // back.
    if (t->Before(kFirst) || t->After(kLast)) continue;  // offsets can leave years 0..9999
    auto again = Time::ParseRFC3339(t->FormatRFC3339Nano());
    ASSERT_TRUE(again.ok()) << s;
    EXPECT_EQ(*again, *t) << s;
  }
  // A long fraction is fine; a long tail is an error.
  EXPECT_TRUE(Time::ParseRFC3339("2026-12-16T00:00:00." + std::string(1 << 20, '7') + "Z").ok());
  EXPECT_FALSE(Time::ParseRFC3339("2026-12-16T00:00:00Z" + std::string(1 << 20, 'x')).ok());
}

// UTC fields come straight from the instant, with a zero offset.
TEST(Time, UtcAndLocalFields) {
  const Time t = Time::Unix(1781601744, 0);  // 2026-06-16T09:22:24Z
  const Time::Civil utc = t.UTC();
  EXPECT_EQ(utc.year, 2026);
  EXPECT_EQ(utc.month, 6);
  EXPECT_EQ(utc.day, 16);
  EXPECT_EQ(utc.hour, 9);
  EXPECT_EQ(utc.minute, 22);
  EXPECT_EQ(utc.second, 24);
  EXPECT_EQ(utc.utc_offset, 0);

  // A fixed zone three hours east of UTC (no zone database needed), in the C runtime's syntax.
  const char* old = std::getenv("TZ");
  // TZ is copied because the string getenv returns may change once TZ is set.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
#ifdef _WIN32
  testing::SetEnv("TZ", "XYZ-3");
  // On Windows, the name tzset is bound to _tzset so the calls below work on every platform.
  const auto tzset = _tzset;
#else
  // POSIX TZ signs are inverted, so "-3" means three hours east of UTC.
  testing::SetEnv("TZ", "<+03>-3");
#endif
  // The C library rereads TZ only when tzset runs, so the call must come before Local.
  tzset();
  const Time::Civil local = t.Local();
  const Time::Civil first = Time().Local();
  // TZ is restored and reread before any check, so later tests see the original zone even when a
  // check here fails.
  if (saved) {
    testing::SetEnv("TZ", saved->c_str());
  } else {
    testing::UnsetEnv("TZ");
  }
  tzset();
  EXPECT_EQ(local.day, 16);
  EXPECT_EQ(local.hour, 12);
  EXPECT_EQ(local.minute, 22);
  EXPECT_EQ(local.utc_offset, 3 * 3600);
  EXPECT_EQ(first.year, 1);  // year 1 is within the C library's range
  // Midnight UTC at the zero time is 03:00 in the +3 zone, still in year 1.
  EXPECT_EQ(first.hour, 3);
}

// ParseRFC3339 takes a fast path for the common shape; it must agree with the full parser on the
// result or the exact error for every input, near misses of that shape above all.
TEST(Time, ParseRFC3339FastPathAgreesWithFullParser) {
  // The lambda returns an AssertionResult, so a failure reports whether success, value or error
  // text differed, and both error texts.
  auto same = [](const std::string& in) {
    const Result<Time> fast = Time::ParseRFC3339(in);
    const Result<Time> full = Time::ParseRFC3339Full(in);
    if (fast.ok() != full.ok()) return ::testing::AssertionFailure() << "ok differs for " << in;
    if (fast.ok() && *fast != *full) return ::testing::AssertionFailure() << "value differs for " << in;
    if (!fast.ok() && fast.error().Text() != full.error().Text()) {
      return ::testing::AssertionFailure() << "error differs for " << in << ": "
                                         << fast.error().Text() << " vs " << full.error().Text();
    }
    return ::testing::AssertionSuccess();
  };
  // Valid shapes, out-of-range fields and near misses of the common shape, each passed to both
  // parsers.
  const char* const cases[] = {
      "2026-12-16T09:22:24Z", "2026-12-16T09:22:24.123456789Z", "2026-12-16T09:22:24.1234567891234Z",
      "2026-12-16T09:22:24.5+05:30", "2026-12-16T09:22:24-08:00", "0000-01-01T00:00:00Z",
      "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00+24:60",
      "9999-12-31T23:59:59-24:60", "2024-02-29T00:00:00Z", "2023-02-29T00:00:00Z",
      "2000-02-29T12:00:00Z", "1900-02-29T12:00:00Z", "2026-04-31T00:00:00Z", "2026-00-10T00:00:00Z",
      "2026-13-10T00:00:00Z", "2026-12-00T00:00:00Z", "2026-12-32T00:00:00Z", "2026-12-16T24:00:00Z",
      "2026-12-16T23:60:00Z", "2026-12-16T23:59:60Z", "2026-12-16T9:22:24Z", "2026-12-16T09:22:24,5Z",
      "2026-12-16T09:22:24.Z", "2026-12-16T09:22:24.5", "2026-12-16T09:22:24", "2026-12-16T09:22:24z",
      "2026-12-16T09:22:24ZZ", "2026-12-16T09:22:24+0530", "2026-12-16T09:22:24+05:30x",
      "2026-12-16T09:22:24+25:00", "2026-12-16T09:22:24+05:61", "2026-12-16T09:22:24*05:30",
      "2026-12-16T09:22:24+0a:30", "2026-12-16t09:22:24Z", "2026-12-16 09:22:24Z",
      "2026/12/16T09:22:24Z", "20261216T092224Z", "+026-12-16T09:22:24Z", "2026-1-16T09:22:24Z",
      "2026-12-16T09:22:2Z", "2026-12-16T09:2:24Z", "2026-12-1T09:22:24Z", "2026-12-16T09:22:24.\xff" "Z",
      "2026-12-16T09:22:24\x00Z", "", "Z", "2026-12-16T09:22:24.000000000Z", "2026-12-16T09:22:24.000Z",
  };
  for (const char* c : cases) EXPECT_TRUE(same(c));

  // Random single-character changes of valid texts of each shape.
  std::mt19937_64 rng(12345);
  // One base of each shape: plain Z, a fraction, a fraction with the widest offset, and a negative
  // zero offset.
  const std::string bases[] = {"2026-12-16T09:22:24Z", "2024-02-29T23:59:59.123456Z",
                               "0000-01-01T00:00:00.1+24:60", "9999-12-31T00:00:00-00:00"};
  // The byte 0x80 brings in a non-ASCII byte.
  const std::string alphabet = "0123456789-+:.,TZtz \x80";
  for (int i = 0; i < 20000; ++i) {
    std::string in = bases[rng() % std::size(bases)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at can equal the size, so insertions may append, while replacement and erasure skip that
      // position.
      const size_t at = rng() % (in.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < in.size()) in[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          if (at < in.size()) in.erase(at, 1);
          break;
        default:
          in = in.substr(0, at) + alphabet[rng() % alphabet.size()] + in.substr(at);
      }
    }
    // ASSERT stops the loop at the first disagreement, so only one mismatching input is reported.
    ASSERT_TRUE(same(in));
  }
}

}  // namespace
}  // namespace nyx
