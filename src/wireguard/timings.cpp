/*
 * Default timings, whose rekey-after-time an environment duration replaces only when it is set and
 * positive.
 */
#include "wireguard/timings.h"

#include "base/envknob.h"

namespace nyx::wireguard {

Timings DefaultTimings() {
  Timings t;
  if (auto d = envknob::DurationValue("NYX_WG_TEST_REKEY_AFTER_TIME"); d && *d > Duration()) {
    t.rekey_after_time = *d;
  }
  return t;
}

}  // namespace nyx::wireguard
