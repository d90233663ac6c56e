// The crypto wrappers on the sizes their users see: ChaCha20-Poly1305 on full 1420-byte
// WireGuard data packets (with libsodium's implementation beside it, which is why the wrapper
// uses OpenSSL's), and the handshake primitives.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/x25519.h"

namespace nyx::crypto {
namespace {

constexpr size_t kPacket = 1420;

// A WireGuard nonce: four zero bytes, then the little-endian counter.
void SetCounter(std::array<uint8_t, kChaCha20Poly1305NonceSize>& nonce, uint64_t n) {
  std::memcpy(nonce.data() + 4, &n, sizeof(n));
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const std::array<uint8_t, kAeadKeySize> key{1, 2, 3};
  std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
  std::vector<uint8_t> in(kPacket, 0x5a), out(kPacket + kAeadTagSize);
  uint64_t n = 0;
  for (auto _ : state) {
    SetCounter(nonce, n++);
    ChaCha20Poly1305Seal(out, key, nonce, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ChaCha20Poly1305Seal);

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  const std::array<uint8_t, kAeadKeySize> key{1, 2, 3};
  const std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
  std::vector<uint8_t> in(kPacket, 0x5a), sealed(kPacket + kAeadTagSize), out(kPacket);
  ChaCha20Poly1305Seal(sealed, key, nonce, in);
  for (auto _ : state) {
    if (!ChaCha20Poly1305Open(out, key, nonce, sealed)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ChaCha20Poly1305Open);

// The alternative that was measured against the wrapper.
void BM_ChaCha20Poly1305SealLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const std::array<uint8_t, kAeadKeySize> key{1, 2, 3};
  std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
  std::vector<uint8_t> in(kPacket, 0x5a), out(kPacket + kAeadTagSize);
  uint64_t n = 0;
  for (auto _ : state) {
    SetCounter(nonce, n++);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, in.data(), in.size(), nullptr,
                                              0, nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ChaCha20Poly1305SealLibsodium);

// OpenSSL with the key set once and only the nonce per packet: what keeping a keyed context
// per keypair would save over the wrapper, which sets key and nonce per call.
void BM_ChaCha20Poly1305SealKeyedOnce(benchmark::State& state) {
  const std::array<uint8_t, kAeadKeySize> key{1, 2, 3};
  std::array<uint8_t, kChaCha20Poly1305NonceSize> nonce{};
  std::vector<uint8_t> in(kPacket, 0x5a), out(kPacket + kAeadTagSize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), 1, nullptr) != 1) {
    state.SkipWithError("init");
  }
  uint64_t n = 0;
  for (auto _ : state) {
    SetCounter(nonce, n++);
    int len = 0;
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
    ok = ok &&
         EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kPacket, &len) == 1;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + kPacket) == 1;
    if (!ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ChaCha20Poly1305SealKeyedOnce);

void BM_X25519(benchmark::State& state) {
  std::array<uint8_t, kX25519KeySize> scalar{}, point{}, out{};
  scalar[0] = 1;
  X25519Base(point, std::array<uint8_t, kX25519KeySize>{9});
  for (auto _ : state) {
    if (X25519(out, scalar, point)) state.SkipWithError("x25519 failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_X25519);

// One Noise MixKey: HKDF of a 32-byte chaining key and a 32-byte input into two outputs.
void BM_HkdfBlake2s(benchmark::State& state) {
  const std::array<uint8_t, 32> ck{7}, ikm{8};
  std::array<uint8_t, 64> out;
  for (auto _ : state) {
    HkdfBlake2s(out, ck, ikm);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HkdfBlake2s);

// One Noise MixHash: BLAKE2s of the hash and a 32-byte input.
void BM_Blake2sMixHash(benchmark::State& state) {
  std::array<uint8_t, 32> h{}, data{5};
  for (auto _ : state) {
    h = Blake2s({h, data});
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_Blake2sMixHash);

}  // namespace
}  // namespace nyx::crypto

BENCHMARK_MAIN();
