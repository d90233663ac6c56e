#pragma once
// Text helpers shared by the key types.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::key::detail {

// The value of a hex digit (either case); -1 for any other character.
int HexDigitValue(char c);

// Appends prefix, then two lowercase hex digits per byte.
void AppendHex(std::string& out, std::string_view prefix, std::span<const uint8_t> key);

// Parses prefix + exactly 2 * out.size() hex digits (either case) into out. The errors, in the
// order they are checked: the prefix, the number of digits, a character that is not a digit.
// out may hold part of the key after an error: parse into a temporary.
Error ParseHex(std::span<uint8_t> out, std::string_view text, std::string_view prefix);

// Decodes exactly 2 * out.size() hex digits (either case) from text, which must hold that many;
// false when any is not a digit (out then holds garbage).
bool DecodeHexDigits(std::span<uint8_t> out, std::string_view text);

// The standard (padded) base64 encoding.
std::string StdBase64(std::span<const uint8_t> b);

}  // namespace nyx::key::detail
