/*
 * Exercises the monitor against a scripted fake network configuration and a virtual clock. Fake
 * address or route notifications, or InjectEvent, lead to snapshots, and the tests read what
 * results: published ChangeDelta events, registered callbacks, metric counters and log lines. The
 * monitor's timers run on the virtual clock, so a test first waits with Eventually until the
 * expected timers are pending and only then advances past the debounce or wall-poll interval. The
 * bus and all waiting use real time.
 */
#include "net/netmon/monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/metrics.h"
#include "net/netmon/testing_test.h"
#include "util/eventbus/subscriber.h"

namespace nyx::netmon {
namespace {

using platform::fake::FakeNetConfig;
using platform::fake::FakeNetData;
using testing::LogLines;
using testing::Machine;

// Waits (on the real clock) until cond holds; false after 5 s.
template <class F>
bool Eventually(F cond) {
  // Up to 5000 checks with 1 ms sleeps, then one final check so a condition that turns true at the
  // very end still counts.
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Metrics are process-wide and persist across tests, so callers compare against a value read at
// their own start; a missing name reads as 0.
int64_t Counter(std::string_view name) {
  for (const auto& s : metrics::Snapshot()) {
    if (s.name == name) return s.value;
  }
  return 0;
}

// A monitor on a scripted machine and a virtual clock, with the deltas it publishes.
struct Fixture {
  VirtualClock clock;
  eventbus::Bus bus;  // on the real clock: only the monitor's timers are on the virtual one
  std::shared_ptr<FakeNetConfig> cfg = std::make_shared<FakeNetConfig>(Machine());
  LogLines log;
  std::unique_ptr<Monitor> mon;
  std::mutex mu;
  std::vector<ChangeDelta> deltas;
  eventbus::Client sub_client;

  // The subscriber is attached before any test calls Start, so deltas records every change from
  // watching.
  Fixture() {
    Options o;
    o.NetConfig = cfg;
    o.Proxy = std::make_shared<platform::fake::FakeProxyDetector>();
    o.clock = &clock;
    Result<std::unique_ptr<Monitor>> m = Monitor::New(bus, log.logf(), o);
    EXPECT_TRUE(m) << m.error().Text();
    mon = std::move(*m);
    sub_client = bus.Client("test");
    eventbus::SubscribeFunc<ChangeDelta>(sub_client, [this](const ChangeDelta& d) {
      std::lock_guard l(mu);
      deltas.push_back(d);
    });
  }
  // Close must return no error. It waits for the monitor's tasks before the subscription is
  // closed.
  ~Fixture() {
    EXPECT_FALSE(mon->Close());
    sub_client.Close();
  }
  size_t Deltas() {
    std::lock_guard l(mu);
    return deltas.size();
  }
  ChangeDelta Last() {
    std::lock_guard l(mu);
    return deltas.back();
  }
  // Both the debounce pause (or the wait for a flag) and the wall timer are armed.
  bool Idle() { return clock.PendingTimers() >= 2; }
};

// Three notifications in order, each sent only after the monitor is idle and the debounce pause
// has passed: a link-local address (minor), a global IPv6 address (major, counted in
// netmon_link_change_major), then a route change with no state difference (counted in
// netmon_link_change_eq, nothing published).
TEST(Monitor, PublishesMinorAndMajorChanges) {
  Fixture f;
  f.mon->Start();
  const int64_t major0 = Counter("netmon_link_change_major");
  // Only a link-local IPv6 address: a minor change.
  f.cfg->Update([](FakeNetData& d) { d.Interfaces[1].Addrs.push_back(MustParsePrefix("fe80::77/64")); });
  f.cfg->FireAddressChange({platform::ChangeKind::kAdded, MustParseAddr("fe80::77"), 2});
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 1; }));
  EXPECT_FALSE(f.Last().Major);
  EXPECT_FALSE(f.Last().TimeJumped);
  ASSERT_TRUE(f.Last().Old);
  // Pointer equality: the published New state and the current state are one shared object.
  EXPECT_EQ(f.mon->InterfaceState().get(), f.Last().New.get());
  // A global one: major.
  ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() >= 2; }));
  f.clock.Advance(kDebounce);
  f.cfg->Update([](FakeNetData& d) { d.Interfaces[1].Addrs.push_back(MustParsePrefix("2001:db8::7/64")); });
  f.cfg->FireAddressChange({platform::ChangeKind::kAdded, MustParseAddr("2001:db8::7"), 2});
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 2; }));
  EXPECT_TRUE(f.Last().Major);
  EXPECT_TRUE(f.Last().New->HaveV6);
  EXPECT_EQ(Counter("netmon_link_change_major"), major0 + 1);
  // A notification with nothing changed publishes nothing and is counted as such.
  const int64_t eq0 = Counter("netmon_link_change_eq");
  ASSERT_TRUE(Eventually([&] { return f.Idle(); }));
  f.clock.Advance(kDebounce);
  // Nothing in the fake's data changed, so the snapshot equals the current state.
  f.cfg->FireRouteChange({platform::ChangeKind::kAdded, MustParsePrefix("10.5.0.0/16"), 2});
  ASSERT_TRUE(Eventually([&] { return Counter("netmon_link_change_eq") == eq0 + 1; }))
      << f.clock.PendingTimers() << " " << f.log.lines().back();
  EXPECT_EQ(f.Deltas(), 2u);
  // Event names: mesh routes are quiet within 5 s of the previous event; others are logged.
  EXPECT_TRUE(f.log.Has("monitor: got windows change event after"));
  EXPECT_TRUE(f.log.Has("evt=route"));
}

// JumpWall moves the wall clock a minute without firing timers, so the next poll, 15 s later,
// finds the wall clock a minute further on than the interval alone explains.
TEST(Monitor, TimeJumpIsAMajorChange) {
  Fixture f;
  f.mon->Start();
  const int64_t jumps0 = Counter("netmon_link_change_timejump");
  // The machine slept a minute: the next wall-clock poll sees the gap.
  f.clock.JumpWall(kMinute);
  f.clock.Advance(kPollWallTimeInterval);
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 1; }));
  EXPECT_TRUE(f.Last().TimeJumped);
  EXPECT_TRUE(f.Last().Major);
  // The network state itself is unchanged; the time jump alone makes the delta major.
  EXPECT_TRUE(StatesEqual(f.Last().Old.get(), f.Last().New.get()));
  EXPECT_TRUE(f.log.Has("time jumped (probably wake from sleep); synthesizing major change event"));
  EXPECT_EQ(Counter("netmon_link_change_timejump"), jumps0 + 1);
  // Regular polls without a gap publish nothing.
  for (int i = 0; i < 4; i++) f.clock.Advance(kPollWallTimeInterval);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.Deltas(), 1u);
}

// Because at most one notification stays pending, 1000 notifications must collapse into one
// snapshot at once and at most one more after the debounce pause.
TEST(Monitor, BurstOfNotificationsGivesOneSnapshotPerDebounce) {
  Fixture f;
  f.mon->Start();
  const int64_t base = f.cfg->InterfacesCalls();
  std::thread burst([&] {
    for (int i = 0; i < 1000; i++) {
      // Fired from a separate thread, the way system notifications arrive.
      f.cfg->FireRouteChange({platform::ChangeKind::kAdded, PrefixFrom(Addr::From4(0x0a000000 + i), 32), 2});
    }
  });
  burst.join();
  // One snapshot at once, then one per 250 ms while events keep coming.
  ASSERT_TRUE(Eventually([&] { return f.cfg->InterfacesCalls() == base + 1 && f.Idle(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // With the virtual clock standing still, 30 ms of real time must not produce a second snapshot.
  EXPECT_EQ(f.cfg->InterfacesCalls(), base + 1);
  f.clock.Advance(kDebounce);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(f.cfg->InterfacesCalls(), base + 2);
  // A second pause is advanced only if the monitor is waiting on it. With no new notification, it
  // must not produce a third snapshot.
  if (f.Idle()) f.clock.Advance(kDebounce);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(f.cfg->InterfacesCalls(), base + 2);
}

TEST(Monitor, CallbacksAndTheirUnregistration) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::function<void()> unreg = f.mon->RegisterChangeCallback([&](const ChangeDelta& d) {
    EXPECT_TRUE(d.New);
    std::lock_guard l(mu);
    calls++;
    cv.notify_all();
  });
  f.mon->Start();
  // Clearing the routes removes the default route, so DefaultRouteInterface becomes empty and the
  // change is major.
  f.cfg->Update([](FakeNetData& d) { d.Routes.clear(); });
  f.mon->InjectEvent();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return calls == 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 1; }));
  EXPECT_EQ(f.Last().New->DefaultRouteInterface, "");
  EXPECT_TRUE(f.Last().Major);
  // After unregistering, the next change is still published on the bus but must not reach the
  // callback; the 20 ms sleep gives any stray call time to show up.
  unreg();
  ASSERT_TRUE(Eventually([&] { return f.Idle(); }));
  f.clock.Advance(kDebounce);
  f.cfg->Update([](FakeNetData& d) { d.Routes.push_back(testing::DefaultVia(2)); });
  f.mon->InjectEvent();
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard l(mu);
  EXPECT_EQ(calls, 1);
}

// A second Start or Close is harmless, and a Start after Close leaves no timer armed and no
// registration held.
TEST(Monitor, LifecycleAndCreationFailures) {
  {
    Fixture f;
    f.mon->Start();
    f.mon->Start();
    EXPECT_FALSE(f.mon->Close());
    EXPECT_FALSE(f.mon->Close());
    f.mon->Start();  // after Close: nothing starts
    EXPECT_EQ(f.clock.PendingTimers(), 0u);
    EXPECT_EQ(f.cfg->Registrations(), 0u);
  }
  VirtualClock clock;
  // Unlike the fixture's bus, this one runs on the virtual clock.
  eventbus::Bus bus({}, clock);
  // which picks the failing step: 0 fails the interface listing of the first snapshot, 1 the
  // address-notification registration, 2 the route-notification registration. Each must fail New
  // and leave no registration behind.
  for (int which = 0; which < 3; which++) {
    auto cfg = std::make_shared<FakeNetConfig>(Machine());
    cfg->Update([&](FakeNetData& d) {
      if (which == 0) d.InterfacesErr = Error::New("no interfaces");
      if (which == 1) d.NotifyAddressErr = Error::New("denied");
      if (which == 2) d.NotifyRouteErr = Error::New("denied");
    });
    LogLines log;
    Options o;
    o.NetConfig = cfg;
    o.clock = &clock;
    Result<std::unique_ptr<Monitor>> m = Monitor::New(bus, log.logf(), o);
    ASSERT_FALSE(m) << which;
    if (which == 1) {
      EXPECT_TRUE(log.Has("monitor: winipcfg.RegisterUnicastAddressChangeCallback error: denied"));
    }
    if (which == 2) {
      EXPECT_TRUE(log.Has("monitor: winipcfg.RegisterRouteChangeCallback error: denied"));
    }
    EXPECT_EQ(cfg->Registrations(), 0u) << which;
  }
  // A static monitor has its one snapshot and never watches.
  auto cfg = std::make_shared<FakeNetConfig>(Machine());
  Options o;
  o.NetConfig = cfg;
  o.clock = &clock;
  std::unique_ptr<Monitor> st = Monitor::NewStatic(o);
  ASSERT_TRUE(st->InterfaceState());
  EXPECT_EQ(st->InterfaceState()->DefaultRouteInterface, "eth0");
  st->Start();
  // The static monitor still returns an unregister function, and it is called at once.
  st->RegisterChangeCallback([](const ChangeDelta&) {})();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(cfg->Registrations(), 0u);
  EXPECT_FALSE(st->Close());
}

TEST(Monitor, SnapshotErrorsAreLoggedAndKeepTheState) {
  Fixture f;
  f.mon->Start();
  auto before = f.mon->InterfaceState();
  f.cfg->Update([](FakeNetData& d) { d.AddrsErr = Error::New("flaky"); });
  f.mon->InjectEvent();
  // The error is logged with its prefix, the current state stays the same object, and nothing is
  // published.
  ASSERT_TRUE(Eventually([&] { return f.log.Has("monitor: interfaces.State: flaky"); }));
  EXPECT_EQ(f.mon->InterfaceState(), before);
  EXPECT_EQ(f.Deltas(), 0u);
}

TEST(Monitor, MajorChangeRule) {
  Fixture f;
  State a = *f.mon->InterfaceState();
  struct Case {
    const char* what;
    std::function<void(State&)> edit;
    bool major;
  } cases[] = {
      {"same", [](State&) {}, false},
      {"link-local added", [](State& s) { s.InterfaceIPs["eth0"].push_back(MustParsePrefix("fe80::9/64")); }, false},
      {"multicast added", [](State& s) { s.InterfaceIPs["eth0"].push_back(MustParsePrefix("ff02::1/128")); }, false},
      {"global added", [](State& s) { s.InterfaceIPs["eth0"].push_back(MustParsePrefix("10.0.0.3/24")); }, true},
      {"mtu", [](State& s) { s.Interface["eth0"].Iface->MTU = 1280; }, true},
      {"new interface", [](State& s) { s.Interface["eth9"] = {}; s.InterfaceIPs["eth9"] = {}; }, true},
      {"default route", [](State& s) { s.DefaultRouteInterface = "wlan0"; }, true},
      {"pac", [](State& s) { s.PAC = "http://wpad/"; }, true},
  };
  // Each case edits a copy of the first snapshot and compares it against the unedited one.
  for (const Case& c : cases) {
    State b = a;
    c.edit(b);
    EXPECT_EQ(f.mon->IsMajorChangeFrom(&a, &b), c.major) << c.what;
  }
  // No state on either side is not major; going from no state to some state is.
  EXPECT_FALSE(f.mon->IsMajorChangeFrom(nullptr, nullptr));
  EXPECT_TRUE(f.mon->IsMajorChangeFrom(nullptr, &a));
}

TEST(Monitor, CGNATInterface) {
  Fixture f;
  EXPECT_FALSE(f.mon->HasCGNATInterface());
  f.cfg->Update([](FakeNetData& d) { d.Interfaces[1].Addrs.push_back(MustParsePrefix("100.100.5.5/24")); });
  f.mon->Start();
  f.mon->InjectEvent();
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 1; }));
  EXPECT_TRUE(f.mon->HasCGNATInterface());
}

TEST(Monitor, LinkChangeLogLimiter) {
  Fixture f;
  LogLines out;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Logf limited = LinkChangeLogLimiter(ctx, out.logf(), *f.mon);
  // All three calls share one call site, so only the first, "link is 0", is written.
  for (int i = 0; i < 3; i++) limited("link is %d", i);  // one call site
  limited("another line");
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"link is 0", "another line"}));
  // A major change forgets what was written.
  f.mon->Start();
  f.cfg->Update([](FakeNetData& d) { d.Routes.clear(); });
  f.mon->InjectEvent();
  ASSERT_TRUE(Eventually([&] { return f.Deltas() == 1; }));
  // Logging is retried inside the wait because the limiter may learn of the major change after the
  // test's subscriber does. Once it has, "link is 7" passes as the third line, and the calls
  // before that are dropped.
  ASSERT_TRUE(Eventually([&] {
    limited("link is %d", 7);
    return out.lines().size() == 3;
  }));
  EXPECT_EQ(out.lines().back(), "link is 7");
  // Cancelling ends the limiter's bus subscription before the fixture closes the monitor.
  cancel();
}

}  // namespace
}  // namespace nyx::netmon
