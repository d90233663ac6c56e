// One-at-a-time delivery per client, the "slow" lines and the bounded wait at close, on a
// virtual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/bus_testing.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/reaper.h"
#include "util/eventbus/subscriber.h"

namespace nyx::eventbus {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::B;
using testing::Gate;
using testing::kPatience;
using testing::LogLines;

// Steps the virtual clock one second at a time until `done` opens; returns the seconds
// stepped (gives up after `max_seconds`). The short real pause lets other threads arm their
// timers between steps.
int AdvanceUntil(VirtualClock& clock, const Gate& done, int max_seconds) {
  int s = 0;
  while (s < max_seconds && !done.WaitFor(Duration(2ms))) {
    clock.Advance(kSecond);
    ++s;
  }
  return s;
}

// Waits (real time) until the dispatcher has started handling an event: it arms its "slow"
// timer then, the only timer of a fresh bus on a fresh clock.
bool WaitHandling(const VirtualClock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience.chrono();
  while (clock.PendingTimers() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Dispatch, ABlockedCallbackDelaysOnlyItsOwnClient) {
  VirtualClock clock;
  Bus bus({}, clock);
  Client x = bus.Client("x");
  Client y = bus.Client("y");
  Gate a_entered, release, x_got_b, y_got_b;
  // Gates are copies of one shared signal: the callbacks capture their own.
  SubscribeFunc<A>(x, [a_entered, release](const A&) {
    a_entered.Open();
    release.Wait();
  });
  SubscribeFunc<B>(x, [release, x_got_b](const B&) {
    EXPECT_TRUE(release.IsOpen()) << "B ran while the same client's A callback was blocked";
    x_got_b.Open();
  });
  SubscribeFunc<B>(y, [y_got_b](const B&) { y_got_b.Open(); });

  Client p = bus.Client("p");
  Publish<A>(p).Publish(A{});
  ASSERT_TRUE(a_entered.WaitFor());
  Publish<B>(p).Publish(B{});
  EXPECT_TRUE(y_got_b.WaitFor()) << "another client waited for x's blocked callback";
  EXPECT_FALSE(x_got_b.IsOpen());
  release.Open();
  EXPECT_TRUE(x_got_b.WaitFor());
}

TEST(Dispatch, ASlowHandlerLogsEveryFiveSeconds) {
  // A callback, or a consumer that does not take its event, busy for 12 s: two lines, each with
  // the subscriber's prefix (package, file and line of the Subscribe call).
  struct Case {
    const char* name;
    bool pull;
  };
  for (const Case& tc : {Case{"callback", false}, Case{"pull", true}}) {
    SCOPED_TRACE(tc.name);
    VirtualClock clock;
    auto log = std::make_shared<LogLines>();
    Bus bus({.logf = log->Sink()}, clock);
    Client c = bus.Client("c");
    Gate entered, release;
    Subscriber<A> pull;
    int line = 0;
    if (tc.pull) {
      line = __LINE__ + 1;
      pull = Subscribe<A>(c);
    } else {
      line = __LINE__ + 1;
      SubscribeFunc<A>(c, [entered, release](const A&) { entered.Open(); release.Wait(); });
    }
    Publish<A>(bus.Client("p")).Publish(A{});
    ASSERT_TRUE(WaitHandling(clock));

    clock.Advance(12 * kSecond);
    const std::string prefix = "eventbus dispatch_test.cpp:" + std::to_string(line) + ": ";
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                                prefix + "subscriber for eventbus.A is slow (5s elapsed)",
                                prefix + "subscriber for eventbus.A is slow (10s elapsed)"}));
    release.Open();
    if (tc.pull) {
      EXPECT_TRUE(pull.Next().has_value());
    }
  }
}

TEST(Close, WaitsForARunningCallbackToReturn) {
  VirtualClock clock;
  auto log = std::make_shared<LogLines>();
  Bus bus({.logf = log->Sink()}, clock);
  Client c = bus.Client("c");
  Gate entered, release;
  auto returned = std::make_shared<std::atomic<bool>>(false);
  SubscribeFunc<A>(c, [entered, release, returned](const A&) {
    entered.Open();
    release.Wait();
    *returned = true;
  });
  Publish<A>(bus.Client("p")).Publish(A{});
  ASSERT_TRUE(entered.WaitFor());

  Gate closed;
  std::thread closer([&] {
    c.Close();
    EXPECT_TRUE(*returned) << "Close returned before the callback";
    closed.Open();
  });
  EXPECT_EQ(AdvanceUntil(clock, closed, 20), 20) << "Close returned while the callback ran";
  release.Open();
  EXPECT_TRUE(closed.WaitFor());
  closer.join();
  EXPECT_TRUE(log->Matching("giving up").empty());
}

TEST(Close, GivesUpOnACallbackAfter25sAndTheCallOutlivesEverything) {
  // The abandoned callback returns after the bus, the client, the subscriber and the clock are
  // all gone; it must find its event and everything the dispatcher touches still alive.
  auto clock = std::make_unique<VirtualClock>();
  auto log = std::make_shared<LogLines>();
  auto bus = std::make_unique<Bus>(BusOptions{.logf = log->Sink()}, *clock);
  Client c = bus->Client("c");
  Gate entered, release, returned;
  const size_t pending_before = Reaper::Shared().Pending();
  const int line = __LINE__ + 1;
  SubscriberFunc<A> sub = SubscribeFunc<A>(c, [entered, release, returned](const A& a) {
    entered.Open();
    release.Wait();
    EXPECT_EQ(a.n, 42);  // the event is still there
    returned.Open();
  });
  Publish<A>(bus->Client("p")).Publish(A{42});
  ASSERT_TRUE(entered.WaitFor());

  Gate closed;
  std::thread closer([&] {
    c.Close();
    closed.Open();
  });
  const int stepped = AdvanceUntil(*clock, closed, 200);
  closer.join();
  EXPECT_GE(stepped, 25);
  EXPECT_FALSE(returned.IsOpen());
  EXPECT_TRUE(c.Done().Done());
  EXPECT_TRUE(sub.Done().Done());
  const std::vector<std::string> gave_up = log->Matching("giving up");
  ASSERT_EQ(gave_up.size(), 1u);
  const std::string want = "eventbus dispatch_test.cpp:" + std::to_string(line) +
                           ": giving up on subscriber for eventbus.A after ";
  EXPECT_EQ(gave_up[0].substr(0, want.size()), want);
  EXPECT_TRUE(gave_up[0].ends_with("s at close")) << gave_up[0];
  EXPECT_EQ(Reaper::Shared().Pending(), pending_before + 1);

  bus.reset();
  sub = {};
  c = {};
  clock.reset();
  release.Open();
  EXPECT_TRUE(returned.WaitFor());
  CancelableContext wait = WithTimeout(Context::Background(), kPatience);
  EXPECT_TRUE(Reaper::Shared().Wait(wait.ctx));
  wait.cancel();
}

TEST(Close, EndsAPullHandOffAtOnce) {
  VirtualClock clock;
  Bus bus({}, clock);
  Client c = bus.Client("c");
  Subscriber<A> pull = Subscribe<A>(c);
  Publish<A>(bus.Client("p")).Publish(A{});
  ASSERT_TRUE(WaitHandling(clock));  // offered
  c.Close();                         // no clock advance needed
  EXPECT_FALSE(pull.Next().has_value());
}

}  // namespace
}  // namespace nyx::eventbus
