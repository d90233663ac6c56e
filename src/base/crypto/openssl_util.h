#pragma once
// Internal to the crypto package: OpenSSL's error queue as text, and one-shot digests.

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace nyx::crypto::detail {

// The reason of the most recent OpenSSL error on this thread ("unknown" when none); empties the
// thread's error queue.
std::string OpenSslErrorText();

// Ends the process: an OpenSSL call that only fails on misuse or exhaustion failed.
[[noreturn]] void OpenSslFatal(std::string_view what);

// The fetched digest of this name; the process ends when OpenSSL has none. Call once and keep
// the result (a fetch takes global locks).
EVP_MD* FetchMd(const char* name);

// The digest of the concatenated parts into out (exactly the digest's size), through a context
// kept per thread.
void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts,
            std::span<uint8_t> out);

}  // namespace nyx::crypto::detail
