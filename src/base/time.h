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

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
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
  constexpr MonoTime operator+(Duration d) const { return MonoTime(ns_ + d.Nanoseconds()); }
  constexpr MonoTime operator-(Duration d) const { return MonoTime(ns_ - d.Nanoseconds()); }
  constexpr Duration operator-(MonoTime o) const { return Duration(ns_ - o.ns_); }

 private:
  int64_t ns_ = 0;
};

class Time {
 public:
  constexpr Time() = default;  // Go's zero time: 0001-01-01T00:00:00Z
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;       // seconds since 1970-01-01 UTC
  int64_t UnixMilli() const;
  int64_t UnixNano() const;   // undefined outside int64 range, as in Go
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  Duration Sub(Time o) const;  // saturates like Go
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  // RFC 3339 in UTC with Go's RFC3339Nano fraction rules (trailing zeros dropped):
  // "2026-12-16T09:22:24.5Z"; the zero time is "0001-01-01T00:00:00Z".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction: "2026-12-16T09:22:24Z".
  std::string FormatRFC3339() const;
  // Parses RFC 3339 with optional fraction and a "Z" or "+hh:mm" offset.
  static Result<Time> ParseRFC3339(std::string_view s);

  // Local calendar fields (through localtime_r), for log lines.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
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
