#pragma once
// Base64 as Go's encoding/base64 does it: the standard and URL-safe alphabets, each padded
// with '=' or raw (no padding).
//
//   std::string s = base64::StdEncoding.EncodeToString(bytes);
//   auto bytes = base64::RawURLEncoding.DecodeString(s);
//
// Decoding follows Go's default (non-strict) rules: '\r' and '\n' anywhere are skipped, the
// unused low bits of the last character need not be zero, a padded encoding needs exactly
// the right padding and a raw one rejects '='. An error names the offset of the offending
// byte in the input: "illegal base64 data at input byte 4" (kind kErrCorruptInput).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nyx::base64 {

inline constexpr ErrorKind kErrCorruptInput{"illegal base64 data"};

class Encoding {
 public:
  constexpr Encoding(const char (&alphabet)[65], bool padded) : padded_(padded) {
    for (auto& d : decode_) d = 0xff;
    for (int i = 0; i < 64; ++i) {
      encode_[i] = alphabet[i];
      decode_[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }

  // Length of the encoding of n bytes.
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
  // Upper bound of the length of the data decoded from n characters.
  size_t DecodedLen(size_t n) const { return padded_ ? n / 4 * 3 : n / 4 * 3 + n % 4 * 6 / 8; }

  std::string EncodeToString(std::span<const uint8_t> src) const;
  std::string EncodeToString(std::string_view src) const;
  void AppendEncode(std::string& dst, std::span<const uint8_t> src) const;

  Result<std::vector<uint8_t>> DecodeString(std::string_view src) const;
  // Decodes into dst, which must hold DecodedLen(src.size()) bytes; the number written.
  Result<size_t> Decode(std::span<uint8_t> dst, std::string_view src) const;

 private:
  char encode_[64] = {};
  uint8_t decode_[256] = {};
  bool padded_;
};

inline constexpr Encoding StdEncoding{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
inline constexpr Encoding URLEncoding{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true};
inline constexpr Encoding RawStdEncoding{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false};
inline constexpr Encoding RawURLEncoding{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

}  // namespace nyx::base64
