// Many publishers and clients at once: per-publisher order, no loss, one callback at a time
// per client. Meant for the thread and address sanitizer builds as much as for the plain one.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/bus_testing.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"

namespace nyx::eventbus {
namespace {

using testing::Gate;

// pub is the sending publisher's index and seq its running count from 0; Seen::Got checks that seq
// rises by exactly one per publisher.
struct Tick {
  int pub = 0;
  int seq = 0;
};
NYX_EVENT_TYPE(Tick, "eventbus.Tick");

struct Tock {
  int pub = 0;
  int seq = 0;
};
NYX_EVENT_TYPE(Tock, "eventbus.Tock");

constexpr int kPublishers = 8;
constexpr int kClients = 8;
constexpr int kEvents = 100000;
// 100000 / 8 gives 12500 events per publisher; each of the 8 clients receives all 100000 across
// both types.
constexpr int kPerPublisher = kEvents / kPublishers;

// What one client saw.
struct Seen {
  std::mutex mu;
  // Holds the next expected seq of each publisher; after a full run every entry is 12500.
  std::vector<int> next_seq = std::vector<int>(kPublishers, 0);  // per publisher
  std::vector<std::string> faults;
  std::atomic<int> in_callback{0};

  // Publisher `pub` publishes one type only, so its events arrive here in its order.
  void Got(int pub, int seq) {
    std::lock_guard lock(mu);
    // At most five faults are kept, so one broken order cannot flood the failure output.
    if (seq != next_seq[pub] && faults.size() < 5) {
      faults.push_back("publisher " + std::to_string(pub) + ": got " + std::to_string(seq) +
                       ", want " + std::to_string(next_seq[pub]));
    }
    // Set from seq rather than incremented, so after one gap the following events count as in
    // order again and a single gap yields a single fault.
    next_seq[pub] = seq + 1;
  }
};

TEST(Stress, EightPublishersEightClientsKeepOrderAndLoseNothing) {
  Bus bus;
  // 100000 events times 8 clients gives 800000 deliveries to count down.
  std::atomic<int> outstanding{kEvents * kClients};
  Gate all_delivered;
  std::atomic<bool> overlap{false};
  const auto delivered = [&] {
    // fetch_sub returns the value before subtracting, so only the final delivery sees 1 and opens
    // the gate.
    if (outstanding.fetch_sub(1) == 1) all_delivered.Open();
  };

  // Every client receives both types; two of them take Ticks through a pull consumer.
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::thread> consumers;
  for (int i = 0; i < kClients; ++i) {
    seen.push_back(std::make_unique<Seen>());
    Seen* s = seen.back().get();
    Client c = bus.Client("client" + std::to_string(i));
    // Counts entries into a client's callbacks; a nonzero count on entry means two callbacks of
    // the same client ran at once.
    const auto guarded = [s, &overlap](auto&& handle) {
      if (s->in_callback.fetch_add(1) != 0) overlap = true;
      handle();
      s->in_callback.fetch_sub(1);
    };
    SubscribeFunc<Tock>(c, [s, guarded, delivered](const Tock& t) {
      guarded([&] { s->Got(t.pub, t.seq); });
      delivered();
    });
    // Clients 6 and 7 take Ticks on threads of their own, outside guarded, since those events are
    // not handled on the client's callback task.
    if (i < kClients - 2) {
      SubscribeFunc<Tick>(c, [s, guarded, delivered](const Tick& t) {
        guarded([&] { s->Got(t.pub, t.seq); });
        delivered();
      });
    } else {
      Subscriber<Tick> pull = Subscribe<Tick>(c);
      consumers.emplace_back([s, pull, delivered] {
        // Next comes back empty once the subscriber is closed; bus.Close ends these loops, which
        // is why the consumers are joined only after it.
        while (std::optional<Tick> t = pull.Next()) {
          s->Got(t->pub, t->seq);
          delivered();
        }
      });
    }
  }

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    Client c = bus.Client("publisher" + std::to_string(p));
    publishers.emplace_back([c, p] {
      // Even publishers send Ticks and odd ones Tocks, four of each, so every publisher's events
      // carry a single type and arrive in order.
      if (p % 2 == 0) {
        Publisher<Tick> pub = Publish<Tick>(c);
        for (int i = 0; i < kPerPublisher; ++i) pub.Publish(Tick{p, i});
      } else {
        Publisher<Tock> pub = Publish<Tock>(c);
        for (int i = 0; i < kPerPublisher; ++i) pub.Publish(Tock{p, i});
      }
    });
  }
  for (auto& t : publishers) t.join();

  EXPECT_TRUE(all_delivered.WaitFor(300 * kSecond))
      << outstanding.load() << " deliveries missing";
  // Closed only after every delivery, so the pull loops stop with nothing left to take.
  bus.Close();
  for (auto& t : consumers) t.join();

  EXPECT_FALSE(overlap) << "two callbacks of one client ran at once";
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only when faults is non-empty.
    EXPECT_TRUE(seen[i]->faults.empty()) << seen[i]->faults.front();
    EXPECT_EQ(seen[i]->next_seq, std::vector<int>(kPublishers, kPerPublisher));
  }
}

}  // namespace
}  // namespace nyx::eventbus
