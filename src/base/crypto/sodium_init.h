#pragma once
// Internal to the crypto package: libsodium's one-time initialisation, which picks the fastest
// implementations for this CPU and readies the random source.

namespace nyx::crypto::detail {

// Initialises libsodium on first call (thread-safe); cheap afterwards.
void EnsureSodium();

}  // namespace nyx::crypto::detail
