#include "types/key/util.h"

#include "base/fmt.h"
#include "base/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nyx::key::detail {

int HexDigitValue(char c) {
  const uint8_t v = hex::kDigitValue.v[static_cast<unsigned char>(c)];
  return v == 0xFF ? -1 : v;
}

void AppendHex(std::string& out, std::string_view prefix, std::span<const uint8_t> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + prefix.size() + key.size() * 2);
  out.append(prefix);
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

Error ParseHex(std::span<uint8_t> out, std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  text.remove_prefix(prefix.size());
  if (text.size() != out.size() * 2) {
    return Errorf("key hex has the wrong size, got %d want %d", text.size(), out.size() * 2);
  }
  if (!DecodeHexDigits(out, text)) return Error::New("invalid hex character in key");
  return {};
}

bool DecodeHexDigits(std::span<uint8_t> out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes (32 digits) per step: classify and convert every lane, note invalid lanes in a mask
  // checked once at the end.
  const __m128i zero = _mm_setzero_si128();
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i belowa = _mm_set1_epi8('a' - 1), abovef = _mm_set1_epi8('f' + 1);
  const __m128i lower = _mm_set1_epi8(0x20), low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9);
  const __m128i low8 = _mm_set1_epi16(0x00FF);
  // The values of 16 digits; their invalid lanes are ORed into *bad as all-ones.
  auto values = [&](const unsigned char* p, __m128i* bad) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes >= 0x80 are negative and fall in neither range.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below0), _mm_cmplt_epi8(c, above9));
    const __m128i l = _mm_or_si128(c, lower);
    const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(l, belowa), _mm_cmplt_epi8(l, abovef));
    *bad = _mm_or_si128(*bad, _mm_cmpeq_epi8(_mm_or_si128(digit, alpha), zero));
    return _mm_add_epi8(_mm_and_si128(c, low4), _mm_and_si128(alpha, nine));
  };
  // Each 16-bit lane holds a high digit (low byte) and a low digit (high byte): one byte.
  auto bytes = [&](__m128i v) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low8), 4), _mm_srli_epi16(v, 8));
  };
  __m128i bad = zero;
  for (; i + 16 <= out.size(); i += 16) {
    const __m128i a = bytes(values(in + 2 * i, &bad));
    const __m128i b = bytes(values(in + 2 * i + 16, &bad));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), _mm_packus_epi16(a, b));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  // Non-digits map to 0xFF: OR-ing every value shows one by its high bit, checked once at the end.
  unsigned bad_scalar = 0;
  for (; i < out.size(); ++i) {
    const unsigned hi = hex::kDigitValue.v[in[2 * i]];
    const unsigned lo = hex::kDigitValue.v[in[2 * i + 1]];
    bad_scalar |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return (bad_scalar & 0x80) == 0;
}

std::string StdBase64(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    const uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace nyx::key::detail
