#pragma once
// UTF-8 decoding shared by the JSON reader and writer (internal to base/json*.cpp).

#include <cstddef>
#include <cstdint>

namespace nyx::json_detail {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the rune at p (n > 0 bytes available) the way Go's utf8.DecodeRune does: an invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF gives
// (kRuneError, 1), so the caller replaces one byte and resumes at the next.
inline uint32_t DecodeRune(const unsigned char* p, size_t n, size_t* size) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    *size = 1;
    return c;
  }
  *size = 1;
  if (c < 0xC2 || c > 0xF4) return kRuneError;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    *size = 2;
    return (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  // Second-byte range for 3- and 4-byte leads (excludes overlongs, surrogates, > U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return kRuneError;
  if (c < 0xF0) {
    if (n < 3 || (p[2] & 0xC0) != 0x80) return kRuneError;
    *size = 3;
    return (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  *size = 4;
  return (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
         (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Appends the UTF-8 form of r (r must be a valid scalar value) to out; returns the end.
inline char* EncodeRune(char* out, uint32_t r) {
  if (r < 0x80) {
    *out++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *out++ = static_cast<char>(0xC0 | (r >> 6));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (r >> 12));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (r >> 18));
    *out++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

}  // namespace nyx::json_detail
