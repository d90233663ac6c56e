/*
 * Implements Go-style Duration and Time. A Duration is signed nanoseconds with Go's text format
 * and parser. A Time is seconds from 0001-01-01 plus a nanosecond part, converted to and from Unix
 * time with saturating arithmetic. Civil dates come from day-count arithmetic (DaysFromCivil one
 * way, FieldsOf the other) in the proleptic Gregorian calendar, shared by formatting, RFC 3339
 * parsing and Local. ParseRFC3339 tries a fixed-layout fast parser and falls back to a full one
 * that rebuilds Go's error texts, quoting input with TimeQuote.
 */
#include "base/time.h"

#include <time.h>  // localtime_r, or localtime_s on Windows

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nyx {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kSecPerDay = 86400;
// Days and seconds from 0001-01-01 to 1970-01-01 (the internal epoch to the Unix epoch).
constexpr int64_t kDaysInternalToUnix = 1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400;
// kDaysInternalToUnix is 718685 + 492 - 19 + 4 = 719162 days, so this is 62135596800 seconds.
// Time::Unix adds it and Time::Unix() subtracts it.
constexpr int64_t kSecInternalToUnix = kDaysInternalToUnix * kSecPerDay;

// Lets Sub multiply a second difference by 1e9 without overflowing before it clamps; __extension__
// keeps pedantic builds quiet.
__extension__ using Int128 = __int128;

// An overflowing sum always has b's sign, so b > 0 picks INT64_MAX and anything else INT64_MIN.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where C++ division gives 0, so an
// instant one second before midnight lands on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Quotes as Go's time package does in its errors: every byte outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and every byte from 0x80 up become \xNN, so a UTF-8 é (C3 A9) prints as
    // \xc3\xa9.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// ---- Duration text ----

// Writes the `prec` low decimal digits of *v before position w as a fraction, dropping trailing
// zeros (and the point when all are zero); *v loses those digits. Returns the new position.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  // Zeros are skipped until the first nonzero digit, counting from the lowest. For v = 1500 with
  // prec 3, the digits 0 and 0 are dropped, 5 is written, then '.', and v ends as 1, giving "1.5"
  // before the unit.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Tests 2x < y in uint64: x here is a remainder below y <= INT64_MAX, so doubling it cannot wrap.
bool LessThanHalf(int64_t x, int64_t y) {
  return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
}

// ---- Civil dates (proleptic Gregorian, any int64 day count) ----

// Days since 1970-01-01 of y-m-d.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March so the leap day falls last: January and February count as months 11 and
  // 12 of the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // A five-month cycle of 153 days from March: (153*mp+2)/5 gives 0, 31, 61 for March, April and
  // May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
};

// internal_sec counts from 0001-01-01. Flooring the day keeps secs in [0, 86399] for any sign:
// 62135596799 gives day 719161 with secs 86399, which is 1969-12-31 23:59:59.
Fields FieldsOf(int64_t internal_sec) {
  const int64_t days = FloorDiv(internal_sec, kSecPerDay);
  const int64_t secs = internal_sec - days * kSecPerDay;
  // Civil date from days since 1970-01-01.
  const int64_t z = days - kDaysInternalToUnix + 719468;
  // z counts days from 0000-03-01. Subtracting kDaysInternalToUnix turns days from 0001-01-01 into
  // days from 1970-01-01, and 719468 is that date in DaysFromCivil's origin. era floors for
  // negative z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections remove leap days, so the last day of a 4-, 100- or 400-year cycle still
  // maps to the right year of era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0..9 are March to December and 10..11 January and February, which belong to the next civil
  // year, hence the +1 below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Fields f;
  f.year = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  f.month = static_cast<int>(m);
  f.day = static_cast<int>(d);
  f.hour = static_cast<int>(secs / 3600);
  f.minute = static_cast<int>(secs / 60 % 60);
  f.second = static_cast<int>(secs % 60);
  return f;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12; both parsers check that before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's appendInt: a sign for negatives, then at least `width` digits.
void AppendInt(std::string& b, int64_t x, int width) {
  // The magnitude is taken in uint64 so INT64_MIN negates without overflow. Padding goes after the
  // sign: year -5 with width 4 gives "-0005".
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) b.push_back('0');
  while (n > 0) b.push_back(digits[--n]);
}

// "2006-01-02<sep>15:04:05"
void AppendDateTime(std::string& b, const Fields& f, char sep) {
  AppendInt(b, f.year, 4);
  b.push_back('-');
  AppendInt(b, f.month, 2);
  b.push_back('-');
  AppendInt(b, f.day, 2);
  b.push_back(sep);
  AppendInt(b, f.hour, 2);
  b.push_back(':');
  AppendInt(b, f.minute, 2);
  b.push_back(':');
  AppendInt(b, f.second, 2);
}

// ".999999999" with trailing zeros dropped; nothing for zero.
void AppendFrac(std::string& b, int32_t nsec) {
  // nsec must lie in [0, 1e9). All nine digits are written, then trailing zeros trimmed: 500000000
  // gives ".5", 123000 gives ".000123".
  if (nsec == 0) return;
  char digits[9];
  int32_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  b.push_back('.');
  b.append(digits, static_cast<size_t>(n));
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Exactly n digits at the front of s, or -1.
int FixedNum(std::string_view s, size_t n) {
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    // Stops at the end of s as well as at a non-digit, so a short s gives -1 instead of reading
    // past it.
    if (!IsDigit(s, i)) return -1;
    x = x * 10 + (s[i] - '0');
  }
  return x;
}

// Two ASCII digits at p as a number, or a negative value when either is not a digit.
inline int Digits2(const char* p) {
  // Bytes below '0' wrap to large unsigned values, so one compare against 9 rejects them too. p[0]
  // and p[1] are read unchecked; callers make sure both exist.
  const unsigned a = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
}

// The common shape "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with every field in
// range: the seconds from 0001-01-01 (offset folded in) and nanoseconds. Anything else (a one-digit
// hour, a comma, a field out of range, ...) returns false and is left to the full parser, which
// gives the same result for what this accepts and the exact error for the rest.
bool ParseRFC3339Fast(std::string_view s, int64_t* sec, int32_t* nsec) {
  const char* p = s.data();
  const size_t n = s.size();
  // Twenty bytes cover the 19 date-time bytes plus at least one zone byte, so every fixed index
  // read below is in range.
  if (n < 20 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') {
    return false;
  }
  const int y1 = Digits2(p), y2 = Digits2(p + 2);
  const int month = Digits2(p + 5), day = Digits2(p + 8);
  const int hour = Digits2(p + 11), minute = Digits2(p + 14), second = Digits2(p + 17);
  // Negative (non-digit) values fail these unsigned compares too.
  if ((y1 | y2) < 0 || static_cast<unsigned>(month - 1) > 11 || static_cast<unsigned>(hour) > 23 ||
      static_cast<unsigned>(minute) > 59 || static_cast<unsigned>(second) > 59 || day < 1) {
    return false;
  }
  const int year = y1 * 100 + y2;
  // Years 0000 to 9999 are accepted; leap years decide February 29.
  if (day > DaysIn(month, year)) return false;
  size_t i = 19;
  int32_t frac = 0;
  if (p[i] == '.') {
    // Up to nine digits count; the rest are skipped.
    static constexpr int32_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
    size_t j = i + 1;
    // At most nine digits are read into frac, so it stays below 1e9.
    const size_t end9 = j + 9 < n ? j + 9 : n;
    for (; j < end9; ++j) {
      const unsigned d = static_cast<unsigned char>(p[j]) - unsigned{'0'};
      if (d > 9) break;
      frac = frac * 10 + static_cast<int32_t>(d);
    }
    const size_t got = j - (i + 1);
    if (got == 0) return false;
    // Scales by digit count: ".5" has got 1 and frac 5, which times 100000000 gives 500000000 ns.
    frac *= kScale[got];
    while (j < n && static_cast<unsigned>(static_cast<unsigned char>(p[j]) - unsigned{'0'}) <= 9) ++j;
    i = j;
  }
  int offset = 0;
  // 'Z' must be the last byte; an offset must be exactly the six remaining bytes "+hh:mm".
  if (i + 1 == n && p[i] == 'Z') {
    // UTC
  } else if (i + 6 == n && (p[i] == '+' || p[i] == '-') && p[i + 3] == ':') {
    const int oh = Digits2(p + i + 1), om = Digits2(p + i + 4);
    // Offsets up to 24:60 pass, as in the full parser, so both give the same result.
    if (oh < 0 || om < 0 || oh > 24 || om > 60) return false;
    // "+01:00" gives 3600, which is subtracted below, so the stored instant is UTC.
    offset = (oh * 60 + om) * 60 * (p[i] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // DaysFromCivil counts from 1970; adding kDaysInternalToUnix moves to the internal epoch, so
  // 1970-01-01T00:00:00Z yields exactly kSecInternalToUnix.
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  *sec = (days + kDaysInternalToUnix) * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  *nsec = frac;
  return true;
}

}  // namespace

// ---- Duration ----

double Duration::Seconds() const {
  // Whole seconds and the remainder are converted apart, so the fraction is not lost when ns_ is
  // large.
  const int64_t sec = ns_ / kNsPerSec;
  const int64_t nsec = ns_ % kNsPerSec;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  const int64_t min = ns_ / kMinute.Nanoseconds();
  const int64_t nsec = ns_ % kMinute.Nanoseconds();
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t hour = ns_ / kHour.Nanoseconds();
  const int64_t nsec = ns_ % kHour.Nanoseconds();
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

// Writes right to left from the end of buf. Under a second there is one unit with a fraction;
// otherwise whole units down to seconds.
std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // The magnitude is negated in uint64 so INT64_MIN needs no special case.
  if (neg) u = 0 - u;

  if (u < static_cast<uint64_t>(kNsPerSec)) {
    // Under a second: one unit (ns, µs, ms) with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Reserves a byte for the unit letter; the micro sign takes one more.
    --w;
    if (u == 0) {
      buf[w] = '0';
      // A zero duration is "0s", with no unit below seconds.
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // U+00B5 MICRO SIGN
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 3723.5 s: FmtFrac writes ".5" and leaves 3723; 3723 % 60 is 3 s, 62 % 60 is 2 m, then 1 h,
    // giving "1h2m3.5s". Inner zeros stay, so one hour is "1h0m0s".
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);  // u is now whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// A non-positive m leaves the value as it is. % truncates toward zero, so -1.5 s truncated to 1 s
// is -1 s.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

// Halves round away from zero: 1.5 s rounded to 1 s is 2 s and -1.5 s is -2 s. A result past the
// int64 range saturates at the end it overflowed.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  int64_t d1 = 0;
  if (ns_ < 0) {
    r = -r;
    if (LessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    if (__builtin_sub_overflow(ns_, m.ns_ - r, &d1)) return Duration(INT64_MIN);
    return Duration(d1);
  }
  if (LessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  if (__builtin_add_overflow(ns_, m.ns_ - r, &d1)) return Duration(INT64_MAX);
  return Duration(d1);
}

Result<Duration> ParseDuration(std::string_view orig) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  constexpr uint64_t kMax = uint64_t{1} << 63;  // |minimum|
  auto invalid = [orig] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only an exact "0", with an optional sign, may omit the unit; "00" still needs one.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();

  while (!s.empty()) {
    uint64_t v = 0;  // integer part
    uint64_t f = 0;  // fraction digits, value f/scale
    double scale = 1;

    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 cannot wrap uint64.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // (\.[0-9]*)?  Extra fraction digits beyond what fits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Once f could overflow, later fraction digits are skipped and scale stops growing, so f /
        // scale stays a truncation of the written fraction.
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // no digits, e.g. ".s" or "-.s"

    // The unit: everything up to the next digit or point.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // A number with no unit, such as "1.5", ends here.
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // micro sign, Greek mu
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = kNsPerSec;
    } else if (u == "m") {
      unit = 60 * kNsPerSec;
    } else if (u == "h") {
      unit = 3600 * kNsPerSec;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    // "1.5h" traced: v 1 becomes 3600e9, and f 5 with scale 10 adds 5 * 360e9, giving 5400e9 ns.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour nanosecond-exact (f*unit/scale <= 3.6e12).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // 0 - d in uint64 and the cast give the negative value; d = 2^63 becomes INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec) {
  // nsec is brought into [0, 1e9) by carrying into sec: Unix(0, -1) gives sec -1 and nsec
  // 999999999.
  if (nsec < 0 || nsec >= kNsPerSec) {
    const int64_t n = nsec / kNsPerSec;
    sec = SatAdd(sec, n);
    nsec -= n * kNsPerSec;
    if (nsec < 0) {
      nsec += kNsPerSec;
      sec = SatAdd(sec, -1);
    }
  }
  Time t;
  // Moves to the internal epoch, saturating at the int64 ends.
  t.sec_ = SatAdd(sec, kSecInternalToUnix);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

// ms % 1000 is negative for negative ms; Unix carries it, so -1 ms becomes sec -1 and nsec
// 999000000.
Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, ms % 1000 * 1000000); }

int64_t Time::Unix() const { return SatAdd(sec_, -kSecInternalToUnix); }

int64_t Time::UnixMilli() const {
  // The multiply and add run in uint64, whose overflow wraps modulo 2^64 instead of being
  // undefined as int64 overflow is.
  const uint64_t ms = static_cast<uint64_t>(Unix()) * 1000 + static_cast<uint64_t>(nsec_ / 1000000);
  return static_cast<int64_t>(ms);
}

int64_t Time::UnixNano() const {
  const uint64_t ns = static_cast<uint64_t>(Unix()) * kNsPerSec + static_cast<uint64_t>(nsec_);
  return static_cast<int64_t>(ns);
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNsPerSec;
  // % keeps d's sign, so nsec lies in (-1e9, 2e9) and one carry step brings it into [0, 1e9).
  int64_t nsec = nsec_ + d.Nanoseconds() % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  Time t;
  t.nsec_ = static_cast<int32_t>(nsec);
  // On overflow sec_ saturates at INT64_MAX or -INT64_MAX.
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) t.sec_ = dsec > 0 ? INT64_MAX : -INT64_MAX;
  return t;
}

Duration Time::Sub(Time o) const {
  // Done in 128 bits, so the difference in seconds times 1e9 cannot overflow before the clamps
  // below.
  const Int128 d = (static_cast<Int128>(sec_) - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

std::string Time::FormatRFC3339Nano() const {
  std::string b;
  b.reserve(32);
  AppendDateTime(b, FieldsOf(sec_), 'T');
  AppendFrac(b, nsec_);
  b.push_back('Z');
  return b;
}

Result<std::string> Time::MarshalText() const {
  const int64_t year = FieldsOf(sec_).year;
  // Years are checked on the UTC fields, the same ones FormatRFC3339Nano writes.
  if (year < 0 || year > 9999) {
    return Error::New("Time.MarshalText: year outside of range [0,9999]");
  }
  return FormatRFC3339Nano();
}

std::string Time::FormatRFC3339() const {
  std::string b;
  b.reserve(24);
  AppendDateTime(b, FieldsOf(sec_), 'T');
  b.push_back('Z');
  return b;
}

std::string Time::String() const {
  std::string b;
  b.reserve(40);
  AppendDateTime(b, FieldsOf(sec_), ' ');
  AppendFrac(b, nsec_);
  // Every Time is formatted in UTC, so the zone suffix is fixed.
  b += " +0000 UTC";
  return b;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  // Any string the fast path rejects, valid or not, goes to the full parser, so every error text
  // comes from it.
  if (Time t; ParseRFC3339Fast(s, &t.sec_, &t.nsec_)) return t;
  return ParseRFC3339Full(s);
}

Result<Time> Time::ParseRFC3339Full(std::string_view s) {
  // Go's time.Parse with layout RFC3339, element by element, with its error texts. Like it, this
  // accepts a one-digit hour, ',' before the fraction and offsets up to 24:60.
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  // Builds Go's message: the whole input, the layout, the unparsed rest of the value and the
  // layout element expected there.
  auto cannot = [s](std::string_view value_elem, std::string_view layout_elem) {
    return Error::New("parsing time " + TimeQuote(s) + " as " + TimeQuote(kLayout) +
                      ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto message = [s](const std::string& msg) {
    return Error::New("parsing time " + TimeQuote(s) + msg);
  };
  auto out_of_range = [&message](std::string_view what) {
    return message(": " + std::string(what) + " out of range");
  };

  std::string_view v = s;
  auto literal = [&v](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // Two digits; -1 (and v unchanged) otherwise.
  auto two_digits = [&v] {
    const int x = FixedNum(v, 2);
    if (x >= 0) v.remove_prefix(2);
    return x;
  };

  // The year needs four digits; the first is checked here so that a short or non-digit start
  // reports the full rest of v.
  if (v.size() < 4 || !IsDigit(v, 0)) return cannot(v, "2006");
  const int year = FixedNum(v, 4);
  v.remove_prefix(4);
  if (year < 0) return cannot(v, "2006");
  if (!literal('-')) return cannot(v, "-");
  const int month = two_digits();
  if (month < 0) return cannot(v, "01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!literal('-')) return cannot(v, "-");
  const int day = two_digits();
  if (day < 0) return cannot(v, "02");
  if (!literal('T')) return cannot(v, "T");
  if (!IsDigit(v, 0)) return cannot(v, "15");
  // One or two hour digits are accepted, so "T9:" parses as hour 9.
  const size_t hour_len = IsDigit(v, 1) ? 2 : 1;
  const int hour = FixedNum(v, hour_len);
  v.remove_prefix(hour_len);
  if (hour >= 24) return out_of_range("hour");
  if (!literal(':')) return cannot(v, ":");
  const int minute = two_digits();
  if (minute < 0) return cannot(v, "04");
  if (minute >= 60) return out_of_range("minute");
  if (!literal(':')) return cannot(v, ":");
  const int second = two_digits();
  if (second < 0) return cannot(v, "05");
  if (second >= 60) return out_of_range("second");

  int32_t nsec = 0;
  // A separator with no digit after it is left for the zone check, which then fails.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t n = 1;
    int32_t scale = 100000000;
    // scale reaches 0 after nine digits, so further digits are consumed but add nothing.
    for (; IsDigit(v, n); ++n) {
      nsec += static_cast<int32_t>(v[n] - '0') * scale;  // digits past the ninth add zero
      scale /= 10;
    }
    v.remove_prefix(n);
  }

  int offset = 0;  // seconds east of UTC
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // An offset needs six bytes with ':' at index 3; anything shorter that is not 'Z' fails here.
    if (v.size() < 6 || v[3] != ':') return cannot(v, "Z07:00");
    const char sign = v[0];
    int oh = FixedNum(v.substr(1, 2), 2);
    int om = oh < 0 ? 0 : FixedNum(v.substr(4, 2), 2);
    v.remove_prefix(6);
    const bool bad_digits = oh < 0 || om < 0;
    if (bad_digits) oh = om = 0;
    // Bad digits were zeroed above so they cannot raise a range error. Minute and hour ranges are
    // reported before a bad sign or bad digits.
    if (om > 60) return out_of_range("time zone offset minute");
    if (oh > 24) return out_of_range("time zone offset hour");
    if (bad_digits || (sign != '+' && sign != '-')) return cannot(v, "Z07:00");
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  // Trailing text is reported before the day check, so an invalid day followed by extra text gets
  // the extra-text error.
  if (!v.empty()) return message(": extra text: " + TimeQuote(v));
  // The day is checked last, once month and year are known.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Time t;
  t.sec_ = (days + kDaysInternalToUnix) * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = nsec;
  return t;
}

Time::Civil Time::UTC() const {
  const Fields f = FieldsOf(sec_);
  // The year is narrowed to int; the offset of UTC is 0.
  return Civil{static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, 0};
}

Time::Civil Time::Local() const {
  // Unix() saturates, and time_t holds that value wherever it is 64 bits.
  const auto tt = static_cast<time_t>(Unix());
  struct tm tm {};
#ifdef _WIN32
  // The Windows C runtime's reentrant form. Its struct tm has no offset field, so the offset is
  // what the local fields read as UTC differ from the instant; and it converts no time before
  // 1970, so such a time takes the offset the zone has on 1970-01-02.
  const auto offset_at = [](time_t at, struct tm& fields) -> std::optional<int> {
    if (localtime_s(&fields, &at) != 0 || fields.tm_year > INT_MAX - 1900) return std::nullopt;
    const int64_t local = DaysFromCivil(fields.tm_year + 1900, static_cast<unsigned>(fields.tm_mon + 1),
                                        static_cast<unsigned>(fields.tm_mday)) * kSecPerDay +
                          fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    return static_cast<int>(local - static_cast<int64_t>(at));
  };
  std::optional<int> got = offset_at(tt, tm);
  if (!got) {
    struct tm early {};
    // 86400 is 1970-01-02 in Unix seconds, the date the fallback offset is taken from.
    const std::optional<int> early_offset = offset_at(86400, early);
    if (!early_offset) return UTC();
    // The fields come from this crate's own calendar, shifted by the fallback offset, so pre-1970
    // times still get local fields.
    const Fields f = FieldsOf(sec_ + *early_offset);
    return Civil{static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, *early_offset};
  }
  const int offset = *got;
#else
  // If the C library cannot convert, or tm_year + 1900 would overflow int, the UTC fields are
  // returned with offset 0.
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year > INT_MAX - 1900) return UTC();
  // tm_gmtoff is the zone's offset in seconds east of UTC at that instant.
  const int offset = static_cast<int>(tm.tm_gmtoff);
#endif
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

}  // namespace nyx
