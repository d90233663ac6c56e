#include "base/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/crypto/openssl_util.h"
#include "base/error.h"
#include "base/fmt.h"

namespace nyx::crypto {
namespace {

// The algorithms are fetched once: an implicit fetch on every call would take OpenSSL's global
// locks. Contexts are per thread and re-initialised on each call.

EVP_MAC* FetchMac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) detail::OpenSslFatal(Sprintf("crypto: fetching %s", name));
  return m;
}

EVP_MAC* KeyedMac() {
  static EVP_MAC* const mac = FetchMac("BLAKE2SMAC");
  return mac;
}

EVP_MAC* Hmac() {
  static EVP_MAC* const mac = FetchMac("HMAC");
  return mac;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) detail::OpenSslFatal("crypto: fetching HKDF");
    return k;
  }();
  return kdf;
}

// A MAC context; freeing it cleanses the key it last held.
class ThreadMac {
 public:
  ThreadMac(EVP_MAC* mac, const OSSL_PARAM* params) : ctx_(EVP_MAC_CTX_new(mac)) {
    if (ctx_ == nullptr || (params != nullptr && EVP_MAC_CTX_set_params(ctx_, params) != 1)) {
      detail::OpenSslFatal("crypto: MAC context");
    }
  }
  ~ThreadMac() { EVP_MAC_CTX_free(ctx_); }
  ThreadMac(const ThreadMac&) = delete;
  ThreadMac& operator=(const ThreadMac&) = delete;
  EVP_MAC_CTX* get() const { return ctx_; }

 private:
  EVP_MAC_CTX* ctx_;
};

EVP_MAC_CTX* KeyedCtx() {
  thread_local ThreadMac ctx(KeyedMac(), nullptr);
  return ctx.get();
}

EVP_MAC_CTX* HmacCtx() {
  thread_local ThreadMac ctx(Hmac(), [] {
    static char digest[] = "BLAKE2S-256";
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return params;
  }());
  return ctx.get();
}

// An HKDF context bound to BLAKE2s once (naming the digest on each call would fetch it each
// time); each call replaces salt, key and info. Freeing it cleanses them.
class ThreadKdf {
 public:
  ThreadKdf() : ctx_(EVP_KDF_CTX_new(Hkdf())) {
    static char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx_ == nullptr || EVP_KDF_CTX_set_params(ctx_, params) != 1) {
      detail::OpenSslFatal("crypto: HKDF context");
    }
  }
  ~ThreadKdf() { EVP_KDF_CTX_free(ctx_); }
  ThreadKdf(const ThreadKdf&) = delete;
  ThreadKdf& operator=(const ThreadKdf&) = delete;
  EVP_KDF_CTX* get() const { return ctx_; }

 private:
  EVP_KDF_CTX* ctx_;
};

EVP_KDF_CTX* KdfCtx() {
  thread_local ThreadKdf ctx;
  return ctx.get();
}

bool MacUpdate(EVP_MAC_CTX* ctx, ByteParts parts) {
  for (std::span<const uint8_t> p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) return false;
  }
  return true;
}

bool MacFinal(EVP_MAC_CTX* ctx, std::span<uint8_t> out) {
  size_t len = 0;
  return EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
}

}  // namespace

std::array<uint8_t, kBlake2sSize> Blake2s(ByteParts parts) {
  static EVP_MD* const md = detail::FetchMd("BLAKE2S-256");
  std::array<uint8_t, kBlake2sSize> out;
  detail::Digest(md, parts, out);
  return out;
}

void Blake2sKeyed(std::span<uint8_t> out, std::span<const uint8_t> key, ByteParts parts) {
  if (out.empty() || out.size() > kBlake2sSize || key.empty() || key.size() > kBlake2sMaxKeySize) {
    Fatal(Sprintf("crypto: keyed BLAKE2s with a %d-byte key and a %d-byte output", key.size(),
                  out.size()));
  }
  size_t size = out.size();
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX* ctx = KeyedCtx();
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 || !MacUpdate(ctx, parts) ||
      !MacFinal(ctx, out)) {
    detail::OpenSslFatal("crypto: keyed BLAKE2s");
  }
}

void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, std::span<const uint8_t> key,
                 ByteParts parts) {
  // HMAC pads the key with zeros to the block size, so the empty key is the same as one zero
  // byte; OpenSSL would take a null key pointer as "keep the previous key".
  static constexpr uint8_t kZero[1] = {0};
  if (key.empty()) key = kZero;
  EVP_MAC_CTX* ctx = HmacCtx();
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1 || !MacUpdate(ctx, parts) ||
      !MacFinal(ctx, out)) {
    detail::OpenSslFatal("crypto: HMAC-BLAKE2s");
  }
}

void HkdfBlake2s(std::span<uint8_t> out, std::span<const uint8_t> salt,
                 std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  if (out.empty() || out.size() > 255 * kBlake2sSize) {
    Fatal(Sprintf("crypto: HKDF output of %d bytes", out.size()));
  }
  // OpenSSL wants a non-null pointer even for empty strings.
  static uint8_t empty[1] = {0};
  auto octets = [](const char* name, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(
        name, s.empty() ? empty : const_cast<uint8_t*>(s.data()), s.size());
  };
  const OSSL_PARAM params[] = {
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(KdfCtx(), out.data(), out.size(), params) != 1) {
    detail::OpenSslFatal("crypto: HKDF-BLAKE2s");
  }
}

}  // namespace nyx::crypto
