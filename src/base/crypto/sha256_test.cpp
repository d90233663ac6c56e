/*
 * Checks Sha256 against known digests, including the empty input. For each test message it also
 * checks that hashing the message in two parts gives the digest of the whole.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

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

TEST(Sha256, KnownAnswers) {
  // FIPS 180-2 appendix B.1 and the empty string.
  const std::string_view abc = "abc";
  EXPECT_EQ(ToHex(Sha256({std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (const auto& v : testdata::kSha256) {
    const std::vector<uint8_t> m = FromHex(v.message);
    EXPECT_EQ(ToHex(Sha256({m})), v.digest);
    // The split is at size / 2 rounded down, so for an odd-length message the second part is one
    // byte longer; an empty message gives two empty parts.
    EXPECT_EQ(ToHex(Sha256({std::span(m).first(m.size() / 2), std::span(m).subspan(m.size() / 2)})),
              v.digest);
  }
}

}  // namespace
}  // namespace nyx::crypto
