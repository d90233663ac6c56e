#include "types/key/util.h"

#include "base/fmt.h"
#include "base/hex.h"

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
  // Non-digits map to 0xFF: OR-ing every value shows one by its high bit, checked once at the end.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = hex::kDigitValue.v[in[2 * i]];
    const unsigned lo = hex::kDigitValue.v[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bad & 0x80) return Error::New("invalid hex character in key");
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
