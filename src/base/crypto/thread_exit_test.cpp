// Threads end after using the per-thread contexts of every primitive: each context is released
// as its thread ends, and the next thread starts afresh.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/sha256.h"

namespace nyx::crypto {
namespace {

TEST(ThreadExit, ThreadsThatUsedEveryContextEndCleanly) {
  const std::array<uint8_t, 32> key{1, 2, 3};
  const std::array<uint8_t, 5> msg{'h', 'e', 'l', 'l', 'o'};
  std::array<uint8_t, 32> first{};
  for (int i = 0; i < 3; ++i) {
    std::array<uint8_t, 32> mac{}, hmac{}, hkdf{}, sum{}, plain{};
    std::thread([&] {
      Blake2sKeyed(mac, key, {msg});
      HmacBlake2s(hmac, key, {msg});
      HkdfBlake2s(hkdf, key, key, msg);
      sum = Sha256({msg});
      (void)Blake2s({msg});
      const std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
      std::array<uint8_t, msg.size() + kAeadTagSize> sealed{};
      ChaCha20Poly1305Seal(sealed, key, nonce, msg);
    }).join();
    if (i == 0) first = mac;
    EXPECT_EQ(mac, first) << "thread " << i;
    EXPECT_NE(hmac, plain);
    EXPECT_NE(hkdf, plain);
    EXPECT_NE(sum, plain);
  }
}

}  // namespace
}  // namespace nyx::crypto
