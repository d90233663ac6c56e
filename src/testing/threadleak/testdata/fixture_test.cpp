// Tests that the thread-leak self-test (thread_leak_test.cpp) runs one at a time in a process
// of their own, with the leak check linked in: the Leaky ones must fail, the Clean ones pass.
// Not registered with CTest.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/executor.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

// Blocks its thread for the rest of the process (which ends it at exit).
void BlockForever() {
  for (;;) std::this_thread::sleep_for(24h);
}

TEST(Leaky, DetachedThread) { std::thread(BlockForever).detach(); }

TEST(Leaky, BlockedExecutorTask) { Go(BlockForever); }

TEST(Clean, JoinedThread) {
  std::thread t([] {});
  t.join();
}

TEST(Clean, IdleExecutorThreads) {
  // Three tasks at once need three threads, which stay idle afterwards.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < 3; ++i) {
    Go([&, go] {
      go.wait();
      if (++done == 3) all_done.set_value();
    });
  }
  release.set_value();
  all_done.get_future().wait();
  EXPECT_GE(Executor::Shared().Threads(), 3u);
}

TEST(Clean, FirstRealTimer) {
  std::promise<void> fired;
  RealClock().AfterFunc(Duration(), [&] { fired.set_value(); });
  fired.get_future().wait();
}

TEST(Clean, ThreadEndingAfterTheTest) {
  // Released by the test's last statement, the thread ends while the check waits.
  auto release = std::make_shared<std::promise<void>>();
  std::thread([f = release->get_future()] { f.wait(); }).detach();
  release->set_value();
}

}  // namespace
}  // namespace nyx
