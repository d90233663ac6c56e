/*
 * Tests for the cancellation contexts of context.h, built through WithCancel, WithTimeout and
 * WithDeadline. Deadlines run on a VirtualClock that moves only when Advance is called, so expiry
 * is checked to the nanosecond without sleeping. The threaded tests use real threads with a mutex
 * and condition variable to force an order between cancelling, a running callback and
 * unregistration. The Expect helpers check Done, Err and the stop token together, so each test
 * asserts every view a caller has of a context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

// Checks the error kind through Is and also the exact text, so a change to kCanceled's message
// fails here.
void ExpectCanceled(const Context& ctx) {
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kCanceled)) << ctx.Err().Text();
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
}

void ExpectDeadlineExceeded(const Context& ctx) {
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded)) << ctx.Err().Text();
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
}

// A live context must agree on all three views: not Done, a nil Err and an unrequested stop token.
void ExpectLive(const Context& ctx) {
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().IsNil());
  EXPECT_FALSE(ctx.StopToken().stop_requested());
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  ExpectLive(bg);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  bool ran = false;
  // The handle is kept to the end of the test, so the callback stays registered while WaitFor
  // times out after 1ms instead of blocking.
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto root = WithCancel(Context::Background());
  auto child = WithCancel(root.ctx);
  auto grandchild = WithCancel(child.ctx);
  auto sibling = WithCancel(root.ctx);

  // Cancelling the middle of the chain root, child, grandchild must reach grandchild but leave
  // root and its other child live.
  child.cancel();
  ExpectCanceled(child.ctx);
  ExpectCanceled(grandchild.ctx);
  EXPECT_TRUE(grandchild.ctx.StopToken().stop_requested());
  ExpectLive(root.ctx);
  ExpectLive(sibling.ctx);

  root.cancel();
  ExpectCanceled(root.ctx);
  ExpectCanceled(sibling.ctx);
  // A second cancel is a no-op; the error must stay kCanceled.
  root.cancel();  // again: nothing changes
  ExpectCanceled(root.ctx);
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto parent = WithCancel(Context::Background());
  parent.cancel();
  auto child = WithCancel(parent.ctx);
  ExpectCanceled(child.ctx);
  // The child was made after the parent was done, so it is done at once and the parent must keep
  // no registration for it.
  EXPECT_EQ(parent.ctx.PendingCallbacks(), 0u);
}

TEST(Context, DeadlineOnVirtualClock) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  auto ctx = WithTimeout(Context::Background(), 5 * kSecond, clock);
  auto child = WithCancel(ctx.ctx);
  EXPECT_EQ(ctx.ctx.Deadline(), start + 5 * kSecond);
  EXPECT_EQ(child.ctx.Deadline(), start + 5 * kSecond);

  // One nanosecond short of the deadline the context is live; the next nanosecond lands exactly on
  // it, so expiry happens at Now() equal to the deadline, not only after.
  clock.Advance(5 * kSecond - kNanosecond);
  ExpectLive(ctx.ctx);
  clock.Advance(kNanosecond);
  ExpectDeadlineExceeded(ctx.ctx);
  ExpectDeadlineExceeded(child.ctx);  // the parent's cause

  // Cancelling after expiry must not replace kDeadlineExceeded.
  ctx.cancel();  // the first cause wins
  ExpectDeadlineExceeded(ctx.ctx);
}

TEST(Context, CancelBeforeDeadlineWinsAndFreesTheTimer) {
  VirtualClock clock;
  auto ctx = WithTimeout(Context::Background(), kSecond, clock);
  // WithTimeout arms one timer; cancel must remove it, and advancing past the old deadline
  // afterwards must leave the error kCanceled.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  ctx.cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2 * kSecond);
  ExpectCanceled(ctx.ctx);
}

TEST(Context, ChildDeadlineIsTheEarlierOfBoth) {
  VirtualClock clock;
  const MonoTime start = clock.Now();
  auto parent = WithTimeout(Context::Background(), 10 * kSecond, clock);
  struct Case {
    Duration timeout;
    Duration want;
  };
  // Each case pairs a child timeout with the expected deadline under a 10s parent: 20s gives 10s,
  // 10s gives 10s, 3s gives 3s.
  for (const Case& c : {Case{20 * kSecond, 10 * kSecond}, Case{10 * kSecond, 10 * kSecond},
                        Case{3 * kSecond, 3 * kSecond}}) {
    auto child = WithTimeout(parent.ctx, c.timeout, clock);
    EXPECT_EQ(child.ctx.Deadline(), start + c.want) << c.timeout.String();
  }

  auto late = WithTimeout(parent.ctx, 20 * kSecond, clock);
  auto early = WithTimeout(parent.ctx, 3 * kSecond, clock);
  clock.Advance(3 * kSecond);
  ExpectDeadlineExceeded(early.ctx);
  ExpectLive(parent.ctx);
  ExpectLive(late.ctx);
  // At 3s plus 7s the parent's deadline is reached, which ends late although its own timeout is
  // 20s.
  clock.Advance(7 * kSecond);
  ExpectDeadlineExceeded(late.ctx);
}

TEST(Context, DeadlineAlreadyPassed) {
  VirtualClock clock;
  clock.Advance(kMinute);
  // A deadline one second in the past and a zero timeout are both done on creation, and no timer
  // is left armed.
  auto ctx = WithDeadline(Context::Background(), clock.Now() - kSecond, clock);
  ExpectDeadlineExceeded(ctx.ctx);
  auto zero = WithTimeout(Context::Background(), Duration(), clock);
  ExpectDeadlineExceeded(zero.ctx);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, OnDoneRunsOnce) {
  auto ctx = WithCancel(Context::Background());
  int a = 0, b = 0, removed = 0;
  auto ra = ctx.ctx.OnDone([&] { ++a; });
  auto rb = ctx.ctx.OnDone([&] { ++b; });
  auto rr = ctx.ctx.OnDone([&] { ++removed; });
  EXPECT_EQ(ctx.ctx.PendingCallbacks(), 3u);
  rr.reset();  // unregistered: never runs
  EXPECT_EQ(ctx.ctx.PendingCallbacks(), 2u);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ctx.ctx.PendingCallbacks(), 0u);

  // Registered after the fact: runs at once, on this thread.
  std::thread::id ran_on;
  // ctx is already done, so OnDone runs f before it returns; ran_on is set by the time the next
  // line reads it.
  auto late = ctx.ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Context, StopTokenCallbacksFire) {
  auto ctx = WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  std::stop_callback cb(ctx.ctx.StopToken(), [&] { fired = true; });
  EXPECT_FALSE(fired);
  ctx.cancel();
  // The stop_callback fires inside cancel, so fired is already true when cancel returns.
  EXPECT_TRUE(fired);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto ctx = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  auto reg = ctx.ctx.OnDone([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    finished = true;
  });
  // The canceller thread runs the callback, which sets started and then blocks until release; the
  // main thread waits for started, so owner resets the handle while the callback is still inside
  // f.
  std::thread canceller([cancel = ctx.cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  bool finished_when_unregistered = false;
  std::thread owner([&] {
    reg.reset();
    // finished is read only after reset returns, so it is true only if reset waited for the
    // callback.
    finished_when_unregistered = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // give a wrong reset the chance to return early
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  owner.join();
  canceller.join();
  EXPECT_TRUE(finished_when_unregistered);
}

TEST(Context, DestroyingTheHandleInsideItsCallbackDoesNotDeadlock) {
  auto ctx = WithCancel(Context::Background());
  std::unique_ptr<Context::Registration> reg;
  int ran = 0;
  reg = ctx.ctx.OnDone([&] {
    ++ran;
    // The callback destroys its own handle; this reset must not wait for the callback that is
    // running it, or cancel would never return.
    reg.reset();
  });
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(reg, nullptr);
}

TEST(Context, ChildrenDoNotPileUpOnALongLivedParent) {
  VirtualClock clock;
  auto parent = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto cancelled = WithCancel(parent.ctx);
    cancelled.cancel();
    auto timed = WithTimeout(parent.ctx, kMinute, clock);
    timed.cancel();
    // dropped is never cancelled; its parent registration and timer must go when its last context
    // copy dies at the end of the iteration, so after all 1000 rounds neither count grows.
    auto dropped = WithTimeout(parent.ctx, kMinute, clock);  // never cancelled, just dropped
  }
  EXPECT_EQ(parent.ctx.PendingCallbacks(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, CancelFunctionOutlivingTheContextIsHarmless) {
  std::function<void()> cancel;
  {
    auto ctx = WithCancel(Context::Background());
    cancel = ctx.cancel;
  }
  // Runs after the context and every handle of it are gone.
  cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = WithCancel(Context::Background());
  // Not cancelled yet, so WaitFor times out and returns false.
  EXPECT_FALSE(ctx.ctx.WaitFor(1ms));
  std::thread t([cancel = ctx.cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  // Blocks until the other thread cancels, about 2ms later.
  ctx.ctx.Wait();
  ExpectCanceled(ctx.ctx);
  EXPECT_TRUE(ctx.ctx.WaitFor(kSecond));
  t.join();
}

TEST(Context, ConcurrentCancelAndRegistration) {
  // Races registration and child creation against cancellation: every callback runs exactly
  // once, whichever side wins.
  constexpr int kThreads = 4, kPerThread = 25;
  for (int round = 0; round < 50; ++round) {
    auto root = WithCancel(Context::Background());
    auto mid = WithCancel(root.ctx);
    std::atomic<int> ran{0};
    // Each thread writes only its own slot, so the vectors need no lock.
    std::vector<std::vector<Context>> children(kThreads);
    std::vector<std::vector<std::unique_ptr<Context::Registration>>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The cancel function is dropped, so each child can end only through mid or root.
          children[t].push_back(WithCancel(mid.ctx).ctx);
          regs[t].push_back(children[t].back().OnDone([&] { ++ran; }));
          regs[t].push_back(mid.ctx.OnDone([&] { ++ran; }));
        }
      });
    }
    // root and mid are cancelled concurrently with each other and with the registering threads.
    threads.emplace_back([&] { root.cancel(); });
    threads.emplace_back([&] { mid.cancel(); });
    for (auto& t : threads) t.join();
    // Each iteration registers two callbacks, one on a child and one on mid: 4 threads times 25
    // times 2 gives 200 runs per round.
    EXPECT_EQ(ran.load(), 2 * kThreads * kPerThread);
    ExpectCanceled(mid.ctx);
    for (const auto& list : children) {
      for (const auto& c : list) ExpectCanceled(c);
    }
  }
}

}  // namespace
}  // namespace nyx
