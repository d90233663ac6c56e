// Text forms of the key types: prefixes, round trips, and the parse errors in their order.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "types/key/challenge.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/util.h"

namespace nyx::key {
namespace {

// Holds every hex digit and letter, so a misdecoding of any digit value changes the result.
const std::string kHex64 = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Parses text as K, writes it back; "" and the error text on failure.
template <class K>
std::pair<std::string, std::string> RoundTrip(std::string_view text) {
  // Returns an empty text with the error on failure, and the re-marshaled text with an empty error
  // on success, so one pair comparison checks both.
  Result<K> k = K::ParseText(text);
  if (!k.ok()) return {"", k.error().Text()};
  return {k->MarshalText(), ""};
}

TEST(Text, RoundTripsEveryPrefixedType) {
  struct Case {
    std::string text;
    // Type-erased so one table can hold RoundTrip instantiated for different key types.
    std::function<std::pair<std::string, std::string>(std::string_view)> round_trip;
  };
  const Case cases[] = {
      {"nodekey:" + kHex64, RoundTrip<NodePublic>},
      {"privkey:" + kHex64, RoundTrip<NodePrivate>},
      {"mkey:" + kHex64, RoundTrip<MachinePublic>},
      {"privkey:" + kHex64, RoundTrip<MachinePrivate>},
      {"discokey:" + kHex64, RoundTrip<DiscoPublic>},
      {"chalpub:" + kHex64, RoundTrip<ChallengePublic>},
      {"nlpub:" + kHex64, RoundTrip<NLPublic>},
      {"nlpriv:" + kHex64 + kHex64, RoundTrip<NLPrivate>},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.round_trip(c.text), std::make_pair(c.text, std::string())) << c.text;
  }
}

TEST(Text, UpperCaseHexReadsAsLowerCase) {
  std::string upper = kHex64;
  // The unsigned char cast keeps toupper defined for every byte value, including those above 0x7f.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Result<NodePublic> a = NodePublic::ParseText("nodekey:" + upper);
  const Result<NodePublic> b = NodePublic::ParseText("nodekey:" + kHex64);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(*a, *b);
  // Output is always lowercase, so an uppercase input does not round-trip byte for byte.
  EXPECT_EQ(a->String(), "nodekey:" + kHex64);
}

TEST(Text, ZeroKeysWriteZeros) {
  EXPECT_EQ(NodePublic().String(), "nodekey:" + std::string(64, '0'));
  // A zero key still prints all its digits: 128 zeros for the 64-byte key.
  EXPECT_EQ(NLPrivate().MarshalText(), "nlpriv:" + std::string(128, '0'));
  EXPECT_TRUE(NodePublic().IsZero());
  EXPECT_FALSE(NodePublic::ParseText("nodekey:" + kHex64)->IsZero());
}

// The prefix is checked first, then the length, then the digits.
TEST(Text, ParseErrorsInOrder) {
  const std::string kPrefixErr = "key hex string doesn't have expected type prefix nodekey:";
  const std::string kBadChar = "invalid hex character in key";
  struct Case {
    std::string name, text, err;
  };
  // The order of the checks decides which error wins. "mkey:abc" has both a wrong prefix and a
  // wrong size and reports the prefix. 62 'z' characters have a wrong size and bad digits and
  // report the size.
  const Case cases[] = {
      {"other type's prefix", "mkey:" + kHex64, kPrefixErr},
      {"prefix in upper case", "NODEKEY:" + kHex64, kPrefixErr},
      {"empty", "", kPrefixErr},
      {"prefix and size wrong", "mkey:abc", kPrefixErr},
      {"63 digits", "nodekey:" + kHex64.substr(1), "key hex has the wrong size, got 63 want 64"},
      {"65 digits", "nodekey:" + kHex64 + "0", "key hex has the wrong size, got 65 want 64"},
      {"no digits", "nodekey:", "key hex has the wrong size, got 0 want 64"},
      {"size and digit wrong", "nodekey:" + std::string(62, 'z'),
       "key hex has the wrong size, got 62 want 64"},
      {"bad digit at the end", "nodekey:" + kHex64.substr(0, 63) + "g", kBadChar},
      {"bad digit first", "nodekey:x" + kHex64.substr(1), kBadChar},
      {"NUL byte", "nodekey:" + kHex64.substr(0, 10) + std::string(1, '\0') + kHex64.substr(11),
       kBadChar},
      {"non-ASCII bytes", "nodekey:" + kHex64.substr(0, 62) + "\xc3\xa9", kBadChar},
      {"sign", "nodekey:+" + kHex64.substr(1), kBadChar},
  };
  for (const Case& c : cases) {
    Result<NodePublic> k = NodePublic::ParseText(c.text);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().Text(), c.err) << c.name;
  }
  // The other types name their own prefix and size.
  EXPECT_EQ(MachinePublic::ParseText("nodekey:" + kHex64).error().Text(),
            "key hex string doesn't have expected type prefix mkey:");
  // The size error counts the digits after the prefix: 64 given where the 64-byte key wants 128.
  EXPECT_EQ(NLPrivate::ParseText("nlpriv:" + kHex64).error().Text(),
            "key hex has the wrong size, got 64 want 128");
}

TEST(Text, UntypedForms) {
  const Result<NodePublic> pub = ParseNodePublicUntyped(kHex64);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->String(), "nodekey:" + kHex64);
  EXPECT_EQ(pub->UntypedHexString(), kHex64);
  const Result<NodePrivate> priv = ParseNodePrivateUntyped(kHex64);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->UntypedHexString(), kHex64);
  EXPECT_EQ(ParseMachinePublicUntyped(kHex64)->String(), "mkey:" + kHex64);

  // The untyped parse strips no prefix, so "nodekey:" counts toward the size: 8 + 64 = 72.
  EXPECT_EQ(ParseNodePublicUntyped("nodekey:" + kHex64).error().Text(),
            "key hex has the wrong size, got 72 want 64");
  EXPECT_EQ(ParseNodePrivateUntyped(kHex64.substr(0, 63) + "-").error().Text(),
            "invalid hex character in key");
  // Empty input reports a size of 0, not a digit error.
  EXPECT_EQ(ParseMachinePublicUntyped("").error().Text(), "key hex has the wrong size, got 0 want 64");
}

// A failed parse leaves the key as it was, even when the bad character comes last (after the
// rest of the key was decoded).
TEST(Text, FailedUnmarshalLeavesKeyUnchanged) {
  // The 'g' comes last, so the decoder has already written the earlier bytes before it finds the
  // bad digit; the key must still keep its old value.
  const std::string bad = "nodekey:" + std::string(63, 'f') + "g";
  NodePublic pub = *NodePublic::ParseText("nodekey:" + kHex64);
  // UnmarshalText returns an Error that tests true on failure, so EXPECT_TRUE checks that the
  // parse failed.
  EXPECT_TRUE(pub.UnmarshalText(bad));
  EXPECT_EQ(pub.String(), "nodekey:" + kHex64);

  MachinePrivate priv = *MachinePrivate::ParseText("privkey:" + kHex64);
  EXPECT_TRUE(priv.UnmarshalText("privkey:" + std::string(63, 'f') + "g"));
  EXPECT_EQ(priv.MarshalText(), "privkey:" + kHex64);

  // The same key then accepts a valid text and takes its value.
  EXPECT_FALSE(pub.UnmarshalText("nodekey:" + std::string(64, 'f')));
  EXPECT_EQ(pub.String(), "nodekey:" + std::string(64, 'f'));
}

TEST(Text, NetworkLockPublicReadsBothPrefixes) {
  // "clpub:" is accepted on input, but String writes "nlpub:", while CLIString keeps "clpub:".
  const Result<NLPublic> a = NLPublic::ParseText("clpub:" + kHex64);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->String(), "nlpub:" + kHex64);
  EXPECT_EQ(a->CLIString(), "clpub:" + kHex64);
  NLPublic b;
  EXPECT_FALSE(b.UnmarshalText("clpub:" + kHex64));
  EXPECT_EQ(*a, b);
  // The prefix error names only "nlpub:", although "clpub:" also parses.
  EXPECT_EQ(NLPublic::ParseText("nodekey:" + kHex64).error().Text(),
            "key hex string doesn't have expected type prefix nlpub:");
}

// The key hex decoder works a block at a time; it must decode and reject exactly as the plain
// hex decoder does, for every length (whole blocks and tails) and a bad byte anywhere.
TEST(Text, HexDigitsAgreeWithHexDecode) {
  // A fixed seed gives the same inputs on every run, so a failure reproduces.
  std::mt19937_64 rng(7);
  const std::string digits = "0123456789abcdefABCDEF";
  for (int iter = 0; iter < 20000; ++iter) {
    // 0 to 69 bytes covers zero to four whole 16-byte blocks of the vector path, with every tail
    // length from 0 to 15.
    const size_t bytes = rng() % 70;
    std::string text(2 * bytes, '0');
    for (char& c : text) c = digits[rng() % digits.size()];
    // Half the inputs get one random byte at a random place. That byte may still be a digit, so
    // the reference decoder decides what is valid.
    if (!text.empty() && rng() % 2 == 0) {
      text[rng() % text.size()] = static_cast<char>(rng() % 256);  // maybe not a digit
    }
    std::vector<uint8_t> got(bytes);
    std::vector<uint8_t> want(bytes);
    // Both decoders get the same text and buffer size. Bytes are compared only on success, since
    // DecodeHexDigits leaves garbage in out on failure.
    const bool ok = detail::DecodeHexDigits(got, text);
    const Result<size_t> ref = hex::Decode(want, text);
    ASSERT_EQ(ok, ref.ok()) << text;
    if (ok) {
      ASSERT_EQ(got, want) << text;
    }
  }
  // Every byte value in every position of a 32-byte key.
  for (size_t pos = 0; pos < 64; ++pos) {
    // Every byte value at each of the 64 positions, including 0x80 and above and the characters
    // just outside '0'-'9', 'a'-'f' and 'A'-'F'.
    for (int b = 0; b < 256; ++b) {
      std::string text(64, 'a');
      text[pos] = static_cast<char>(b);
      std::vector<uint8_t> got(32), want(32);
      ASSERT_EQ(detail::DecodeHexDigits(got, text), hex::Decode(want, text).ok()) << pos << " " << b;
    }
  }
}

}  // namespace
}  // namespace nyx::key
