/*
 * Runs libsodium's initialisation once through a function-local static, whose initialisation C++
 * makes thread-safe; a failure ends the process.
 */
#include "base/crypto/sodium_init.h"

#include <sodium.h>

#include "base/error.h"

namespace nyx::crypto::detail {

void EnsureSodium() {
  static const bool initialised = [] {
    if (sodium_init() < 0) Fatal("libsodium: initialisation failed");
    return true;
  }();
  (void)initialised;
}

}  // namespace nyx::crypto::detail
