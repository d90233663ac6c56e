#include "util/backoff/backoff.h"

#include <cmath>
#include <utility>

namespace nyx::backoff {
namespace {

// Past this many failures n² × 10 ms exceeds any sensible maximum (about 3 years); counting
// further would only risk overflow.
constexpr int64_t kFailureCountCap = 100000;

constexpr Duration kStep = 10 * kMillisecond;

}  // namespace

Backoff::Backoff(std::string name, Logf logf, Duration max_backoff, Clock& clock)
    : name_(std::move(name)),
      logf_(std::move(logf)),
      max_(max_backoff),
      clock_(clock),
      rng_(std::random_device{}()) {}

void Backoff::BackOff(const Context& ctx, const Error& err) {
  if (!err) {
    n_ = 0;
    return;
  }
  if (n_ < kFailureCountCap) ++n_;
  Duration d = n_ >= kFailureCountCap ? max_ : kStep * (n_ * n_);
  if (d > max_) d = max_;

  double factor;
  if (factor_) {
    factor = factor_();
  } else {
    factor = std::uniform_real_distribution<double>(0.5, 1.5)(rng_);
    if (factor >= 1.5) factor = std::nextafter(1.5, 0.0);  // rounding can reach the bound
  }
  d = Duration(static_cast<int64_t>(static_cast<double>(d.Nanoseconds()) * factor));

  if (d >= log_longer_than_) logf_("%s: [v1] backoff: %d msec", name_, d.Milliseconds());
  clock_.Sleep(d, ctx);
}

}  // namespace nyx::backoff
