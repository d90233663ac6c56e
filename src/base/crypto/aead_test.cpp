/*
 * Tests for the ChaCha20-Poly1305 and XChaCha20-Poly1305 functions of aead.h. kAeads wraps both in
 * one table with a common signature, so the known-answer, in-place, tampering and short-input
 * checks run the same way over each, with expected bytes taken from the hex test vectors. The
 * remaining tests cover ChaCha20-Poly1305 alone: its per-thread cipher context, which keeps a key
 * between calls under a KeyReuseScope; use from several threads at once; and the process-ending
 * checks on output size and overlap.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto/testdata/hex.h"
#include "base/crypto/testdata/vectors.h"

namespace nyx::crypto {
namespace {

using testdata::AeadVector;
using testdata::ArrayFromHex;
using testdata::FromHex;
using testdata::ToHex;

// Views the string's bytes without copying; the span is valid only while s's storage lives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One AEAD under test, so both run through the same checks.
struct Aead {
  const char* name;
  // The nonce length the vectors must have; KnownAnswers checks it before any wrapper takes its
  // prefix.
  size_t nonce_size;
  std::span<const AeadVector> vectors;
  // The nonce is a dynamic span so both AEADs fit one pointer type; each wrapper narrows it to its
  // fixed size.
  void (*seal)(std::span<uint8_t>, std::span<const uint8_t, 32>, std::span<const uint8_t>,
               std::span<const uint8_t>, std::span<const uint8_t>);
  bool (*open)(std::span<uint8_t>, std::span<const uint8_t, 32>, std::span<const uint8_t>,
               std::span<const uint8_t>, std::span<const uint8_t>);
};

// Captureless generic lambdas convert to the function pointers above. first<N>() needs at least N
// nonce bytes, which is why ShorterThanATagIsRejected passes a 24-byte nonce to both.
const Aead kAeads[] = {
    {"ChaCha20Poly1305", kChaCha20Poly1305NonceSize, testdata::kChaCha20Poly1305,
     [](auto out, auto key, auto nonce, auto in, auto ad) {
       ChaCha20Poly1305Seal(out, key, nonce.template first<kChaCha20Poly1305NonceSize>(), in, ad);
     },
     [](auto out, auto key, auto nonce, auto in, auto ad) {
       return ChaCha20Poly1305Open(out, key, nonce.template first<kChaCha20Poly1305NonceSize>(), in, ad);
     }},
    {"XChaCha20Poly1305", kXChaCha20Poly1305NonceSize, testdata::kXChaCha20Poly1305,
     [](auto out, auto key, auto nonce, auto in, auto ad) {
       XChaCha20Poly1305Seal(out, key, nonce.template first<kXChaCha20Poly1305NonceSize>(), in, ad);
     },
     [](auto out, auto key, auto nonce, auto in, auto ad) {
       return XChaCha20Poly1305Open(out, key, nonce.template first<kXChaCha20Poly1305NonceSize>(), in, ad);
     }},
};

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
  std::array<uint8_t, 32> key;
  // Key bytes count up from 0x80: key[0] is 0x80 and key[31] is 0x9f.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const auto nonce = ArrayFromHex<12>("070000004041424344454647");
  const std::vector<uint8_t> ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The expected output in hex: plaintext.size() bytes of ciphertext followed by the 16-byte tag.
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // the tag
  std::vector<uint8_t> sealed(plaintext.size() + kAeadTagSize);
  ChaCha20Poly1305Seal(sealed, key, nonce, Bytes(plaintext), ad);
  EXPECT_EQ(ToHex(sealed), want);

  std::vector<uint8_t> opened(plaintext.size());
  ASSERT_TRUE(ChaCha20Poly1305Open(opened, key, nonce, sealed, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);
}

TEST(Aead, KnownAnswers) {
  for (const Aead& a : kAeads) {
    for (const AeadVector& v : a.vectors) {
      // v.plaintext is hex, so the trace shows the first 8 bytes of the plaintext.
      SCOPED_TRACE(std::string(a.name) + " plaintext " + std::string(v.plaintext.substr(0, 16)));
      const auto key = ArrayFromHex<32>(v.key);
      const std::vector<uint8_t> nonce = FromHex(v.nonce), pt = FromHex(v.plaintext),
                                 ad = FromHex(v.ad);
      ASSERT_EQ(nonce.size(), a.nonce_size);
      std::vector<uint8_t> sealed(pt.size() + kAeadTagSize);
      a.seal(sealed, key, nonce, pt, ad);
      EXPECT_EQ(ToHex(sealed), v.sealed);

      std::vector<uint8_t> opened(pt.size());
      // Opens the vector's own sealed bytes, not the output above, so this check does not depend
      // on the seal succeeding.
      ASSERT_TRUE(a.open(opened, key, nonce, FromHex(v.sealed), ad));
      EXPECT_EQ(opened, pt);
    }
  }
}

TEST(Aead, InPlace) {
  for (const Aead& a : kAeads) {
    SCOPED_TRACE(a.name);
    const AeadVector& v = a.vectors.back();
    const auto key = ArrayFromHex<32>(v.key);
    const std::vector<uint8_t> nonce = FromHex(v.nonce), pt = FromHex(v.plaintext), ad = FromHex(v.ad);
    std::vector<uint8_t> buf = pt;
    buf.resize(pt.size() + kAeadTagSize);
    // buf begins with the plaintext and is grown by a tag; seal reads its first pt.size() bytes
    // and writes the whole of buf from the same start, which counts as in-place.
    a.seal(buf, key, nonce, std::span(buf).first(pt.size()), ad);
    EXPECT_EQ(ToHex(buf), v.sealed);
    // The output is the first pt.size() bytes of the whole sealed buffer; after success the resize
    // drops the tag.
    ASSERT_TRUE(a.open(std::span(buf).first(pt.size()), key, nonce, buf, ad));
    buf.resize(pt.size());
    EXPECT_EQ(buf, pt);
  }
}

// Any change to the ciphertext, the tag, the associated data, the key or the nonce is caught,
// and nothing of the unauthenticated plaintext is left in the output.
TEST(Aead, RejectsEveryTampering) {
  for (const Aead& a : kAeads) {
    SCOPED_TRACE(a.name);
    // Uses vector 3 when there are more than three, else vector 0; it must carry associated data.
    const AeadVector& v = a.vectors[std::size(a.vectors) > 3 ? 3 : 0];
    const auto key = ArrayFromHex<32>(v.key);
    const std::vector<uint8_t> nonce = FromHex(v.nonce), sealed = FromHex(v.sealed), ad = FromHex(v.ad);
    ASSERT_FALSE(ad.empty());
    std::vector<uint8_t> out(sealed.size() - kAeadTagSize);
    auto rejects = [&](std::span<const uint8_t, 32> k, std::span<const uint8_t> n,
                       std::span<const uint8_t> c, std::span<const uint8_t> d) {
      // Prefilling with 0xaa makes the all-zero check prove that the failing open cleared out
      // rather than left it untouched.
      std::fill(out.begin(), out.end(), 0xaa);
      const bool ok = a.open(out, k, n, c, d);
      return !ok && std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; });
    };
    for (size_t i = 0; i < sealed.size(); ++i) {
      std::vector<uint8_t> c = sealed;
      // The loop runs over every sealed byte, the tag included, flipping the low bit of one byte
      // at a time.
      c[i] ^= 0x01;
      EXPECT_TRUE(rejects(key, nonce, c, ad)) << "ciphertext byte " << i;
    }
    for (size_t i = 0; i < ad.size(); ++i) {
      std::vector<uint8_t> d = ad;
      d[i] ^= 0x80;
      EXPECT_TRUE(rejects(key, nonce, sealed, d)) << "ad byte " << i;
    }
    // The associated data with its last byte dropped.
    EXPECT_TRUE(rejects(key, nonce, sealed, std::span(ad).first(ad.size() - 1)));
    auto k = key;
    k[31] ^= 1;
    EXPECT_TRUE(rejects(k, nonce, sealed, ad));
    std::vector<uint8_t> n = nonce;
    n[0] ^= 1;
    EXPECT_TRUE(rejects(key, n, sealed, ad));
  }
}

TEST(Aead, ShorterThanATagIsRejected) {
  const std::array<uint8_t, 32> key{};
  const std::array<uint8_t, 24> nonce{};
  const std::array<uint8_t, kAeadTagSize - 1> short_msg{};
  for (const Aead& a : kAeads) {
    // 15 bytes, one short of a tag, and then an empty message: open returns false before any size
    // check, so an empty output is accepted.
    EXPECT_FALSE(a.open({}, key, nonce, short_msg, {})) << a.name;
    EXPECT_FALSE(a.open({}, key, nonce, {}, {})) << a.name;
  }
}

// A thread's context keeps the last key: calls that switch keys and directions back and forth
// still use the key they are given.
// Round 0 runs outside any KeyReuseScope (each call wipes its key), round 1 inside one scope
// (keys kept between calls), round 2 in a scope per vector (a kept key wiped, then set again).
TEST(Aead, SwitchingKeysAndDirectionsInOneThread) {
  const auto& vs = testdata::kChaCha20Poly1305;
  ASSERT_GE(std::size(vs), 2u);
  for (int round = 0; round < 3; ++round) {
    std::optional<KeyReuseScope> whole_round;
    if (round == 1) whole_round.emplace();
    for (size_t j = 0; j < std::size(vs); ++j) {
      std::optional<KeyReuseScope> one_vector;
      if (round == 2) one_vector.emplace();
      // Round 1 walks the vectors in reverse, so the sequence of keys differs from the other
      // rounds.
      const AeadVector& v = vs[round == 1 ? std::size(vs) - 1 - j : j];
      // The next vector, cyclically; its key seals one byte between this vector's seal and open,
      // so a kept key must be replaced and then set back.
      const AeadVector& other = vs[(j + 1) % std::size(vs)];
      const auto key = ArrayFromHex<32>(v.key);
      const auto nonce = ArrayFromHex<12>(v.nonce);
      const std::vector<uint8_t> pt = FromHex(v.plaintext), ad = FromHex(v.ad);
      std::vector<uint8_t> sealed(pt.size() + kAeadTagSize), opened(pt.size());
      ChaCha20Poly1305Seal(sealed, key, nonce, pt, ad);
      EXPECT_EQ(ToHex(sealed), v.sealed) << "round " << round << " vector " << j;
      // Another key in between, then the first one again for the other direction.
      std::vector<uint8_t> scratch(1 + kAeadTagSize);
      ChaCha20Poly1305Seal(scratch, ArrayFromHex<32>(other.key), nonce, std::vector<uint8_t>{1});
      EXPECT_TRUE(ChaCha20Poly1305Open(opened, key, nonce, sealed, ad));
      EXPECT_EQ(opened, pt);
      // A second open with the same key; inside a scope the context is already keyed with it, so
      // only the nonce is set.
      EXPECT_TRUE(ChaCha20Poly1305Open(opened, key, nonce, sealed, ad));
      EXPECT_EQ(opened, pt);
      // Skipped when two vectors share a key, since the open would then succeed.
      if (ArrayFromHex<32>(other.key) != key) {
        EXPECT_FALSE(ChaCha20Poly1305Open(opened, ArrayFromHex<32>(other.key), nonce, sealed, ad));
      }
    }
  }
}

// The per-thread contexts keep no state between calls that another thread could disturb.
TEST(Aead, ConcurrentUse) {
  const AeadVector& v = testdata::kChaCha20Poly1305[std::size(testdata::kChaCha20Poly1305) - 1];
  const auto key = ArrayFromHex<32>(v.key);
  const auto nonce = ArrayFromHex<12>(v.nonce);
  const std::vector<uint8_t> pt = FromHex(v.plaintext), sealed_want = FromHex(v.sealed);
  std::vector<std::thread> threads;
  // One failure count per thread, so no thread writes another's slot and no atomic is needed.
  std::array<int, 4> failures{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> sealed(pt.size() + kAeadTagSize), opened(pt.size());
      for (int i = 0; i < 200; ++i) {
        ChaCha20Poly1305Seal(sealed, key, nonce, pt, {});
        if (sealed != sealed_want || !ChaCha20Poly1305Open(opened, key, nonce, sealed, {}) ||
            opened != pt) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any nonzero slot names the thread whose results went wrong.
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

TEST(AeadDeathTest, WrongOutputSizeIsAProgrammingError) {
  const std::array<uint8_t, 32> key{};
  const std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 20> in{}, out{};
  // A 4-byte plaintext needs 4 + 16 = 20 output bytes; 19 is fatal.
  EXPECT_DEATH(ChaCha20Poly1305Seal(std::span(out).first(19), key, nonce, std::span(in).first(4)),
               "ChaCha20Poly1305Seal: output is 19 bytes, want 20");
  // A 20-byte sealed message opens to 20 - 16 = 4 bytes, so a 5-byte output is fatal.
  EXPECT_DEATH((void)ChaCha20Poly1305Open(std::span(out).first(5), key, nonce, in),
               "ChaCha20Poly1305Open: output is 5 bytes, want 4");
  // out is in[2, 20) and the plaintext in[1, 3): the size matches (2 + 16 = 18), but the two share
  // byte 2 from different starts, so the overlap check ends the process.
  EXPECT_DEATH(ChaCha20Poly1305Seal(std::span(in).subspan(2, 18), key, nonce, std::span(in).subspan(1, 2)),
               "output overlaps the input");
}

}  // namespace
}  // namespace nyx::crypto
