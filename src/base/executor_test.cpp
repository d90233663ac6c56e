#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nyx {
namespace {

using namespace std::chrono_literals;

// A one-shot gate that tasks block on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls cond until it holds; a guard against hangs, not a timing assertion.
bool Eventually(const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Executor, BurstBeyondCapQueuesInOrder) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all_done;
  {
    Executor ex(1, 60000);
    ex.Submit([&] { gate.Pass(); });
    for (int i = 0; i < 20; ++i) {
      ex.Submit([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
        if (order.size() == 20) all_done.set_value();
      });
    }
    EXPECT_EQ(ex.Threads(), 1u);  // queued, not spawned
    gate.Open();
    ASSERT_EQ(all_done.get_future().wait_for(20s), std::future_status::ready);
  }
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST(Executor, NeverRunsMoreThanCapAtOnce) {
  constexpr int kCap = 3;
  std::atomic<int> running{0}, peak{0}, ran{0};
  {
    Executor ex(kCap, 60000);
    for (int i = 0; i < 200; ++i) {
      ex.Submit([&] {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(100us);
        --running;
        ++ran;
      });
      EXPECT_LE(ex.Threads(), size_t{kCap});
    }
  }  // the destructor runs the backlog
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(peak.load(), kCap);
}

TEST(Executor, BlockedTasksDoNotStarveOthers) {
  Gate gate;
  Executor ex(8, 60000);
  // Several tasks that block until the end of the test...
  for (int i = 0; i < 4; ++i) ex.Submit([&] { gate.Pass(); });
  // ...and new work still gets a thread of its own.
  std::promise<void> ran;
  ex.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ex.Threads(), 5u);
  gate.Open();
}

TEST(Executor, QuickSubmissionsDoNotShareOneIdleThread) {
  // One idle thread and two tasks submitted back to back, the first of which blocks: the
  // second must not wait behind it.
  Executor ex(8, 60000);
  ex.Submit([] {});
  ASSERT_TRUE(Eventually([&] { return ex.IdleThreads() == 1; }));
  Gate gate;
  std::promise<void> ran;
  ex.Submit([&] { gate.Pass(); });
  ex.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  gate.Open();
}

TEST(Executor, ReusesIdleThreads) {
  Executor ex(8, 60000);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> id;
    ex.Submit([&] { id.set_value(std::this_thread::get_id()); });
    ids.insert(id.get_future().get());
    ASSERT_TRUE(Eventually([&] { return ex.IdleThreads() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(Executor, IdleThreadsEnd) {
  Executor ex(8, 5);
  for (int i = 0; i < 3; ++i) ex.Submit([] {});
  EXPECT_TRUE(Eventually([&] { return ex.Threads() == 0; }));
  // And the executor still works afterwards.
  std::promise<void> ran;
  ex.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

std::atomic<int> g_threads_ended{0};
struct CountsThreadEnd {
  ~CountsThreadEnd() { ++g_threads_ended; }
};

TEST(Executor, ShedIdleThreadsEndsAndJoinsOnlyTheIdleOnes) {
  g_threads_ended = 0;
  Executor ex(8, 60000);
  Gate busy;
  ex.Submit([&] {
    thread_local CountsThreadEnd mark;
    busy.Pass();
  });
  // Three tasks blocked at once: three threads, each marked by the task it runs.
  Gate work;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    ex.Submit([&] {
      thread_local CountsThreadEnd mark;
      ++started;
      work.Pass();
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  work.Open();
  ASSERT_TRUE(Eventually([&] { return ex.IdleThreads() == 3; }));

  EXPECT_EQ(ex.ShedIdleThreads(), 3u);
  EXPECT_EQ(g_threads_ended.load(), 3);  // joined: their thread-local objects are gone
  EXPECT_EQ(ex.Threads(), 1u);           // the busy one stays
  EXPECT_EQ(ex.IdleThreads(), 0u);
  EXPECT_EQ(ex.ShedIdleThreads(), 0u);

  // New work still runs, and the busy task finishes normally.
  std::promise<void> ran;
  ex.Submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  busy.Open();
}

TEST(Executor, DestructorRunsQueuedWorkThenJoins) {
  g_threads_ended = 0;
  std::atomic<int> ran{0};
  std::set<std::thread::id> ids;
  std::mutex mu;
  auto sentinel = std::make_shared<int>(0);
  {
    Executor ex(2, 60000);
    auto task = [&, sentinel] {
      thread_local CountsThreadEnd mark;  // destroyed when the worker thread ends
      (void)mark;
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(1ms);
      ++ran;
    };
    for (int i = 0; i < 10; ++i) ex.Submit(task);
    // Work submitted by a running task while the executor is being destroyed still runs.
    ex.Submit([&, task] {
      std::this_thread::sleep_for(5ms);
      ex.Submit(task);
    });
  }
  EXPECT_EQ(ran.load(), 11);
  EXPECT_EQ(sentinel.use_count(), 1);  // every task's captures are gone
  EXPECT_EQ(g_threads_ended.load(), static_cast<int>(ids.size()));
}

TEST(Executor, GoRunsOnTheSharedExecutor) {
  std::promise<void> ran;
  Go([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(&Executor::Shared(), &Executor::Shared());
  EXPECT_GE(Executor::Shared().Threads(), 1u);
}

}  // namespace
}  // namespace nyx
