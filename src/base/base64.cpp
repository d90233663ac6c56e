/*
 * Encodes bytes three at a time into four alphabet characters and decodes one quantum of up to
 * four significant characters at a time, using the tables and padding flag the header builds for
 * each encoding. EncodeToString and DecodeString size their buffers with EncodedLen and DecodedLen
 * and hand off to AppendEncode and Decode. Every decode failure goes through Corrupt, which
 * records the input offset.
 */
#include "base/base64.h"

#include "base/fmt.h"

namespace nyx::base64 {

namespace {

Error Corrupt(size_t offset) {
  return Error::Of(kErrCorruptInput, Sprintf("illegal base64 data at input byte %d", offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void Encoding::AppendEncode(std::string& dst, std::span<const uint8_t> src) const {
  dst.reserve(dst.size() + EncodedLen(src.size()));
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    dst.push_back(encode_[v >> 18 & 0x3f]);
    dst.push_back(encode_[v >> 12 & 0x3f]);
    dst.push_back(encode_[v >> 6 & 0x3f]);
    dst.push_back(encode_[v & 0x3f]);
  }
  // A one-byte tail gives two characters and a two-byte tail gives three. For example, "f" (0x66)
  // makes v = 0x660000 with indices 25 and 32, which gives "Zg", followed by "==" when padded.
  const size_t rest = src.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{src[i]} << 16;
  if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
  dst.push_back(encode_[v >> 18 & 0x3f]);
  dst.push_back(encode_[v >> 12 & 0x3f]);
  if (rest == 2) {
    dst.push_back(encode_[v >> 6 & 0x3f]);
    if (padded_) dst.push_back('=');
  } else if (padded_) {
    dst.append("==");
  }
}

std::string Encoding::EncodeToString(std::span<const uint8_t> src) const {
  std::string s;
  AppendEncode(s, src);
  return s;
}

std::string Encoding::EncodeToString(std::string_view src) const {
  return EncodeToString(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

Result<size_t> Encoding::Decode(std::span<uint8_t> dst, std::string_view src) const {
  // A buffer shorter than DecodedLen ends the process through Fatal instead of returning an error.
  if (dst.size() < DecodedLen(src.size())) Fatal("base64: Decode buffer too small");
  size_t si = 0;
  size_t n = 0;
  // One quantum of up to four characters at a time, as Go's decoder reads them.
  while (si < src.size()) {
    uint8_t dbuf[4] = {};
    size_t dlen = 4;
    bool end = false;
    size_t j = 0;
    while (j < 4) {
      if (si == src.size()) {
        if (j == 0) return n;
        // A single leftover character cannot hold a byte, and a padded encoding needs '=' to
        // finish a short quantum. The error names the quantum's first character, so raw "Zm9vZ"
        // fails at 4.
        if (j == 1 || padded_) return Corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const uint8_t out = decode_[static_cast<unsigned char>(in)];
      if (out != 0xff) {
        dbuf[j++] = out;
        continue;
      }
      if (IsNewline(in)) continue;
      // Any other byte outside the alphabet, or '=' in a raw encoding, is reported at its own
      // offset.
      if (!padded_ || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        // "==" expected; the first '=' is consumed.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // trailing garbage
      dlen = j;
      end = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                          static_cast<uint8_t>(val)};
    // A quantum of dlen characters yields dlen-1 bytes (2 give 1, 3 give 2, 4 give 3). The low
    // bits of a short quantum's last character are dropped, so "Zh==" still decodes to "f".
    for (size_t k = 0; k + 1 < dlen; ++k) dst[n++] = b[k];
    if (end) break;
  }
  return n;
}

Result<std::vector<uint8_t>> Encoding::DecodeString(std::string_view src) const {
  std::vector<uint8_t> out(DecodedLen(src.size()));
  auto n = Decode(out, src);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace nyx::base64
