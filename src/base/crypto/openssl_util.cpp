/*
 * Turns OpenSSL failures into fatal errors with readable text, and computes one-shot digests
 * through a per-thread digest context. Digest re-initialises that context on each call, so each
 * thread reuses one allocation and no two threads share it.
 */
#include "base/crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/error.h"

namespace nyx::crypto::detail {
namespace {

// Owns one EVP_MD_CTX for its thread and frees it when the thread-local is destroyed.
class ThreadMd {
 public:
  ThreadMd() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) OpenSslFatal("crypto: digest context");
  }
  ~ThreadMd() { EVP_MD_CTX_free(ctx_); }
  ThreadMd(const ThreadMd&) = delete;
  ThreadMd& operator=(const ThreadMd&) = delete;
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string OpenSslErrorText() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown";
  const char* reason = ERR_reason_error_string(last);
  // Falls back to the fully formatted error string when OpenSSL has no reason text for the code.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

void OpenSslFatal(std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += OpenSslErrorText();
  Fatal(msg);
}

EVP_MD* FetchMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) OpenSslFatal(std::string("crypto: fetching ") + name);
  return md;
}

void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts,
            std::span<uint8_t> out) {
  thread_local ThreadMd tmd;
  EVP_MD_CTX* ctx = tmd.get();
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (std::span<const uint8_t> p : parts) {
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  // Comparing the digest size with out before finalising keeps EVP_DigestFinal_ex from writing
  // past a smaller buffer.
  ok = ok && static_cast<size_t>(EVP_MD_get_size(md)) == out.size() &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  if (!ok) OpenSslFatal(std::string("crypto: digest ") + EVP_MD_get0_name(md));
}

}  // namespace nyx::crypto::detail
