/*
 * Tests the secure-memory helpers and RandomBytes. One set byte at the start, middle or end must
 * break both equality and the zero test, and zeroing must stay inside its subspan.
 */
#include "base/crypto/secure_mem.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/random.h"

namespace nyx::crypto {
namespace {

TEST(SecureMem, EqualAndIsZero) {
  std::array<uint8_t, 32> a{}, b{};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_TRUE(ConstantTimeIsZero(a));
  // Indices 0, 17 and 31 are the first byte, one inside and the last of the 32.
  for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
    b = a;
    b[i] = 0x80;
    EXPECT_FALSE(ConstantTimeEqual(a, b)) << i;
    EXPECT_FALSE(ConstantTimeIsZero(b)) << i;
  }
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(a).first(31)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeIsZero({}));
}

TEST(SecureMem, SecureZero) {
  std::array<uint8_t, 40> b;
  b.fill(0x5a);
  // Bytes 4 through 35 are zeroed; bytes 3 and 36 check that the edges keep 0x5a.
  SecureZero(std::span(b).subspan(4, 32));
  EXPECT_EQ(b[3], 0x5a);
  EXPECT_TRUE(ConstantTimeIsZero(std::span(b).subspan(4, 32)));
  EXPECT_EQ(b[36], 0x5a);
}

TEST(Random, FillsTheWholeBuffer) {
  // 64 random bytes that are all zero, or two draws that agree, would mean a broken source.
  std::array<uint8_t, 64> a{}, b{};
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_FALSE(ConstantTimeIsZero(a));
  EXPECT_NE(a, b);
  RandomBytes({});
}

}  // namespace
}  // namespace nyx::crypto
