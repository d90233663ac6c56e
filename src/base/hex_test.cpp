/*
 * Checks that hex encoding round-trips a table of byte strings, that decoding accepts upper case,
 * and that malformed input yields the exact Go error texts and the matching error kinds.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace nyx {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodeAndDecode) {
  struct Case {
    std::string_view data;
    const char* text;
  };
  // The second entry passes an explicit length so its embedded NUL bytes are kept.
  const Case cases[] = {
      {"", ""},
      {std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07", 8), "0001020304050607"},
      {"\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", "08090a0b0c0d0e0f"},
      {"\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7", "f0f1f2f3f4f5f6f7"},
      {"g", "67"},
      {"\xe3\xa1", "e3a1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::EncodeToString(c.data), c.text);
    auto back = hex::DecodeString(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, Bytes(c.data));
  }
  // Mixed-case input decodes to the same bytes as lower case would.
  EXPECT_EQ(hex::DecodeString("F0aB").value(), (std::vector<uint8_t>{0xf0, 0xab}));
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string_view in;
    const char* err;
  };
  // The expected texts give the code point of each bad byte, quoting the character except for the
  // control byte 0x01; 0xff reads as U+00FF and is quoted in its UTF-8 form.
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"30313", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00gg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"ffeed", "encoding/hex: odd length hex string"},
      {"ffeez", "encoding/hex: invalid byte: U+007A 'z'"},  // the bad byte wins over the length
      {"\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {" 00", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto got = hex::DecodeString(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // Is matches on the error kind rather than on the text.
  EXPECT_TRUE(Is(hex::DecodeString("abc").error(), hex::kErrLength));
  EXPECT_TRUE(Is(hex::DecodeString("zz").error(), hex::kErrInvalidByte));
}

}  // namespace
}  // namespace nyx
