#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace nyx {
namespace {

struct Flag {
  Mutex mu;
  StoppableCondVar cv;
  bool set NYX_GUARDED_BY(mu) = false;

  bool WaitSet(const Context& ctx) {
    MutexLock lock(mu);
    return cv.Wait(lock, ctx, [this]() NYX_REQUIRES(mu) { return set; });
  }
  void Set() {
    {
      MutexLock lock(mu);
      set = true;
    }
    cv.NotifyAll();
  }
};

TEST(StoppableCondVar, EndsOnNotifyOrOnTheContext) {
  {  // the state changes on another thread
    Flag f;
    std::thread t([&] { f.Set(); });
    EXPECT_TRUE(f.WaitSet(Context::Background()));
    t.join();
  }
  {  // the context ends first: false
    Flag f;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    EXPECT_FALSE(f.WaitSet(ctx));
    t.join();
  }
  {  // already done, already true: no wait at all
    Flag f;
    f.Set();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(f.WaitSet(ctx));
  }
}

// The wake-up of a context that ends while the wait is starting or just ending is never lost,
// and ending the wait never waits for a wake-up still being delivered: each round ends.
TEST(StoppableCondVar, ContextEndingAtAnyMomentEndsTheWait) {
  for (int i = 0; i < 500; ++i) {
    Flag f;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    EXPECT_FALSE(f.WaitSet(ctx));
    t.join();
  }
}

TEST(StoppableCondVar, NotifyAtAnyMomentEndsTheWait) {
  for (int i = 0; i < 500; ++i) {
    Flag f;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&] { f.Set(); });
    EXPECT_TRUE(f.WaitSet(ctx));
    t.join();
    cancel();
  }
}

}  // namespace
}  // namespace nyx
