/*
 * Tests BoundedQueue and UnboundedQueue: FIFO order and capacity, producers blocking while full,
 * Close waking both blocked sides and then draining, context cancellation ending a Push or Pop
 * wait without closing the queue, move-only values, and many threads pushing and popping at once.
 * Short sleeps give other threads time to block; they make blocking likely but do not prove it.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace nyx {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedOrderAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, PushBlocksWhileFull) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  // If the producer has not started yet, the checks below still hold, because its Push cannot
  // succeed until a Pop frees room.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(), 1);
  // Popping 1 freed the single slot, so the blocked Push of 2 goes through and this Pop waits for
  // it.
  EXPECT_EQ(q.Pop(), 2);  // the blocked push went through
  producer.join();
  EXPECT_TRUE(pushed);
}

TEST(Queue, CloseWakesBlockedProducersAndConsumers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(7));
  BoundedQueue<int> empty(1);
  // One producer blocks on a full queue and three consumers block on an empty one; Close must wake
  // all of them, making Push return false and Pop return nullopt.
  std::thread producer([&] { EXPECT_FALSE(full.Push(8)); });
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  }
  std::this_thread::sleep_for(5ms);
  full.Close();
  empty.Close();
  producer.join();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(full.Pop(), 7);  // what was queued before Close is still delivered
  EXPECT_EQ(full.Pop(), std::nullopt);
}

TEST(Queue, ClosedQueueDrainsThenEnds) {
  UnboundedQueue<std::string> q;
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push("c"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, PopEndsWhenContextIsDone) {
  UnboundedQueue<int> q;
  auto ctx = WithCancel(Context::Background());
  std::thread canceller([cancel = ctx.cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // Pop returns nullopt here because the context was cancelled, not because the queue was closed;
  // Done() tells the two apart.
  EXPECT_EQ(q.Pop(ctx.ctx), std::nullopt);
  EXPECT_TRUE(ctx.ctx.Done());
  canceller.join();
  EXPECT_FALSE(q.Closed());  // cancelling the wait leaves the queue usable
  ASSERT_TRUE(q.Push(1));
  EXPECT_EQ(q.Pop(), 1);
}

TEST(Queue, PushEndsWhenContextIsDone) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  auto ctx = WithCancel(Context::Background());
  std::thread canceller([cancel = ctx.cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // Cancelling the context ends the wait for room; the value is dropped and Size stays at 1.
  EXPECT_FALSE(q.Push(2, ctx.ctx));
  canceller.join();
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Queue, UnboundedNeverBlocksAndHoldsMoveOnlyValues) {
  UnboundedQueue<std::unique_ptr<int>> q;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.Push(std::make_unique<int>(i)));
  EXPECT_EQ(q.Size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    auto v = q.Pop();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(**v, i);
  }
}

TEST(Queue, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  // A capacity of 8 against 8000 pushes makes producers block often and consumers wake them.
  BoundedQueue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Each consumer stops only on nullopt, which comes once the queue is closed and drained, so
      // no item is lost.
      while (auto v = q.Pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(q.Push(i));
    });
  }
  for (auto& t : producers) t.join();
  // Close comes after every producer has joined, so no Push can fail.
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), kProducers * kEach);
  // Each producer pushes 1 to 2000, whose sum is 2000 * 2001 / 2 = 2001000, so four producers give
  // 8004000.
  EXPECT_EQ(sum.load(), long{kProducers} * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace nyx
