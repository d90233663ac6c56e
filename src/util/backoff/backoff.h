#pragma once
// Back-off for retry loops: after the n-th consecutive failure, wait
// min(max, n² × 10 ms) times a random factor in [0.5, 1.5); a success resets the count.
//
//   backoff::Backoff bo("mapsession", logf, 30 * kSecond);
//   while (!ctx.Done()) {
//     Error err = PollOnce(ctx);
//     bo.BackOff(ctx, err);
//   }
//
// One Backoff serves one loop: it is not meant for concurrent use.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace nyx::backoff {

class Backoff {
 public:
  // `name` starts each log line; waits are logged through `logf` and timed by `clock`.
  Backoff(std::string name, Logf logf, Duration max_backoff, Clock& clock = RealClock());

  // A nil err is a success: it resets the count and returns at once. Otherwise counts one more
  // failure, logs "<name>: [v1] backoff: <ms> msec" and waits that long or until ctx is done.
  void BackOff(const Context& ctx, const Error& err);

  // Only waits of at least d are logged (default 0: every wait).
  void SetLogLongerThan(Duration d) { log_longer_than_ = d; }
  // Replaces the random factor (normally uniform in [0.5, 1.5)).
  void SetRandomFactorForTest(std::function<double()> factor) { factor_ = std::move(factor); }

 private:
  std::string name_;
  Logf logf_;
  Duration max_;
  Clock& clock_;
  Duration log_longer_than_;
  int64_t n_ = 0;
  std::mt19937_64 rng_;
  std::function<double()> factor_;
};

}  // namespace nyx::backoff
