#pragma once
// Authenticated encryption: ChaCha20-Poly1305 (the IETF form with a 12-byte nonce) and
// XChaCha20-Poly1305 (24-byte nonce). A sealed message is the ciphertext followed by the 16-byte
// tag.
//
//   std::vector<uint8_t> out(msg.size() + kAeadTagSize);
//   ChaCha20Poly1305Seal(out, key, nonce, msg, ad);
//   if (!ChaCha20Poly1305Open(plain, key, nonce, out, ad)) ...  // forged or damaged
//
// Output buffers must have the exact size (a wrong size is a programming error and ends the
// process). The output may be the input's own memory (in place) but must not overlap it
// otherwise. Safe for concurrent use; nothing is allocated per call.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nyx::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kChaCha20Poly1305NonceSize = 12;
inline constexpr size_t kXChaCha20Poly1305NonceSize = 24;

// Seals plaintext into out, which holds plaintext.size() + kAeadTagSize bytes.
void ChaCha20Poly1305Seal(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                          std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> ad = {});

// Opens a sealed message into out, which holds ciphertext.size() - kAeadTagSize bytes. False
// when the message is shorter than a tag or fails authentication; out is zeroed then.
[[nodiscard]] bool ChaCha20Poly1305Open(std::span<uint8_t> out,
                                        std::span<const uint8_t, kAeadKeySize> key,
                                        std::span<const uint8_t, kChaCha20Poly1305NonceSize> nonce,
                                        std::span<const uint8_t> ciphertext,
                                        std::span<const uint8_t> ad = {});

// A thread's ChaCha20-Poly1305 calls keep the key they used, for the next call with the same
// key, only while a KeyReuseScope is open on that thread; the last scope to close wipes it.
// Outside any scope every call wipes its key from the thread's cipher state before returning.
// A packet loop opens one scope per batch, so that a batch under one key sets it once and no
// key outlives the batch in a thread's state.
class KeyReuseScope {
 public:
  KeyReuseScope();
  ~KeyReuseScope();
  KeyReuseScope(const KeyReuseScope&) = delete;
  KeyReuseScope& operator=(const KeyReuseScope&) = delete;
};

// The same with a 24-byte nonce, which may be chosen at random.
void XChaCha20Poly1305Seal(std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
                           std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce,
                           std::span<const uint8_t> plaintext, std::span<const uint8_t> ad = {});
[[nodiscard]] bool XChaCha20Poly1305Open(
    std::span<uint8_t> out, std::span<const uint8_t, kAeadKeySize> key,
    std::span<const uint8_t, kXChaCha20Poly1305NonceSize> nonce, std::span<const uint8_t> ciphertext,
    std::span<const uint8_t> ad = {});

}  // namespace nyx::crypto
