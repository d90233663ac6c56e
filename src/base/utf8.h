#pragma once
// UTF-8 read and written by Go's rules (unicode/utf8): the one decoder that the formatter, the
// quoting and the JSON reader and writer share. Inline, since the JSON reader calls it for every
// non-ASCII byte of a document.

#include <cstddef>
#include <string>
#include <string_view>

namespace nyx::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;  // what an invalid sequence decodes to
inline constexpr char32_t kMaxRune = 0x10FFFF;

// utf8.ValidRune: a Unicode scalar value (not a surrogate, not above U+10FFFF).
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// utf8.DecodeRune: the rune at p (n > 0 bytes available) and its length in *size. An invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF gives
// (kRuneError, 1), so the caller replaces or escapes one byte and resumes at the next. A real
// U+FFFD in the input gives (kRuneError, 3).
inline char32_t DecodeRune(const unsigned char* p, size_t n, size_t* size) {
  const unsigned char c = p[0];
  *size = 1;
  if (c < 0x80) return c;
  if (c < 0xC2 || c > 0xF4) return kRuneError;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    *size = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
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
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  *size = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

struct Decoded {
  char32_t r;
  int width;  // bytes
};

// utf8.DecodeRuneInString(s[i:]); i < s.size().
inline Decoded DecodeRune(std::string_view s, size_t i) {
  size_t n;
  const char32_t r =
      DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &n);
  return {r, static_cast<int>(n)};
}

// utf8.RuneCountInString: each invalid byte counts as one rune.
inline int RuneCount(std::string_view s) {
  int count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, n; i < s.size(); i += n, ++count) {
    n = 1;
    if (p[i] >= 0x80) DecodeRune(p + i, s.size() - i, &n);
  }
  return count;
}

// Writes the UTF-8 form of r, which must be a valid rune, at out; returns the end.
inline char* EncodeRune(char* out, char32_t r) {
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

// utf8.AppendRune: an invalid rune is written as kRuneError.
inline void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, EncodeRune(buf, ValidRune(r) ? r : kRuneError));
}

}  // namespace nyx::utf8
