/*
 * Tests of the Clock interface. They cover the virtual clock's due-order firing, re-arming from
 * handlers, the return values of Reset and Stop, Sleep, StopSync and lifetime rules, then the same
 * timer rules on the process's real clock, plus death tests for the documented programming errors.
 * Gate, Runner and Eventually coordinate threads. Gate is a one-way latch, Runner joins its thread
 * at scope exit, and Eventually polls in real time so one thread can watch virtual-clock state
 * change on another. Real-clock tests rely on short real delays, each bounded by Gate::WaitFor so
 * that a broken clock fails the test instead of hanging it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace nyx {
namespace {

// A one-way gate: Wait blocks until Open. WaitFor bounds the wait so a broken clock fails the
// test instead of hanging it.
class Gate {
 public:
  // Once open the gate never closes, so every current and later Wait or WaitFor returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns false only if the bound passes with the gate still closed; the predicate form also
  // ignores spurious wakeups.
  bool WaitFor(Duration d = 10 * kSecond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d.chrono(), [this] { return open_; });
  }

 private:
  // Mutable so that the const IsOpen can still lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs f on a thread joined at scope exit.
class Runner {
 public:
  // The thread starts in the constructor and the destructor joins it, so anything f wrote can be
  // read after the Runner's scope closes.
  explicit Runner(std::function<void()> f) : t_(std::move(f)) {}
  ~Runner() { t_.join(); }

 private:
  std::thread t_;
};

// Waits (really) until pred holds; false if it does not within a generous bound.
template <class Pred>
bool Eventually(Pred pred) {
  // Up to 10000 polls with 1 ms sleeps, about ten seconds or more; a final check after the loop
  // still counts a predicate that turned true at the very end.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// ---- Virtual clock ----

// With t's handler blocked on `release`, StopSync on another thread must not return before the
// handler has set `handler_done`.
void ExpectStopSyncWaitsForTheHandler(Timer& t, Gate& release, const std::atomic<bool>& handler_done) {
  Gate stop_sync_returned;
  bool done_when_returned = false;
  {
    // StopSync runs on a second thread because it is expected to block until the handler is
    // released.
    Runner stopper([&] {
      t.StopSync();
      // Read as soon as StopSync returns: if it waited as required, the handler has already set
      // handler_done.
      done_when_returned = handler_done;
      stop_sync_returned.Open();
    });
    // A 20 ms real pause gives a StopSync that wrongly returns early time to do so before the
    // handler is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stop_sync_returned.IsOpen());
    release.Open();
  }
  // The Runner was joined at the closing brace, so done_when_returned is safe to read here.
  EXPECT_TRUE(done_when_returned);
}

TEST(VirtualClock, FiresAtItsDueTimeAndNotBefore) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  int fired = 0;
  MonoTime fired_at;
  auto t = clock.AfterFunc(120 * kSecond, [&] {
    ++fired;
    fired_at = clock.Now();
  });
  // 119.999 s is 1 ms short of the 120 s due time, so the timer must still be pending.
  clock.Advance(119 * kSecond + 999 * kMillisecond);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(kMillisecond);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(fired_at - start, 120 * kSecond);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // One jump over the due time fires it as well, exactly once.
  auto t2 = clock.AfterFunc(120 * kSecond, [&] { ++fired; });
  // A single Advance of exactly 120 s reaches t2's due time; the following hour fires nothing
  // more, because the timer is one-shot.
  clock.Advance(120 * kSecond);
  EXPECT_EQ(fired, 2);
  clock.Advance(kHour);
  EXPECT_EQ(fired, 2);
}

TEST(VirtualClock, FiresInDueOrderAtEachDueTime) {
  VirtualClock clock(Time::Unix(1781601744, 0));
  const MonoTime start = clock.Now();
  const Time wall_start = clock.WallNow();
  struct Fire {
    std::string name;
    Duration mono, wall;
  };
  std::vector<Fire> fires;
  auto record = [&](std::string name) {
    return [&, name] {
      fires.push_back({name, clock.Now() - start, clock.WallNow().Sub(wall_start)});
    };
  };
  auto a = clock.AfterFunc(30 * kSecond, record("a"));
  auto b = clock.AfterFunc(10 * kSecond, record("b"));
  auto c = clock.AfterFunc(20 * kSecond, record("c"));
  auto d = clock.AfterFunc(10 * kSecond, record("d"));  // same due time as b, armed later
  // Advance steps to 10, 20 and 30 s in turn, so each handler records its own due time on both
  // readings; b and d tie at 10 s and fire in arming order.
  clock.Advance(kMinute);
  ASSERT_EQ(fires.size(), 4u);
  const std::pair<const char*, Duration> want[] = {
      {"b", 10 * kSecond}, {"d", 10 * kSecond}, {"c", 20 * kSecond}, {"a", 30 * kSecond}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fires[i].name, want[i].first);
    EXPECT_EQ(fires[i].mono, want[i].second);
    EXPECT_EQ(fires[i].wall, want[i].second);
  }
  // After the last handler, time still moves on to the full minute.
  EXPECT_EQ(clock.Now() - start, kMinute);
  EXPECT_EQ(clock.WallNow().Sub(wall_start), kMinute);
}

TEST(VirtualClock, TimerRearmedByItsHandlerFiresAgainWithinOneAdvance) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  std::vector<Duration> at;
  std::shared_ptr<Timer> t;
  t = clock.AfterFunc(10 * kSecond, [&] {
    at.push_back(clock.Now() - start);
    // Re-armed from inside its own handler: the run at 10 s arms for 20 s, then 30 s, then 40 s;
    // 40 s lies past the 35 s window, so three runs and one pending timer remain.
    t->Reset(10 * kSecond);
  });
  clock.Advance(35 * kSecond);
  EXPECT_EQ(at, (std::vector<Duration>{10 * kSecond, 20 * kSecond, 30 * kSecond}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.Now() - start, 35 * kSecond);
  t->Stop();
}

TEST(VirtualClock, ResetAndStopReportWhetherPending) {
  VirtualClock clock;
  int fired = 0;
  auto t = clock.AfterFunc(10 * kSecond, [&] { ++fired; });
  EXPECT_TRUE(t->Reset(5 * kSecond));  // pending: moved earlier
  clock.Advance(5 * kSecond);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->Stop());               // already fired
  // After the run Reset returns false because nothing was pending, yet it still arms for 5 s, so
  // the next Reset finds the timer pending.
  EXPECT_FALSE(t->Reset(5 * kSecond));   // not pending, but re-armed
  EXPECT_TRUE(t->Reset(20 * kSecond));   // pending again: moved later
  // Only 10 of the new 20 s pass, so nothing fires; Stop then cancels the timer and a second Stop
  // finds nothing pending.
  clock.Advance(10 * kSecond);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(kHour);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(VirtualClock, NonPositiveDurationsFireOnTheNextAdvanceInArmingOrder) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  std::string order;
  auto a = clock.AfterFunc(Duration(), [&] { order += "a"; });
  auto b = clock.AfterFunc(-5 * kSecond, [&] { order += "b"; });
  EXPECT_EQ(order, "");
  // Advancing by zero runs exactly the timers already due: both non-positive ones, in arming
  // order, with Now unchanged.
  clock.Advance(Duration());
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(clock.Now(), start);
}

TEST(VirtualClock, JumpWallMovesOnlyTheWallTime) {
  VirtualClock clock(Time::Unix(1781601744, 0));
  const MonoTime mono = clock.Now();
  int fired = 0;
  auto t = clock.AfterFunc(kSecond, [&] { ++fired; });
  clock.JumpWall(kHour);
  EXPECT_EQ(clock.WallNow(), Time::Unix(1781601744 + 3600, 0));
  // Net wall change is +1 h then -3 h, so -2 h; the monotonic reading and the pending timer are
  // untouched.
  clock.JumpWall(-3 * kHour);
  EXPECT_EQ(clock.WallNow(), Time::Unix(1781601744 - 7200, 0));
  EXPECT_EQ(clock.Now(), mono);
  EXPECT_EQ(fired, 0);
  clock.Advance(kSecond);
  EXPECT_EQ(fired, 1);
  // Advance moves the wall time as well, from 7200 s before the start to 7199 s before it.
  EXPECT_EQ(clock.WallNow(), Time::Unix(1781601744 - 7199, 0));
}

// Random arming, re-arming and stopping, then firing in steps: every live timer fires once, at
// the due time of its last arming, in (due, arming) order. Exercises the heap's removals.
TEST(VirtualClock, RandomResetsAndStopsFireInDueOrder) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  std::mt19937 rng(7);
  constexpr int kTimers = 300;
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<Duration> due(kTimers);
  std::vector<uint64_t> armed_seq(kTimers);
  std::vector<bool> live(kTimers, true);
  std::vector<std::pair<int, Duration>> fired;
  uint64_t seq = 0;
  for (int i = 0; i < kTimers; ++i) {
    // Due times fall in 0..999 ms; the 40 steps of 25 ms below cover exactly 1000 ms, so every
    // live timer becomes due within them.
    due[i] = static_cast<int64_t>(rng() % 1000) * kMillisecond;
    armed_seq[i] = seq++;
    timers.push_back(clock.AfterFunc(due[i], [&, i] { fired.emplace_back(i, clock.Now() - start); }));
  }
  for (int round = 0; round < 2000; ++round) {
    const int i = static_cast<int>(rng() % kTimers);
    if (rng() % 3 == 0) {
      // Stop must return true exactly when the model in live says the timer is pending.
      EXPECT_EQ(timers[i]->Stop(), static_cast<bool>(live[i]));
      live[i] = false;
    } else {
      due[i] = static_cast<int64_t>(rng() % 1000) * kMillisecond;
      armed_seq[i] = seq++;
      // Reset reports the pending state before re-arming; it always leaves the timer live, with a
      // fresh arming sequence number for tie-breaking.
      EXPECT_EQ(timers[i]->Reset(due[i]), static_cast<bool>(live[i]));
      live[i] = true;
    }
  }
  const size_t want_count = static_cast<size_t>(std::count(live.begin(), live.end(), true));
  EXPECT_EQ(clock.PendingTimers(), want_count);
  for (int step = 0; step < 40; ++step) clock.Advance(25 * kMillisecond);

  std::vector<int> want;
  for (int i = 0; i < kTimers; ++i) {
    if (live[i]) want.push_back(i);
  }
  // Expected order is by due time, with ties broken by the sequence number of the last arming,
  // which is the clock's documented rule.
  std::sort(want.begin(), want.end(), [&](int x, int y) {
    return due[x] != due[y] ? due[x] < due[y] : armed_seq[x] < armed_seq[y];
  });
  ASSERT_EQ(fired.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(fired[k].first, want[k]) << k;
    // All arming happened at virtual time zero, so each timer's offset from start equals the due
    // time of its last arming.
    EXPECT_EQ(fired[k].second, due[want[k]]) << k;
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(VirtualClock, SleepReturnsWhenAnotherThreadAdvancesPastTheDeadline) {
  VirtualClock clock;
  std::atomic<int> woke_true{0};
  Gate long_done;
  std::atomic<bool> long_result{false};
  {
    Runner s1([&] { woke_true += clock.Sleep(10 * kSecond, Context::Background()); });
    Runner s2([&] { woke_true += clock.Sleep(20 * kSecond, Context::Background()); });
    Runner s3([&] {
      long_result = clock.Sleep(30 * kSecond, Context::Background());
      long_done.Open();
    });
    // Each blocked Sleep counts as one pending timer, so 3 means all sleepers are waiting before
    // time moves.
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 3; }));
    // 20 s passes the 10 s and 20 s deadlines; the 30 s sleeper must keep waiting.
    clock.Advance(20 * kSecond);
    ASSERT_TRUE(Eventually([&] { return woke_true.load() == 2; }));
    EXPECT_FALSE(long_done.IsOpen());  // its deadline has not come
    clock.Advance(10 * kSecond);
    // The bounded real wait guards against a lost wakeup; the sleep returns true because its
    // deadline, not the context, ended it.
    EXPECT_TRUE(long_done.WaitFor());
  }
  EXPECT_TRUE(long_result);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(VirtualClock, SleepEndsWhenTheContextIsDone) {
  VirtualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  {
    Runner sleeper([&, ctx = ctx] { result = clock.Sleep(kHour, ctx) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
    // Cancelling while the sleeper blocks in an hour-long sleep must wake it with false.
    cancel();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep's timer went with it
  // A done context ends the wait before it starts; a non-positive duration does not wait.
  EXPECT_FALSE(clock.Sleep(kSecond, ctx));
  EXPECT_TRUE(clock.Sleep(Duration(), Context::Background()));
  // A context with a deadline on the same clock ends the sleep at that deadline.
  auto timed = WithTimeout(Context::Background(), 5 * kSecond, clock);
  {
    Runner sleeper([&] { result = clock.Sleep(kHour, timed.ctx) ? 1 : 0; });
    // Two pending timers: the context's deadline timer and the sleep's own.
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 2; }));
    // Reaching the 5 s deadline cancels timed.ctx from its timer handler on this thread, which
    // ends the hour-long sleep with false.
    clock.Advance(5 * kSecond);
  }
  EXPECT_EQ(result, 0);
  // The state is already done, so Cancel returns at once and this call changes nothing.
  timed.cancel();
}

TEST(VirtualClock, StopSyncWaitsForAHandlerRunningOnTheAdvancingThread) {
  VirtualClock clock;
  Gate started, release;
  std::atomic<bool> handler_done{false};
  auto t = clock.AfterFunc(kSecond, [&] {
    started.Open();
    release.Wait();
    handler_done = true;
  });
  // The advancing thread runs the handler, which then blocks on release, so StopSync is called
  // from a third thread while the handler is running.
  Runner advancer([&] { clock.Advance(kSecond); });
  ASSERT_TRUE(started.WaitFor());
  ExpectStopSyncWaitsForTheHandler(*t, release, handler_done);
}

TEST(VirtualClock, StopSyncFromItsOwnHandlerStopsWithoutWaiting) {
  VirtualClock clock;
  int fired = 0;
  std::shared_ptr<Timer> t;
  t = clock.AfterFunc(kSecond, [&] {
    ++fired;
    t->Reset(kSecond);  // re-armed, then stopped again by StopSync
    // On the advancing thread inside its own handler, StopSync only stops without waiting for
    // itself, so Advance(kMinute) fires the timer just once.
    t->StopSync();
  });
  clock.Advance(kMinute);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(VirtualClock, DroppedHandleStillFiresAndThenReleasesTheHandler) {
  VirtualClock clock;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  int fired = 0;
  // The returned handle is dropped at once; the timer still fires, and the clock then frees the
  // handler and the token it owns.
  clock.AfterFunc(kSecond, [token = std::move(token), &fired] { fired += 1 + *token; });
  EXPECT_FALSE(weak.expired());
  clock.Advance(kSecond);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(weak.expired());
}

TEST(VirtualClock, DestroyingTheClockDropsPendingHandlersUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  bool fired = false;
  std::shared_ptr<Timer> kept;
  {
    VirtualClock clock;
    // kept outlives the clock; destroying the clock releases the unrun handler, so the token
    // expires.
    kept = clock.AfterFunc(kSecond, [token = std::move(token), &fired] { fired = true; });
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(fired);
  EXPECT_FALSE(kept->Reset(kSecond));  // a handle outliving its clock stays harmless
  EXPECT_FALSE(kept->Stop());
}

// Several threads arm, reset and stop timers while the clock advances: nothing is lost or run
// twice. (Mostly a ThreadSanitizer target.)
TEST(VirtualClock, ConcurrentArmingWhileAdvancing) {
  VirtualClock clock;
  std::atomic<int> fired{0};
  std::atomic<int> armed{0};      // armings: AfterFunc and every Reset
  std::atomic<int> prevented{0};  // armings cancelled while pending (Stop or Reset said true)
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<bool> stop_advancing{false};
  {
    Runner advancer([&] {
      while (!stop_advancing) clock.Advance(kMillisecond);
    });
    std::vector<std::unique_ptr<Runner>> armers;
    for (int w = 0; w < kThreads; ++w) {
      armers.push_back(std::make_unique<Runner>([&, w] {
        std::mt19937 rng(static_cast<unsigned>(w));
        for (int i = 0; i < kPerThread; ++i) {
          // Every arming ends either fired or prevented: a Reset that returns true cancels the
          // earlier arming and adds a new one, and a Stop that returns true cancels the current
          // one.
          auto t = clock.AfterFunc(static_cast<int64_t>(rng() % 5) * kMillisecond,
                                   [&] { ++fired; });
          ++armed;
          if (rng() % 2 == 0) {
            ++armed;
            if (t->Reset(static_cast<int64_t>(rng() % 5) * kMillisecond)) ++prevented;
          }
          if (rng() % 3 == 0 && t->Stop()) ++prevented;
        }
      }));
    }
    // Clearing the vector joins every armer before the advancer is told to stop.
    armers.clear();
    stop_advancing = true;
  }
  // Due times are at most 4 ms after arming, so a final one-second advance fires every arming
  // still pending, making fired + prevented equal armed.
  clock.Advance(kSecond);
  EXPECT_EQ(fired + prevented, armed);
  // Each iteration counts at least one arming, and Resets add more.
  EXPECT_GE(armed, kThreads * kPerThread);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ClockDeathTest, AdvancingBackwardsIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the real clock's threads may exist
  VirtualClock clock;
  // The process must end with a message containing this text.
  EXPECT_DEATH(clock.Advance(-kSecond), "negative duration");
}

// ---- Real clock ----

TEST(RealClock, TimerFires) {
  Gate fired;
  auto t = RealClock().AfterFunc(10 * kMillisecond, [&] { fired.Open(); });
  EXPECT_TRUE(fired.WaitFor());
  // Stop after the run returns false, since the timer is no longer pending.
  EXPECT_FALSE(t->Stop());  // it already ran
}

TEST(RealClock, StopBeforeDuePreventsTheRun) {
  std::atomic<bool> fired{false};
  auto t = RealClock().AfterFunc(20 * kMillisecond, [&] { fired = true; });
  // Stopped long before its 20 ms due time.
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  // A later timer fires after the stopped one's due time; the stopped one still has not run.
  Gate later;
  // By the time the 60 ms timer fires, the stopped timer's due time has passed without a run.
  auto t2 = RealClock().AfterFunc(60 * kMillisecond, [&] { later.Open(); });
  ASSERT_TRUE(later.WaitFor());
  EXPECT_FALSE(fired);
}

TEST(RealClock, ResetReportsWhetherPendingAndRearms) {
  std::atomic<int> fired{0};
  Gate ran;
  auto t = RealClock().AfterFunc(kHour, [&] {
    ++fired;
    ran.Open();
  });
  // An hour-long timer is brought forward to 5 ms; Reset returns true because the timer was
  // pending.
  EXPECT_TRUE(t->Reset(5 * kMillisecond));  // pending: brought forward
  ASSERT_TRUE(ran.WaitFor());
  EXPECT_FALSE(t->Stop());
  // Re-armed for an hour, so the Stop right after finds it pending, and the handler has run just
  // once.
  EXPECT_FALSE(t->Reset(kHour));  // not pending, but re-armed
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(fired, 1);
}

TEST(RealClock, StopDoesNotWaitForARunningHandler) {
  Gate started, release;
  auto t = RealClock().AfterFunc(Duration(), [&] {
    started.Open();
    release.Wait();
  });
  ASSERT_TRUE(started.WaitFor());
  // The handler is blocked until after Stop returns: if Stop waited, this would never return.
  Gate stop_returned;
  // Starts true so that reading false afterwards shows Stop really returned false.
  bool stop_result = true;
  {
    Runner stopper([&] {
      stop_result = t->Stop();
      stop_returned.Open();
    });
    EXPECT_TRUE(stop_returned.WaitFor());
    release.Open();
  }
  EXPECT_FALSE(stop_result);  // it was running, not pending
  t->StopSync();  // the handler may still be leaving release.Wait()
}

TEST(RealClock, StopSyncReturnsOnlyAfterTheRunningHandlerHasReturned) {
  Gate started, release;
  std::atomic<bool> handler_done{false};
  auto t = RealClock().AfterFunc(Duration(), [&] {
    started.Open();
    release.Wait();
    handler_done = true;
  });
  ASSERT_TRUE(started.WaitFor());
  ExpectStopSyncWaitsForTheHandler(*t, release, handler_done);
}

TEST(RealClock, StopSyncFromAnotherTimersHandler) {
  Gate b_started, release_b, a_done;
  std::atomic<bool> b_done{false};
  bool b_done_seen_by_a = false;
  auto b = RealClock().AfterFunc(Duration(), [&] {
    b_started.Open();
    release_b.Wait();
    b_done = true;
  });
  ASSERT_TRUE(b_started.WaitFor());
  // a's handler must run while b's handler is still blocked, and then blocks itself in b->StopSync
  // until b returns.
  auto a = RealClock().AfterFunc(Duration(), [&] {
    b->StopSync();
    b_done_seen_by_a = b_done;
    a_done.Open();
  });
  // a must still be waiting in StopSync, because b's handler has not been released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a_done.IsOpen());
  release_b.Open();
  ASSERT_TRUE(a_done.WaitFor());
  EXPECT_TRUE(b_done_seen_by_a);
  // A pending timer is simply stopped: StopSync does not wait for its due time.
  std::atomic<bool> c_fired{false};
  auto c = RealClock().AfterFunc(kHour, [&] { c_fired = true; });
  c->StopSync();
  EXPECT_FALSE(c->Stop());
  EXPECT_FALSE(c_fired);
}

TEST(RealClock, SlowHandlerDoesNotDelayOtherTimers) {
  Gate release_slow, slow_done;
  auto slow = RealClock().AfterFunc(Duration(), [&] {
    release_slow.Wait();  // opened by the second timer's handler
    slow_done.Open();
  });
  // The fast timer's handler has to run while slow's handler is still blocked, otherwise slow_done
  // never opens.
  auto fast = RealClock().AfterFunc(10 * kMillisecond, [&] { release_slow.Open(); });
  EXPECT_TRUE(slow_done.WaitFor());
  // After a timed-out wait, opening the gate lets the blocked handler finish rather than outlive
  // the test.
  if (!slow_done.IsOpen()) release_slow.Open();  // do not leave the handler blocked
}

TEST(RealClock, DroppedHandleStillFiresAndThenReleasesTheHandler) {
  Gate fired, released;
  struct Token {
    Gate* released;
    ~Token() { released->Open(); }
  };
  std::shared_ptr<Token> token(new Token{&released});
  // The handle is dropped at once; the Token destructor opening released shows that the clock
  // freed the handler after running it.
  RealClock().AfterFunc(5 * kMillisecond, [token = std::move(token), &fired] { fired.Open(); });
  EXPECT_TRUE(fired.WaitFor());
  EXPECT_TRUE(released.WaitFor());
}

TEST(RealClock, SleepWaitsAndCanBeCancelled) {
  Clock& clock = RealClock();
  const MonoTime before = clock.Now();
  EXPECT_TRUE(clock.Sleep(5 * kMillisecond, Context::Background()));
  // The real wait lasts at least the requested 5 ms.
  EXPECT_GE(clock.Now() - before, 5 * kMillisecond);
  clock.Sleep(kMillisecond);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  {
    Runner sleeper([&, ctx = ctx] { result = clock.Sleep(kHour, ctx) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  }
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(clock.Sleep(kHour, ctx));  // already done: no wait at all
  // The base implementation (through AfterFunc) behaves the same.
  EXPECT_TRUE(clock.Clock::Sleep(5 * kMillisecond, Context::Background()));
  EXPECT_FALSE(clock.Clock::Sleep(kHour, ctx));
}

TEST(RealClock, ReadingsFollowTheSystemClocks) {
  Clock& clock = RealClock();
  const MonoTime a = clock.Now();
  const MonoTime b = clock.Now();
  EXPECT_LE(a, b);
  const int64_t sys = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The wall reading must lie within 5 s of system_clock, allowing for the gap between the two
  // readings.
  EXPECT_LE(std::abs(clock.WallNow().Unix() - sys), 5);
}

TEST(ClockDeathTest, StopSyncFromItsOwnRealHandlerIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Gate never;
        std::shared_ptr<Timer> t;
        std::mutex mu;
        std::unique_lock lock(mu);
        t = RealClock().AfterFunc(Duration(), [&] {
          std::lock_guard l(mu);  // t is assigned
          // StopSync from this timer's own handler on the real clock must end the process with a
          // message containing "own handler".
          t->StopSync();
        });
        lock.unlock();
        never.WaitFor(10 * kSecond);
      },
      "own handler");
}

}  // namespace
}  // namespace nyx
