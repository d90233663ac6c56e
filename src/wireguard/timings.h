#pragma once
// The protocol's timing and counter limits. Tests and the forced-rekey acceptance test shorten
// some of them; nothing else should.

#include <cstdint>

#include "base/time.h"

namespace nyx::wireguard {

struct Timings {
  Duration rekey_after_time = 120 * kSecond;
  Duration reject_after_time = 180 * kSecond;
  Duration rekey_attempt_time = 90 * kSecond;
  Duration rekey_timeout = 5 * kSecond;
  Duration keepalive_timeout = 10 * kSecond;
  Duration cookie_refresh_time = 120 * kSecond;
  // Least time between two accepted initiations from one peer.
  Duration handshake_initiation_rate = 20 * kMillisecond;
  // Up to this much random jitter is added to the handshake retransmit timer.
  Duration rekey_timeout_jitter_max = 334 * kMillisecond;
  uint64_t rekey_after_messages = uint64_t{1} << 60;
  uint64_t reject_after_messages = ~uint64_t{0} - (uint64_t{1} << 13);

  // Initiations are sent for rekey_attempt_time, one per rekey_timeout.
  int MaxTimerHandshakes() const {
    return static_cast<int>(rekey_attempt_time / rekey_timeout);
  }
};

// The defaults, with the test-only overrides from the environment:
// NYX_WG_TEST_REKEY_AFTER_TIME (a duration such as "10s") shortens rekey-after-time.
Timings DefaultTimings();

}  // namespace nyx::wireguard
