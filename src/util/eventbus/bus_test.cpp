#include "util/eventbus/bus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "util/eventbus/bus_testing.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"

namespace nyx::eventbus {
namespace {

using testing::A;
using testing::B;
using testing::Gate;
using testing::kPatience;
using testing::LogLines;

// Collects what a callback receives. The callback shares the record, so it may outlive the
// Recorder.
template <class T>
class Recorder {
 public:
  std::function<void(const T&)> Func() const {
    return [s = s_](const T& v) {
      std::lock_guard lock(s->mu);
      s->got.push_back(v);
      s->cv.notify_all();
    };
  }
  // Waits (real time) until n values arrived; returns them all.
  std::vector<T> WaitFor(size_t n) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, kPatience.chrono(), [&] { return s_->got.size() >= n; });
    return s_->got;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> got;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::vector<int> Numbers(const std::vector<A>& v) {
  std::vector<int> out;
  for (const A& a : v) out.push_back(a.n);
  return out;
}

TEST(EventType, NamesComeFromTheRegistryNotFromTypeid) {
  EXPECT_EQ(EventTypeName<A>(), "eventbus.A");  // NYX_EVENT_TYPE
  EXPECT_EQ(EventTypeName<B>(), "eventbus.B");  // kTypeName
  EXPECT_EQ(EventTypeName<std::shared_ptr<A>>(), "*eventbus.A");
  EXPECT_EQ(EventTypeName<A*>(), "*eventbus.A");
  EXPECT_EQ(EventTypeName<std::vector<B>>(), "[]eventbus.B");
  EXPECT_EQ(EventTypeName<int>(), "int");
  EXPECT_EQ(EventTypeName<std::string>(), "string");
  // Distinct routing keys.
  EXPECT_NE(&EventTypeOf<A>(), &EventTypeOf<std::shared_ptr<A>>());
  EXPECT_NE(&EventTypeOf<A>(), &EventTypeOf<A*>());
  EXPECT_EQ(&EventTypeOf<A>(), &EventTypeOf<A>());
}

TEST(Routing, EveryClientReceivesEachEventInPublicationOrder) {
  Bus bus;
  Client pub_client = bus.Client("pub");
  Publisher<A> pub = Publish<A>(pub_client);
  pub.Publish(A{-1});  // nobody subscribes yet: dropped
  // A marker behind it in the router's FIFO: once it arrives, -1 has been routed.
  Recorder<B> marker;
  SubscribeFunc<B>(bus.Client("marker"), marker.Func());
  Publish<B>(pub_client).Publish(B{});
  ASSERT_EQ(marker.WaitFor(1).size(), 1u);

  std::vector<std::unique_ptr<Recorder<A>>> recs;
  for (int i = 0; i < 3; ++i) {
    recs.push_back(std::make_unique<Recorder<A>>());
    SubscribeFunc<A>(bus.Client("sub" + std::to_string(i)), recs.back()->Func());
  }
  // The publishing client may subscribe to its own type too.
  Recorder<A> own;
  SubscribeFunc<A>(pub_client, own.Func());

  std::vector<int> want;
  for (int i = 0; i < 100; ++i) {
    A a{i};
    pub.Publish(a);  // lvalue and rvalue overloads
    pub.Publish(A{1000 + i});
    want.push_back(i);
    want.push_back(1000 + i);
  }
  for (auto& r : recs) EXPECT_EQ(Numbers(r->WaitFor(200)), want);
  EXPECT_EQ(Numbers(own.WaitFor(200)), want);
}

TEST(Routing, ValueAndPointerTypesAreDifferentEvents) {
  Bus bus;
  Client c = bus.Client("sub");
  Recorder<A> values;
  Recorder<std::shared_ptr<A>> shared;
  Recorder<A*> raw;
  SubscribeFunc<A>(c, values.Func());
  SubscribeFunc<std::shared_ptr<A>>(c, shared.Func());
  SubscribeFunc<A*>(c, raw.Func());

  Client p = bus.Client("pub");
  A target{7};
  Publish<A>(p).Publish(A{1});
  Publish<std::shared_ptr<A>>(p).Publish(std::make_shared<A>(A{2}));
  Publish<A*>(p).Publish(&target);
  // A marker through the value subscriber's client proves the others were routed by now.
  Publish<A>(p).Publish(A{3});

  EXPECT_EQ(Numbers(values.WaitFor(2)), (std::vector<int>{1, 3}));
  auto s = shared.WaitFor(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]->n, 2);
  auto r = raw.WaitFor(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], &target);
}

TEST(Publisher, ShouldPublishFollowsTheSubscribersOfItsExactType) {
  Bus bus;
  Client p = bus.Client("pub");
  Client c1 = bus.Client("c1");
  Client c2 = bus.Client("c2");
  Publisher<A> pub = Publish<A>(p);
  EXPECT_FALSE(pub.ShouldPublish());

  Subscriber<std::shared_ptr<A>> ptr = Subscribe<std::shared_ptr<A>>(c1);
  EXPECT_FALSE(pub.ShouldPublish()) << "a pointer subscriber does not want values";

  Subscriber<A> s1 = Subscribe<A>(c1);
  EXPECT_TRUE(pub.ShouldPublish());
  SubscriberFunc<A> s2 = SubscribeFunc<A>(c2, [](const A&) {});
  s1.Close();
  EXPECT_TRUE(pub.ShouldPublish());
  c2.Close();
  EXPECT_FALSE(pub.ShouldPublish());
  EXPECT_FALSE(Publisher<A>().ShouldPublish());
}

TEST(Publisher, ClosedPublisherSendsNothing) {
  Bus bus;
  Client sub = bus.Client("sub");
  Recorder<A> rec;
  SubscribeFunc<A>(sub, rec.Func());
  Client p = bus.Client("pub");
  Publisher<A> closed = Publish<A>(p);
  Publisher<A> open = Publish<A>(p);

  closed.Close();
  closed.Close();  // harmless
  closed.Publish(A{1});
  Publisher<A>().Publish(A{2});  // a zero publisher is closed too
  open.Publish(A{3});            // the router is FIFO: had 1 or 2 been sent, they came first
  EXPECT_EQ(Numbers(rec.WaitFor(1)), (std::vector<int>{3}));

  // Closing the client closes its publishers; so does closing the bus.
  p.Close();
  open.Publish(A{4});
  Client p2 = bus.Client("pub2");
  Publisher<A> late = Publish<A>(p2);
  bus.Close();
  late.Publish(A{5});
  EXPECT_EQ(Numbers(rec.WaitFor(1)), (std::vector<int>{3}));
}

TEST(Publisher, PublishersGoOnWhileAPullSubscriberIsStuck) {
  // The stuck client holds every event in its own unbounded queue, so far more than the
  // router's 16 places get published without waiting, and other clients get them at once.
  Bus bus;
  Client stuck = bus.Client("stuck");
  Subscriber<A> pull = Subscribe<A>(stuck);
  Client other = bus.Client("other");
  Recorder<A> rec;
  SubscribeFunc<A>(other, rec.Func());

  constexpr int kEvents = 40;
  Gate published;
  std::thread publisher([&] {
    Publisher<A> pub = Publish<A>(bus.Client("pub"));
    for (int i = 0; i < kEvents; ++i) pub.Publish(A{i});
    published.Open();
  });
  EXPECT_TRUE(published.WaitFor()) << "Publish blocked behind a stuck subscriber";
  EXPECT_EQ(rec.WaitFor(kEvents).size(), static_cast<size_t>(kEvents));

  for (int i = 0; i < kEvents; ++i) {
    std::optional<A> a = pull.Next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->n, i);
  }
  bus.Close();  // also ends a Publish that would still be blocked
  publisher.join();
}

TEST(Subscriber, NextReturnsEmptyWhenClosedOrCanceled) {
  Bus bus;
  Client c = bus.Client("c");
  Subscriber<A> sub = Subscribe<A>(c);

  CancelableContext ctx = WithCancel(Context::Background());
  ctx.cancel();
  EXPECT_FALSE(sub.Next(ctx.ctx).has_value());

  std::thread closer([&] { sub.Close(); });
  EXPECT_FALSE(sub.Next().has_value());  // returns once closed
  closer.join();
  EXPECT_TRUE(sub.Done().Done());
  EXPECT_FALSE(Subscriber<A>().Next().has_value());
}

TEST(Subscriber, ClosingDropsItsPendingEventAndTheClientGoesOn) {
  Bus bus;
  Client c = bus.Client("c");
  Subscriber<A> pull = Subscribe<A>(c);
  Recorder<B> rec;
  SubscribeFunc<B>(c, rec.Func());
  Client p = bus.Client("p");
  Publish<A>(p).Publish(A{1});  // offered to `pull`, never taken
  Publish<B>(p).Publish(B{2});  // waits behind it: one event at a time per client
  pull.Close();
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);

  // The type may be subscribed again in the same client; it gets only new events.
  Recorder<A> again;
  SubscribeFunc<A>(c, again.Func());
  Publish<A>(p).Publish(A{3});
  EXPECT_EQ(Numbers(again.WaitFor(1)), (std::vector<int>{3}));
}

TEST(Lifecycle, BusCloseClosesEveryClientAndItsSubscribers) {
  Bus bus;
  Client c = bus.Client("c");
  EXPECT_EQ(c.Name(), "c");
  Subscriber<A> pull = Subscribe<A>(c);
  SubscriberFunc<B> func = SubscribeFunc<B>(c, [](const B&) {});
  Publish<A>(bus.Client("p")).Publish(A{1});

  bus.Close();
  EXPECT_TRUE(c.Done().Done());
  EXPECT_TRUE(pull.Done().Done());
  EXPECT_TRUE(func.Done().Done());
  EXPECT_FALSE(pull.Next().has_value());
  // Closing again is harmless, and a client of a closed bus is born closed.
  c.Close();
  pull.Close();
  bus.Close();
  EXPECT_TRUE(bus.Client("late").Done().Done());
  EXPECT_TRUE(Client().Done().Done());
}

TEST(Monitor, RunsItsLoopUntilClosed) {
  Bus bus;
  Client c = bus.Client("health.Tracker");
  Subscriber<A> sub = Subscribe<A>(c);
  Recorder<A> rec;
  auto record = rec.Func();
  Monitor m = c.Monitor([sub, record](Client self) {
    while (std::optional<A> a = sub.Next(self.Done())) record(*a);
  });
  Publish<A>(bus.Client("p")).Publish(A{5});
  EXPECT_EQ(Numbers(rec.WaitFor(1)), (std::vector<int>{5}));
  EXPECT_FALSE(m.Done().Done());

  m.Close();
  EXPECT_TRUE(m.Done().Done());
  EXPECT_TRUE(c.Done().Done());
  EXPECT_TRUE(Monitor().Done().Done());
  Monitor().Close();  // a zero Monitor: nothing to do
}

TEST(MisuseDeathTest, EndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)(Bus& bus);
    const char* message;
  };
  const Case cases[] = {
      {"publish on closed", [](Bus& bus) {
         Client c = bus.Client("c");
         c.Close();
         Publish<A>(c);
       }, "cannot Publish on a closed client"},
      {"subscribe on closed", [](Bus& bus) {
         Client c = bus.Client("c");
         c.Close();
         Subscribe<A>(c);
       }, "cannot Subscribe on a closed client"},
      {"subscribefunc on closed", [](Bus&) {
         SubscribeFunc<A>(Client(), [](const A&) {});
       }, "cannot SubscribeFunc on a closed client"},
      {"double subscription", [](Bus& bus) {
         Client c = bus.Client("c");
         Subscribe<A>(c);
         SubscribeFunc<A>(c, [](const A&) {});
       }, "double subscription for event eventbus.A"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_DEATH(
        {
          Bus bus;
          tc.misuse(bus);
        },
        tc.message);
  }
}

}  // namespace
}  // namespace nyx::eventbus
