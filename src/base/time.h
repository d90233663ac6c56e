#pragma once
// Durations and instants with Go's text forms.
//
// Duration: signed nanoseconds; String() gives "2m5s", "1.5ms", "0s", "-1h0m0s".
// MonoTime: a monotonic instant (nanoseconds on the clock's own scale); only differences matter.
// Time: a wall-clock instant with nanosecond precision that can hold Go's zero time
// (0001-01-01T00:00:00Z, IsZero()), and writes RFC 3339 as Go does.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  std::string String() const;  // Go's time.Duration.String
  // Go's time.Duration.Round and Truncate.
  Duration Round(Duration m) const;
  Duration Truncate(Duration m) const;

  // |d|; the minimum value gives the maximum, as Go's Abs.
  constexpr Duration Abs() const {
    return ns_ >= 0 ? *this : ns_ == INT64_MIN ? Duration(INT64_MAX) : Duration(-ns_);
  }

  // Arithmetic wraps around on overflow, as Go's does (never undefined behaviour).
  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(Wrap(U(ns_) + U(o.ns_))); }
  constexpr Duration operator-(Duration o) const { return Duration(Wrap(U(ns_) - U(o.ns_))); }
  constexpr Duration operator-() const { return Duration(Wrap(0 - U(ns_))); }
  constexpr Duration operator*(int64_t k) const { return Duration(Wrap(U(ns_) * U(k))); }
  // Division by zero is a programming error.
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }

 private:
  static constexpr uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration kHour{3600LL * 1000 * 1000 * 1000};

// Parses Go's duration text ("1h2m3.5s", "300ms", "-1.5h"); errors as Go's time.ParseDuration.
Result<Duration> ParseDuration(std::string_view s);

class MonoTime {
 public:
  constexpr MonoTime() = default;
  constexpr explicit MonoTime(int64_t ns) : ns_(ns) {}
  constexpr int64_t UnixNanoLike() const { return ns_; }
  constexpr bool IsZero() const { return ns_ == 0; }
  constexpr auto operator<=>(const MonoTime&) const = default;
  // Instant arithmetic saturates: a timer "after the maximum duration" stays in the far future
  // instead of wrapping into the past.
  constexpr MonoTime operator+(Duration d) const {
    int64_t r = 0;
    if (__builtin_add_overflow(ns_, d.Nanoseconds(), &r)) r = d.Nanoseconds() > 0 ? INT64_MAX : INT64_MIN;
    return MonoTime(r);
  }
  constexpr MonoTime operator-(Duration d) const {
    int64_t r = 0;
    if (__builtin_sub_overflow(ns_, d.Nanoseconds(), &r)) r = d.Nanoseconds() < 0 ? INT64_MAX : INT64_MIN;
    return MonoTime(r);
  }
  constexpr MonoTime& operator+=(Duration d) { return *this = *this + d; }
  constexpr Duration operator-(MonoTime o) const {
    int64_t r = 0;
    if (__builtin_sub_overflow(ns_, o.ns_, &r)) r = ns_ > o.ns_ ? INT64_MAX : INT64_MIN;
    return Duration(r);
  }

 private:
  int64_t ns_ = 0;
};

class Time {
 public:
  constexpr Time() = default;  // Go's zero time: 0001-01-01T00:00:00Z
  // nsec may lie outside [0, 1e9); it is normalised into sec, as Go's time.Unix does.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;       // seconds since 1970-01-01 UTC
  int64_t UnixMilli() const;  // wraps outside the int64 range, as in Go
  int64_t UnixNano() const;   // wraps outside the int64 range (before 1678, after 2262), as in Go
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;  // saturates at the ends of the range, like Go
  Duration Sub(Time o) const;  // saturates at the ends of the Duration range, like Go
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  // RFC 3339 in UTC with Go's RFC3339Nano fraction rules (trailing zeros dropped, no fraction
  // when it is zero): "2026-12-16T09:22:24.5Z"; the zero time is "0001-01-01T00:00:00Z".
  // Years outside 0..9999 are written as Go's Format writes them ("-0001", "10000").
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction (truncated): "2026-12-16T09:22:24Z".
  std::string FormatRFC3339() const;
  // Parses RFC 3339 as Go's time.Parse(time.RFC3339, s): "2006-01-02T15:04:05" with an optional
  // fraction (a point and at least one digit; digits beyond the ninth are ignored) and "Z" or a
  // "+hh:mm"/"-hh:mm" offset, which is folded into the instant (the result is UTC). Like Go it
  // also takes a one-digit hour, a comma before the fraction and offsets up to 24:60. Anything
  // else fails with Go's error text, e.g. `parsing time "x" as "2006-01-02T15:04:05Z07:00":
  // cannot parse "x" as "2006"` or `parsing time "...": day out of range`.
  static Result<Time> ParseRFC3339(std::string_view s);
  // The same parser without the fast path for the common shape (what ParseRFC3339 falls back
  // to); for tests that compare the two.
  static Result<Time> ParseRFC3339Full(std::string_view s);

  // Text encoding (JSON): FormatRFC3339Nano, and ParseRFC3339. Like Go, writing a year outside
  // 0..9999 fails ("Time.MarshalText: year outside of range [0,9999]").
  Result<std::string> MarshalText() const;
  static Result<Time> ParseText(std::string_view s) { return ParseRFC3339(s); }

  // Calendar fields, for log lines.
  struct Civil {
    int year, month, day, hour, minute, second;
    int utc_offset = 0;  // seconds east of UTC
  };
  // Local time, through localtime_r (the process's TZ); UTC when the C library cannot convert.
  Civil Local() const;
  Civil UTC() const;

  // %v form: Go's "2006-01-02 15:04:05.999999999 -0700 MST" in UTC ("... +0000 UTC").
  std::string String() const;

  auto operator<=>(const Time&) const = default;

 private:
  // Seconds since 0001-01-01T00:00:00Z, and nanoseconds within the second.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

}  // namespace nyx
