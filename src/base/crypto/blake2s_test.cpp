#include "base/crypto/blake2s.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/testdata/hex.h"
#include "base/crypto/testdata/vectors.h"

namespace nyx::crypto {
namespace {

using testdata::FromHex;
using testdata::ToHex;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Blake2s, Rfc7693Abc) {
  EXPECT_EQ(ToHex(Blake2s({Bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, KnownAnswers) {
  for (const auto& v : testdata::kBlake2s) {
    EXPECT_EQ(ToHex(Blake2s({FromHex(v.message)})), v.digest) << v.message.size() / 2 << " bytes";
  }
}

// The parts are hashed as one string, wherever the boundaries fall (empty parts included).
TEST(Blake2s, PartsAreConcatenated) {
  const auto& v = testdata::kBlake2s[std::size(testdata::kBlake2s) - 1];
  const std::vector<uint8_t> m = FromHex(v.message);
  const std::span<const uint8_t> s(m);
  EXPECT_EQ(ToHex(Blake2s({s.first(1), {}, s.subspan(1, 64), s.subspan(65)})), v.digest);
  EXPECT_EQ(ToHex(Blake2s({})), testdata::kBlake2s[0].digest);
}

TEST(Blake2sKeyed, KnownAnswers) {
  // The keyed test of the BLAKE2 reference package: key 00..1f, empty message.
  std::array<uint8_t, 32> key, out;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Blake2sKeyed(out, key, {});
  EXPECT_EQ(ToHex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");

  for (const auto& v : testdata::kBlake2sKeyed) {
    std::vector<uint8_t> mac(v.mac.size() / 2);
    Blake2sKeyed(mac, FromHex(v.key), {FromHex(v.message)});
    EXPECT_EQ(ToHex(mac), v.mac) << "key " << v.key;
  }
}

TEST(HmacBlake2s, KnownAnswers) {
  for (const auto& v : testdata::kHmacBlake2s) {
    std::array<uint8_t, kBlake2sSize> mac;
    HmacBlake2s(mac, FromHex(v.key), {FromHex(v.message)});
    EXPECT_EQ(ToHex(mac), v.mac) << "key of " << v.key.size() / 2 << " bytes";
  }
}

// A context reused with a different key must not keep the previous one: the empty key after a
// long one, then the long one again.
TEST(HmacBlake2s, KeyChangesBetweenCalls) {
  const auto& empty_key = testdata::kHmacBlake2s[0];
  const auto& long_key = testdata::kHmacBlake2s[std::size(testdata::kHmacBlake2s) - 1];
  ASSERT_TRUE(empty_key.key.empty());
  for (const auto* v : {&long_key, &empty_key, &long_key, &empty_key}) {
    std::array<uint8_t, kBlake2sSize> mac;
    HmacBlake2s(mac, FromHex(v->key), {FromHex(v->message)});
    EXPECT_EQ(ToHex(mac), v->mac);
  }
}

TEST(HkdfBlake2s, KnownAnswers) {
  for (const auto& v : testdata::kHkdfBlake2s) {
    std::vector<uint8_t> out(v.out.size() / 2);
    HkdfBlake2s(out, FromHex(v.salt), FromHex(v.ikm), FromHex(v.info));
    EXPECT_EQ(ToHex(out), v.out) << "salt " << v.salt << " ikm " << v.ikm;
  }
}

// The Noise construction over HMAC: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01),
// out2 = HMAC(temp, out1 || 0x02), out3 = HMAC(temp, out2 || 0x03).
TEST(HkdfBlake2s, IsTheNoiseHkdf) {
  const auto& v = testdata::kHkdfBlake2s[2];
  ASSERT_EQ(v.out.size(), 96u * 2);
  ASSERT_TRUE(v.info.empty());
  std::array<uint8_t, 32> temp, out1, out2, out3;
  HmacBlake2s(temp, FromHex(v.salt), {FromHex(v.ikm)});
  const uint8_t one[] = {1}, two[] = {2}, three[] = {3};
  HmacBlake2s(out1, temp, {one});
  HmacBlake2s(out2, temp, {out1, two});
  HmacBlake2s(out3, temp, {out2, three});
  EXPECT_EQ(ToHex(out1) + ToHex(out2) + ToHex(out3), v.out);
}

TEST(Blake2sDeathTest, KeyedSizesOutOfRange) {
  std::array<uint8_t, 33> big{};
  std::array<uint8_t, 16> out{};
  EXPECT_DEATH(Blake2sKeyed(out, big, {}), "33-byte key");
  EXPECT_DEATH(Blake2sKeyed(out, {}, {}), "0-byte key");
  EXPECT_DEATH(Blake2sKeyed(big, out, {}), "33-byte output");
}

}  // namespace
}  // namespace nyx::crypto
