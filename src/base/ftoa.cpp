#include "base/ftoa.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

// Mirrors Go's strconv/ftoa.go; the comments name the Go function each part follows. The digits
// come from std::to_chars: shortest round-trip digits without a precision, correctly rounded
// ones with a precision, as strconv computes them.

namespace nyx {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct Decimal {
  const char* d;  // digits, no leading zeros, trailing zeros trimmed
  int nd;         // number of digits; 0 for zero
  int dp;         // decimal point position
};

// Parses std::to_chars' scientific output [b, e) ("1.2345e+06", "5e-01") in place.
Decimal ParseScientific(char* b, char* e) {
  char* epos = std::find(b, e, 'e');
  int exp = 0;
  const char* ebeg = epos + 1;
  if (ebeg < e && *ebeg == '+') ++ebeg;
  std::from_chars(ebeg, e, exp);
  char* digits = b;
  int nd = static_cast<int>(epos - b);
  if (nd > 1 && b[1] == '.') {
    b[1] = b[0];
    digits = b + 1;
    nd -= 1;
  }
  while (nd > 0 && digits[nd - 1] == '0') --nd;
  if (nd == 0) return {digits, 0, 0};
  return {digits, nd, exp + 1};
}

// strconv.fmtE: -d.ddddde±dd
void FmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  dst.push_back(sign);
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// strconv.fmtF: -ddddddd.ddddd
void FmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    const int m = std::min(d.nd, d.dp);
    dst.append(d.d, static_cast<size_t>(m));
    dst.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

struct FloatBits {
  uint64_t mant;
  int exp;
  int mantbits;
  bool neg;
};

FloatBits Decompose(double v, int size) {
  uint64_t bits;
  int mantbits, expbits, bias;
  if (size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  FloatBits fb;
  fb.neg = (bits >> (expbits + mantbits)) != 0;
  fb.exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
  fb.mant = bits & ((uint64_t{1} << mantbits) - 1);
  fb.mantbits = mantbits;
  if (fb.exp == 0) {
    fb.exp++;  // denormal
  } else {
    fb.mant |= uint64_t{1} << mantbits;
  }
  fb.exp += bias;
  return fb;
}

// strconv.fmtB: -ddddp±ddd
void FmtB(std::string& dst, const FloatBits& fb) {
  if (fb.neg) dst.push_back('-');
  dst.append(std::to_string(fb.mant));
  dst.push_back('p');
  const int exp = fb.exp - fb.mantbits;
  if (exp >= 0) dst.push_back('+');
  dst.append(std::to_string(exp));
}

// strconv.fmtX: -0x1.yyyyp±dd
void FmtX(std::string& dst, int prec, char fmt, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (fb.neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  dst.push_back(sign);
  if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.append(std::to_string(exp));
  }
}

}  // namespace

// strconv.AppendFloat(dst, v, fmt, prec, size) for fmt in b e E f g G x X.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int size) {
  if (std::isnan(v)) {
    dst.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    dst.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt == 'b') {
    FmtB(dst, Decompose(v, size));
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(dst, prec, fmt, Decompose(v, size));
    return;
  }
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  char small[64];
  std::unique_ptr<char[]> big;
  // std::to_chars with a precision into `small`, or into a heap buffer of `need` bytes when the
  // text does not fit (large numbers or precisions).
  auto convert = [&](std::chars_format cf, int p, size_t need) -> std::pair<char*, char*> {
    auto r = std::to_chars(small, small + sizeof small, a, cf, p);
    if (r.ec == std::errc()) return {small, r.ptr};
    big = std::make_unique<char[]>(need);
    r = std::to_chars(big.get(), big.get() + need, a, cf, p);
    return {big.get(), r.ptr};
  };

  if (fmt == 'f' && prec >= 0) {  // fixed decimals: exact digits, correctly rounded
    const auto [b, e] = convert(std::chars_format::fixed, prec, 330 + static_cast<size_t>(prec));
    if (neg) dst.push_back('-');
    dst.append(b, e);
    return;
  }

  const bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    char* b = small;
    const auto r = size == 32 ? std::to_chars(b, b + sizeof small, static_cast<float>(a),
                                              std::chars_format::scientific)
                              : std::to_chars(b, b + sizeof small, a, std::chars_format::scientific);
    d = ParseScientific(b, r.ptr);
    switch (fmt) {
      case 'e': case 'E': prec = std::max(d.nd - 1, 0); break;
      case 'f': prec = std::max(d.nd - d.dp, 0); break;
      default: prec = d.nd; break;  // g G
    }
  } else {
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits++;
    } else {  // g G
      if (prec == 0) prec = 1;
      digits = prec;
    }
    const auto [b, e] =
        convert(std::chars_format::scientific, digits - 1, 32 + static_cast<size_t>(digits));
    d = ParseScientific(b, e);
  }

  switch (fmt) {
    case 'e': case 'E':
      FmtE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, d, prec);
      return;
    default: break;
  }
  // %g: %e for small or large exponents, %f otherwise.
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // For the shortest form the decision uses precision 6 (strconv's rule), so %v of 1e6 is
  // "1e+06" and of 123456 is "123456".
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd) prec = d.nd;
    FmtE(dst, neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  if (prec > d.dp) prec = d.nd;
  FmtF(dst, neg, d, std::max(prec - d.dp, 0));
}

}  // namespace nyx
