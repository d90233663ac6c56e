// Event bus throughput: events per second from one publisher through one bus to 1 and 8
// subscribing clients (each a callback), end to end: each iteration publishes a batch and waits
// until every subscriber has handled all of it. items_per_second counts published events.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"

namespace nyx::eventbus {
namespace {

struct Ping {
  int64_t seq = 0;
};
NYX_EVENT_TYPE(Ping, "bench.Ping");

constexpr int kBatch = 1000;

// Counts handled events and wakes the benchmark when a target is reached.
class Counter {
 public:
  void Add() {
    if (n_.fetch_add(1, std::memory_order_acq_rel) + 1 == target_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  void WaitFor(int64_t target) {
    std::unique_lock lock(mu_);
    target_.store(target, std::memory_order_release);
    cv_.wait(lock, [&] { return n_.load(std::memory_order_acquire) >= target; });
  }

 private:
  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
};

void BM_PublishToSubscribers(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Bus bus;
  Counter handled;
  for (int i = 0; i < subscribers; ++i) {
    SubscribeFunc<Ping>(bus.Client("sub" + std::to_string(i)),
                        [&handled](const Ping&) { handled.Add(); });
  }
  Publisher<Ping> pub = Publish<Ping>(bus.Client("pub"));
  int64_t published = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pub.Publish(Ping{published++});
    handled.WaitFor(published * subscribers);
  }
  state.SetItemsProcessed(published);
  state.counters["deliveries_per_second"] =
      benchmark::Counter(static_cast<double>(published * subscribers), benchmark::Counter::kIsRate);
  bus.Close();
}
BENCHMARK(BM_PublishToSubscribers)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nyx::eventbus
