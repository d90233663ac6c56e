#pragma once
// Hexadecimal text as Go's encoding/hex writes and reads it: lower case on output, either
// case on input. Errors: "encoding/hex: odd length hex string" (kErrLength) and
// "encoding/hex: invalid byte: U+0067 'g'" (kErrInvalidByte); an invalid character is
// reported before an odd length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nyx::hex {

inline constexpr ErrorKind kErrLength{"encoding/hex: odd length hex string"};
inline constexpr ErrorKind kErrInvalidByte{"encoding/hex: invalid byte"};

std::string EncodeToString(std::span<const uint8_t> src);
std::string EncodeToString(std::string_view src);
void AppendEncode(std::string& dst, std::span<const uint8_t> src);

Result<std::vector<uint8_t>> DecodeString(std::string_view src);
// Decodes into dst, which must hold src.size() / 2 bytes; the number written.
Result<size_t> Decode(std::span<uint8_t> dst, std::string_view src);

// The value of each byte as a hex digit (either case); 0xFF for bytes that are not hex digits.
// For parsers on hot paths that do their own error reporting.
inline constexpr auto kDigitValue = [] {
  struct Table {
    uint8_t v[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.v[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
             : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                    : uint8_t{0xFF};
  }
  return t;
}();

}  // namespace nyx::hex
