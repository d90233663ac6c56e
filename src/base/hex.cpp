/*
 * Converts bytes to lower-case hex text and hex text of either case back to bytes, with Go-style
 * error texts. Encoding writes two digits per byte from a digit table. Decoding classifies each
 * character with Value and stops at the first invalid one, and checks for an odd length only after
 * that, so a bad character is reported before the length.
 */
#include "base/hex.h"

#include "base/fmt.h"

namespace nyx::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// 0..15, or 0xff for a non-hex character.
uint8_t Value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0xff;
}

Error InvalidByte(char c) {
  // The byte is shown as the code point of the same value, as Go's rune(b) does.
  return Error::Of(kErrInvalidByte, Sprintf("encoding/hex: invalid byte: %#U",
                                            static_cast<char32_t>(static_cast<unsigned char>(c))));
}

}  // namespace

void AppendEncode(std::string& dst, std::span<const uint8_t> src) {
  dst.reserve(dst.size() + 2 * src.size());
  for (uint8_t b : src) {
    // High nibble first: 0xe3 becomes 'e' then '3'.
    dst.push_back(kDigits[b >> 4]);
    dst.push_back(kDigits[b & 0xf]);
  }
}

std::string EncodeToString(std::span<const uint8_t> src) {
  std::string s;
  AppendEncode(s, src);
  return s;
}

std::string EncodeToString(std::string_view src) {
  return EncodeToString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

Result<size_t> Decode(std::span<uint8_t> dst, std::string_view src) {
  if (dst.size() < src.size() / 2) Fatal("hex: Decode buffer too small");
  size_t i = 0;
  size_t j = 1;
  // j is the second character of each pair; for an odd size n the loop ends with j == n, so src[j
  // - 1] is the unpaired last character.
  for (; j < src.size(); j += 2) {
    const uint8_t a = Value(src[j - 1]);
    const uint8_t b = Value(src[j]);
    if (a > 0x0f) return InvalidByte(src[j - 1]);
    if (b > 0x0f) return InvalidByte(src[j]);
    dst[i++] = static_cast<uint8_t>(a << 4 | b);
  }
  if (src.size() % 2 == 1) {
    if (Value(src[j - 1]) > 0x0f) return InvalidByte(src[j - 1]);
    return Error::Of(kErrLength);
  }
  return i;
}

Result<std::vector<uint8_t>> DecodeString(std::string_view src) {
  // Sized to src.size() / 2, exactly what Decode requires.
  std::vector<uint8_t> out(src.size() / 2);
  auto n = Decode(out, src);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace nyx::hex
