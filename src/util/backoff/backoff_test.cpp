/*
 * Exercises Backoff by reading each wait back from its log lines, mostly with a fixed factor of
 * 1.0 so that waits are exactly min(max, n² × 10 ms). Waits are skipped with an already-cancelled
 * context, or run on a thread against a VirtualClock that the test steps by hand to see when
 * BackOff returns.
 */
#include "util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace nyx::backoff {
namespace {

using namespace std::chrono_literals;

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;

  Logf Sink() {
    return Logf([this](const SourceLocation&, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.emplace_back(msg);
    });
  }
  // Swaps the collected lines out, so each check sees only the lines logged since the previous
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// The exact line BackOff logs for a wait of ms milliseconds under the name mapsession.
std::string Line(int64_t ms) { return "mapsession: [v1] backoff: " + std::to_string(ms) + " msec"; }

// A context that is already done, so BackOff logs its wait and returns at once.
Context Done() {
  auto c = WithCancel(Context::Background());
  c.cancel();
  return c.ctx;
}

const Error kFail = Error::New("connection refused");

TEST(Backoff, WaitsGrowQuadraticallyUpToTheMaximum) {
  VirtualClock clock;
  Lines log;
  Backoff b("mapsession", log.Sink(), kSecond, clock);
  b.SetRandomFactorForTest([] { return 1.0; });
  const Context done = Done();
  // With a 1 s maximum, failure n waits n² × 10 ms until the tenth reaches 10² × 10 = 1000 ms; the
  // eleventh and twelfth are capped at 1000.
  for (int i = 0; i < 12; ++i) b.BackOff(done, kFail);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{Line(10), Line(40), Line(90), Line(160),
                                                  Line(250), Line(360), Line(490), Line(640),
                                                  Line(810), Line(1000), Line(1000), Line(1000)}));

  b.BackOff(done, Error());  // success: resets, no wait, no line
  EXPECT_TRUE(log.Take().empty());
  // The count restarted, so the next two waits are 10 and 40 ms again.
  b.BackOff(done, kFail);
  b.BackOff(done, kFail);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{Line(10), Line(40)}));
}

TEST(Backoff, RandomFactorStaysWithinBounds) {
  struct Case {
    double factor;
    int64_t want_ms;  // for the third failure: 90 ms before the factor
  };
  // Third failure: 90 ms × 0.5 = 45, × 1.0 = 90, and × 1.4999 = 134.991, which is logged as 134.
  for (const Case& c : {Case{0.5, 45}, Case{1.0, 90}, Case{1.4999, 134}}) {
    Lines log;
    Backoff b("mapsession", log.Sink(), kMinute, RealClock());
    b.SetRandomFactorForTest([f = c.factor] { return f; });
    const Context done = Done();
    for (int i = 0; i < 3; ++i) b.BackOff(done, kFail);
    EXPECT_EQ(log.Take().back(), Line(c.want_ms)) << c.factor;
  }

  // The real factor: every wait within [0.5, 1.5) of min(max, n² × 10 ms).
  Lines log;
  Backoff b("mapsession", log.Sink(), 500 * kMillisecond, RealClock());
  const Context done = Done();
  for (int64_t n = 1; n <= 40; ++n) {
    b.BackOff(done, kFail);
    // n² × 10 ms passes 500 at n = 8 (640), so from then on the base stays 500.
    const int64_t base = std::min<int64_t>(500, n * n * 10);
    const std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "mapsession: [v1] backoff: ";
    ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
    const int64_t ms = std::stoll(lines[0].substr(prefix.size()));
    // With integer bounds, a base of 490 requires the logged wait to lie between 245 and 734 ms.
    EXPECT_GE(ms, base / 2) << "failure " << n;
    EXPECT_LT(ms, base * 3 / 2) << "failure " << n;
  }
}

TEST(Backoff, OnlyLongWaitsAreLoggedWhenAsked) {
  Lines log;
  Backoff b("mapsession", log.Sink(), kSecond, RealClock());
  b.SetRandomFactorForTest([] { return 1.0; });
  b.SetLogLongerThan(100 * kMillisecond);
  const Context done = Done();
  for (int i = 0; i < 4; ++i) b.BackOff(done, kFail);  // 10, 40, 90, 160 ms
  EXPECT_EQ(log.Take(), std::vector<std::string>{Line(160)});
}

// Polls cond; a guard against hangs, not a timing assertion.
bool Eventually(const std::function<bool()>& cond) {
  // Uses real steady-clock time, since the virtual clock moves only when the test advances it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(Backoff, WaitsOnTheClock) {
  VirtualClock clock;
  Backoff b("mapsession", Logf(), kSecond, clock);
  b.SetRandomFactorForTest([] { return 1.0; });
  for (Duration want : {10 * kMillisecond, 40 * kMillisecond}) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
      b.BackOff(Context::Background(), kFail);
      returned = true;
    });
    // Advancing before BackOff has set its timer would move time past a timer that does not exist
    // yet.
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
    clock.Advance(want - kNanosecond);
    EXPECT_EQ(clock.PendingTimers(), 1u) << want.String();  // not yet
    EXPECT_FALSE(returned);
    // The last nanosecond fires the timer; the second round is the second failure, so it waits 40
    // ms.
    clock.Advance(kNanosecond);
    t.join();
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(Backoff, ContextEndsTheWait) {
  VirtualClock clock;
  Backoff b("mapsession", Logf(), kSecond, clock);
  auto ctx = WithCancel(Context::Background());
  // The random factor is left unset, so the length of the wait is random; cancelling ends it
  // regardless.
  std::thread t([&] { b.BackOff(ctx.ctx, kFail); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  ctx.cancel();
  t.join();  // returns without the clock moving
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace nyx::backoff
