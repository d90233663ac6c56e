#include "types/key/util.h"

#include "base/fmt.h"

namespace nyx::key::detail {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid hex character in key");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {};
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
