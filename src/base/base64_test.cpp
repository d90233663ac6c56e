/*
 * Checks the four predefined encodings against fixed vectors in both directions, the lenient
 * inputs the decoder accepts, and the exact offset reported for each corrupt input. It also checks
 * round trips of random data through buffers sized by DecodedLen.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nyx {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string_view data;
    const char* std;
    const char* url;
    const char* raw_std;
    const char* raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"sure.", "c3VyZS4=", "c3VyZS4=", "c3VyZS4", "c3VyZS4"},
      {"leasure.", "bGVhc3VyZS4=", "bGVhc3VyZS4=", "bGVhc3VyZS4", "bGVhc3VyZS4"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-", "FPucA9l+", "FPucA9l-"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k=", "FPucA9k=", "FPucA9k", "FPucA9k"},
      {"\x14\xfb\x9c\x03", "FPucAw==", "FPucAw==", "FPucAw", "FPucAw"},
      {"\xff\xff\xfe", "///+", "___-", "///+", "___-"},
  };
  struct Enc {
    const base64::Encoding& enc;
    // A pointer to member picks, for each encoding, which column of Case holds its expected text.
    const char* Case::*text;
  };
  const Enc encs[] = {{base64::StdEncoding, &Case::std},
                      {base64::URLEncoding, &Case::url},
                      {base64::RawStdEncoding, &Case::raw_std},
                      {base64::RawURLEncoding, &Case::raw_url}};
  for (const auto& c : cases) {
    for (const auto& e : encs) {
      const std::string text = c.*e.text;
      EXPECT_EQ(e.enc.EncodeToString(c.data), text);
      // EncodedLen must be exact, not merely a bound, for both padded and raw output.
      EXPECT_EQ(e.enc.EncodedLen(c.data.size()), text.size());
      auto back = e.enc.DecodeString(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Text();
      EXPECT_EQ(*back, Bytes(c.data)) << text;
    }
  }
}

TEST(Base64, DecodeLenient) {
  // Line breaks anywhere are skipped; unused low bits of the last character are ignored.
  struct Case {
    const base64::Encoding& enc;
    const char* in;
    std::string_view want;
  };
  // In "c3VyZQ=\n=" the newline between the two '=' is skipped, so the check for a second '='
  // still finds it.
  const Case cases[] = {
      {base64::StdEncoding, "c3Vy\nZS4=", "sure."},
      {base64::StdEncoding, "c\r\n3VyZS\n4=\r\n", "sure."},
      {base64::StdEncoding, "c3VyZQ=\n=", "sure"},
      {base64::StdEncoding, "\n", ""},
      {base64::StdEncoding, "Zh==", "f"},
      {base64::RawStdEncoding, "Zm9", "fo"},
      {base64::RawStdEncoding, "Zm9\n", "fo"},
  };
  for (const auto& c : cases) {
    auto got = c.enc.DecodeString(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, Bytes(c.want)) << c.in;
  }
}

TEST(Base64, DecodeCorrupt) {
  struct Case {
    const base64::Encoding& enc;
    std::string_view in;
    int offset;
  };
  // Each offset is where Decode stops. In "AA==A" the padding is valid but the trailing 'A' at 4
  // is garbage. "AAAAAA" ends with an unpadded two-character quantum, so the error names its first
  // character, 4. "AA=" runs out while looking for the second '=', giving the input length 3. In
  // "YWJjZA=====" the first extra '=' is at 8.
  const Case cases[] = {
      {base64::StdEncoding, "!!!!", 0},
      {base64::StdEncoding, "====", 0},
      {base64::StdEncoding, "x===", 1},
      {base64::StdEncoding, "=AAA", 0},
      {base64::StdEncoding, "A=AA", 1},
      {base64::StdEncoding, "AA=A", 2},
      {base64::StdEncoding, "AA==A", 4},
      {base64::StdEncoding, "AAA=AAAA", 4},
      {base64::StdEncoding, "AAAAA", 4},
      {base64::StdEncoding, "AAAAAA", 4},
      {base64::StdEncoding, "A=", 1},
      {base64::StdEncoding, "A==", 1},
      {base64::StdEncoding, "AA=", 3},
      {base64::StdEncoding, "AAAAAA=", 7},
      {base64::StdEncoding, "YWJjZA=====", 8},
      {base64::StdEncoding, "A!\n", 1},
      {base64::StdEncoding, "A=\n", 1},
      {base64::StdEncoding, "FPucA9l-", 7},  // URL alphabet in a standard decoder
      {base64::URLEncoding, "FPucA9l+", 7},
      {base64::StdEncoding, std::string_view("AA\0A", 4), 2},
      {base64::RawStdEncoding, "Zm9v=", 4},
      {base64::RawStdEncoding, "Zg==", 2},
      {base64::RawStdEncoding, "Z", 0},
      {base64::RawStdEncoding, "Zm9vZ", 4},
  };
  for (const auto& c : cases) {
    auto got = c.enc.DecodeString(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
    // Is matches on the error kind alone, whatever the offset in the text.
    EXPECT_TRUE(Is(got.error(), base64::kErrCorruptInput));
  }
}

TEST(Base64, RandomRoundTrip) {
  // The fixed seed gives the same cases on every run.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 500; ++i) {
    // Lengths 0 to 69 hit every remainder mod 3 many times, so all of AppendEncode's tail shapes
    // are exercised.
    std::vector<uint8_t> data(rng() % 70);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (const auto* enc : {&base64::StdEncoding, &base64::URLEncoding, &base64::RawStdEncoding,
                            &base64::RawURLEncoding}) {
      const std::string text = enc->EncodeToString(data);
      // DecodedLen must bound the original length, because Decode calls Fatal when the buffer is
      // shorter than DecodedLen.
      ASSERT_LE(data.size(), enc->DecodedLen(text.size()));
      std::vector<uint8_t> buf(enc->DecodedLen(text.size()));
      auto n = enc->Decode(buf, text);
      ASSERT_TRUE(n.ok());
      buf.resize(*n);
      ASSERT_EQ(buf, data);
    }
  }
}

}  // namespace
}  // namespace nyx
