#pragma once
// The protocol's timing and counter limits. Tests and the forced-rekey acceptance test shorten
// some of them; nothing else should.

#include <cstdint>

#include "base/time.h"

namespace nyx::wireguard {

struct Timings {
  Duration rekey_after_time = Duration(120'000'000'000);
  Duration reject_after_time = Duration(180'000'000'000);
  Duration rekey_attempt_time = Duration(90'000'000'000);
  Duration rekey_timeout = Duration(5'000'000'000);
  Duration keepalive_timeout = Duration(10'000'000'000);
  Duration cookie_refresh_time = Duration(120'000'000'000);
  // Least time between two accepted initiations from one peer.
  Duration handshake_initiation_rate = Duration(20'000'000);
  // Up to this much random jitter is added to the handshake retransmit timer.
  Duration rekey_timeout_jitter_max = Duration(334'000'000);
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
