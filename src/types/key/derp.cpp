/*
 * Reads and writes the relay mesh key as bare hex. ParseText checks the length, then decodes pairs
 * of digits, then looks at any odd last digit, so errors are reported in that order. UnmarshalText
 * parses through ParseText.
 */
#include "types/key/derp.h"

#include <algorithm>

#include "base/fmt.h"
#include "types/key/util.h"

namespace nyx::key {
namespace {

Error InvalidByte(char c) {
  return Errorf("encoding/hex: invalid byte: %#U", static_cast<unsigned char>(c));
}

}  // namespace

std::string DERPMesh::MarshalText() const {
  std::string s;
  AppendText(s);
  return s;
}

void DERPMesh::AppendText(std::string& out) const { detail::AppendHex(out, "", k_); }

Result<DERPMesh> DERPMesh::ParseText(std::string_view text) {
  // The integer division lets 65 characters pass, since 65 / 2 is 32. A 63-character text gives 31
  // and fails here with kErrInvalidMeshKey.
  if (text.size() / 2 != kSize) {
    return Errorf("types/key/derp: cannot unmarshal, incorrect size mesh key len: %d, must be %d, %w",
                  text.size() / 2, kSize, Error::Of(kErrInvalidMeshKey));
  }
  // The digits in pairs first, then a last odd one: a bad character is reported before the
  // odd length.
  DERPMesh k;
  Error err;
  for (size_t i = 0; i < kSize && !err; ++i) {
    const int hi = detail::HexDigitValue(text[2 * i]), lo = detail::HexDigitValue(text[2 * i + 1]);
    if (hi < 0) {
      err = InvalidByte(text[2 * i]);
    } else if (lo < 0) {
      err = InvalidByte(text[2 * i + 1]);
    } else {
      k.k_[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  // With 65 characters, the first 64 decode into the key and only the 65th is checked here: a
  // non-hex character gives invalid byte, a hex one gives odd length.
  if (!err && text.size() % 2 == 1) {
    err = detail::HexDigitValue(text.back()) < 0 ? InvalidByte(text.back())
                                    : Error::New("encoding/hex: odd length hex string");
  }
  if (err) return Errorf("types/key/derp: cannot unmarshal, invalid mesh key: %w", err);
  return k;
}

Error DERPMesh::UnmarshalText(std::string_view text) {
  Result<DERPMesh> k = ParseText(text);
  if (!k.ok()) return k.error();
  // The key is replaced only after a successful parse, so on error the old bytes are kept.
  k_ = k->k_;
  return {};
}

}  // namespace nyx::key
