/*
 * Tests WaitGroup through its public calls: tasks run by Go on an executor, Add and Done from
 * another thread, destruction right after Wait returns, Wait bounded by a context, and the fatal
 * negative counter. Each test owns its group, and only the first passes its own executor to Go.
 */
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/executor.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsAfterEveryTask) {
  Executor ex(4, 60000);
  WaitGroup wg;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    wg.Go(
        [&] {
          std::this_thread::sleep_for(100us);
          ++ran;
        },
        ex);
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), 50);
  wg.Wait();  // zero: returns at once
}

TEST(WaitGroup, AddAndDoneFromOtherThreads) {
  WaitGroup wg;
  wg.Add(3);
  std::atomic<int> done{0};
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) {
      ++done;
      wg.Done();
    }
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  t.join();
}

TEST(WaitGroup, GroupMayBeDestroyedAsSoonAsWaitReturns) {
  // The last Done must not touch the group after it lets Wait return.
  for (int i = 0; i < 200; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Go([] {});
    wg->Wait();
    // Destroying at once is repeated 200 times so that a last Done still touching the group after
    // waking Wait has many chances to show.
    wg.reset();
  }
}

TEST(WaitGroup, WaitWithContextEndsOnCancel) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // The counter is still one when the cancel lands about 5 ms in, so Wait returns false.
  EXPECT_FALSE(wg.Wait(ctx));
  canceller.join();
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx));  // zero wins even though ctx is done
}

TEST(WaitGroupDeathTest, NegativeCounterIsFatal) {
  // The threadsafe style re-runs the test binary in the child, so threads left by earlier tests do
  // not take part in the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "WaitGroup: negative counter");
}

}  // namespace
}  // namespace nyx
