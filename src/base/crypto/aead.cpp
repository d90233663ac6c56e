#include "base/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/crypto/openssl_util.h"
#include "base/crypto/secure_mem.h"
#include "base/crypto/sodium_init.h"
#include "base/error.h"
#include "base/fmt.h"

namespace nyx::crypto {
namespace {

// ChaCha20-Poly1305 comes from OpenSSL, whose assembly is the faster of the two libraries on
// full-size packets (see bench/crypto_bench.cpp); XChaCha20-Poly1305 only libsodium has.

const EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) detail::OpenSslFatal("crypto: fetching ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

// One cipher context per thread, bound to the fetched cipher. Within a KeyReuseScope a thread
// mostly seals or opens with one session's key packet after packet: the key is set only when it
// differs from the last one (compared in constant time), otherwise just the nonce. Wipe keys the
// context with zeros and cleanses the copy kept for the comparison; freeing the context cleanses
// the key schedule too.
class ThreadCipher {
 public:
  ThreadCipher() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, ChaChaPoly(), nullptr, nullptr, 1, nullptr) != 1) {
      detail::OpenSslFatal("crypto: ChaCha20-Poly1305 context");
    }
  }
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    SecureZero(key_);
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // Readies the context for one message; false when OpenSSL fails.
  bool Init(std::span<const uint8_t, kAeadKeySize> key,
            std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce, int enc) {
    if (keyed_ && CRYPTO_memcmp(key_.data(), key.data(), kAeadKeySize) == 0) {
      return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), enc, nullptr) == 1;
    }
    keyed_ = false;
    if (EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nonce.data(), enc, nullptr) != 1) return false;
    std::copy(key.begin(), key.end(), key_.begin());
    keyed_ = true;
    return true;
  }

  EVP_CIPHER_CTX* get() const { return ctx_; }

  void Wipe() {
    if (!keyed_) return;
    keyed_ = false;
    static constexpr std::array<uint8_t, kAeadKeySize> kZero{};
    if (EVP_CipherInit_ex2(ctx_, nullptr, kZero.data(), nullptr, 1, nullptr) != 1) {
      detail::OpenSslFatal("crypto: ChaCha20-Poly1305 wipe");
    }
    SecureZero(key_);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  std::array<uint8_t, kAeadKeySize> key_{};  // the key the context holds, when keyed_
  bool keyed_ = false;
};

ThreadCipher& Cipher() {
  thread_local ThreadCipher c;
  return c;
}

thread_local int key_reuse_depth = 0;

// Ends one call: the key stays only inside a KeyReuseScope.
void Done(ThreadCipher& cipher) {
  if (key_reuse_depth == 0) cipher.Wipe();
}

void CheckSizes(std::string_view op, std::span<const uint8_t> out, size_t want,
                std::span<const uint8_t> in) {
  if (out.size() != want) {
    Fatal(Sprintf("crypto: %s: output is %d bytes, want %d", op, out.size(), want));
  }
  if (in.size() > static_cast<size_t>(INT_MAX) - kAeadTagSize) {
    Fatal(Sprintf("crypto: %s: message of %d bytes is too long", op, in.size()));
  }
  // The same start is in-place operation; any other overlap would read what was just written.
  const std::less<const uint8_t*> lt;
  const uint8_t* o = out.data();
  const uint8_t* i = in.data();
  if (o != i && !out.empty() && !in.empty() && lt(o, i + in.size()) && lt(i, o + out.size())) {
    Fatal(Sprintf("crypto: %s: output overlaps the input", op));
  }
}

}  // namespace

void ChaCha20Poly1305Seal(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                          std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  CheckSizes("ChaCha20Poly1305Seal", out, plaintext.size() + kAeadTagSize, plaintext);
  if (ad.size() > static_cast<size_t>(INT_MAX)) Fatal("crypto: ChaCha20Poly1305Seal: ad too long");
  ThreadCipher& cipher = Cipher();
  EVP_CIPHER_CTX* ctx = cipher.get();
  int len = 0;
  bool ok = cipher.Init(key, nonce, 1);
  if (ok && !ad.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) detail::OpenSslFatal("crypto: ChaCha20-Poly1305 seal");
  Done(cipher);
}

bool ChaCha20Poly1305Open(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                          std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
  if (ciphertext.size() < kAeadTagSize) return false;
  const size_t n = ciphertext.size() - kAeadTagSize;
  CheckSizes("ChaCha20Poly1305Open", out, n, ciphertext.first(n));
  if (ad.size() > static_cast<size_t>(INT_MAX)) Fatal("crypto: ChaCha20Poly1305Open: ad too long");
  ThreadCipher& cipher = Cipher();
  EVP_CIPHER_CTX* ctx = cipher.get();
  int len = 0;
  // OpenSSL only reads the tag, but its interface takes a mutable pointer.
  uint8_t tag[kAeadTagSize];
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag);
  bool ok = cipher.Init(key, nonce, 0);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1;
  }
  if (!ok) detail::OpenSslFatal("crypto: ChaCha20-Poly1305 open");
  // The tag is checked last: the plaintext written so far is unauthenticated until then.
  const bool authentic = EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  Done(cipher);
  if (!authentic) {
    detail::OpenSslErrorText();  // drop the queued "bad tag" error
    SecureZero(out);
    return false;
  }
  return true;
}

KeyReuseScope::KeyReuseScope() { ++key_reuse_depth; }

KeyReuseScope::~KeyReuseScope() {
  if (--key_reuse_depth == 0) Cipher().Wipe();
}

void XChaCha20Poly1305Seal(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                           std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
                           std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  CheckSizes("XChaCha20Poly1305Seal", out, plaintext.size() + kAeadTagSize, plaintext);
  detail::EnsureSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool XChaCha20Poly1305Open(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                           std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
                           std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
  if (ciphertext.size() < kAeadTagSize) return false;
  const size_t n = ciphertext.size() - kAeadTagSize;
  CheckSizes("XChaCha20Poly1305Open", out, n, ciphertext.first(n));
  detail::EnsureSodium();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0) {
    SecureZero(out);
    return false;
  }
  return true;
}

}  // namespace nyx::crypto
