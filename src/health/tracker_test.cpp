/*
 * Drives the health tracker through its public operations on a virtual clock and a real event bus,
 * checking both what CurrentState and Strings report and the exact sequence of Change events
 * published. The fixture subscribes a "watch" client to Change and Barrier events and records them
 * in a shared Received block. AllChanges publishes a numbered Barrier from a second client and
 * waits until it is recorded, so every assertion on events reads a settled list. Most tests start
 * from Running(), which leaves no warnings and discards the changes that led there. They then
 * advance the clock by exact amounts to probe both sides of each delay or timeout.
 */
#include "health/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/envknob.h"
#include "corvcfg/derp_map.h"
#include "corvcfg/map.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/publisher.h"
#include "util/eventbus/subscriber.h"

namespace nyx::health {
namespace {

// Published by the test after the tracker's changes: when it arrives, every change published
// before it has arrived too.
struct Barrier {
  // Sequence number of the barrier; AllChanges waits for its own number, so a barrier left over
  // from an earlier call cannot end a later wait.
  int n = 0;
};
NYX_EVENT_TYPE(Barrier, "healthtest.Barrier");

// Real-time bound on the barrier wait (converted with chrono()), not virtual time, so a lost
// barrier fails the expectation instead of hanging the test.
constexpr Duration kPatience = 20 * kSecond;

// "+code: text" for a raise, "-code" for a clear, "control" for a display-message change.
std::string Describe(const Change& c) {
  // Checked first, so a display-message change is described as "control" whatever its other fields
  // hold.
  if (c.ControlHealthChanged) return "control";
  // A change that is neither a control change nor tied to a warnable; no expectation contains "?",
  // so any such change shows up as a mismatch.
  if (c.Warnable == nullptr) return "?";
  // No unhealthy state on a warnable change means the warning was cleared.
  if (!c.UnhealthyState) return "-" + c.Warnable->Code;
  return "+" + c.Warnable->Code + ": " + c.UnhealthyState->Text;
}

// A warnable shown after 10 s whose text is its "n" argument.
const Warnable* DelayedWarnable() {
  // The function-local static registers the warnable once per process, so every test and every
  // call gets the same pointer.
  static const Warnable* w = Register({
      .Code = "tracker-test-delayed",
      .Title = "Delayed",
      .Text =
          [](const Args& a) {
            // A missing "n" argument gives empty text rather than failing.
            auto it = a.find("n");
            return it == a.end() ? std::string() : it->second;
          },
      .TimeToVisible = 10 * kSecond,
  });
  return w;
}

class TrackerTest : public ::testing::Test {
 protected:
  // Shared through a shared_ptr with the subscriber callbacks, which may run on another thread; mu
  // guards changes and barrier, and cv wakes AllChanges when a barrier arrives.
  struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Change> changes;
    int barrier = 0;
  };

  void SetUp() override {
    // On the virtual clock the tracker's visibility and check timers fire only when a test
    // advances clock_.
    t_ = NewTracker(&bus_, &clock_);
    // The lambdas capture their own copy of the pointer, so the record outlives any callback still
    // running while the fixture is torn down.
    auto rec = rec_;
    sub_changes_ = eventbus::SubscribeFunc<Change>(watch_, [rec](const Change& c) {
      std::lock_guard lock(rec->mu);
      rec->changes.push_back(c);
    });
    sub_barrier_ = eventbus::SubscribeFunc<Barrier>(watch_, [rec](const Barrier& b) {
      std::lock_guard lock(rec->mu);
      // Keeps only the latest number; barriers come from one publisher in increasing order, so the
      // ">= n" test in AllChanges is enough.
      rec->barrier = b.n;
      rec->cv.notify_all();
    });
  }

  void TearDown() override {
    // Stops the tracker's timers and publisher before the bus itself is closed.
    t_.Close();
    bus_.Close();
  }

  // Every change published so far, in order.
  std::vector<Change> AllChanges() {
    // A fresh number per call; the wait below cannot be satisfied by the barrier of a previous
    // call.
    const int n = ++barrier_n_;
    barrier_pub_.Publish(Barrier{n});
    std::unique_lock lock(rec_->mu);
    // The predicate form ignores spurious wakeups; on timeout the expectation fails and whatever
    // was recorded is still returned.
    EXPECT_TRUE(rec_->cv.wait_for(lock, kPatience.chrono(), [&] { return rec_->barrier >= n; }));
    // Copied while holding the lock, so later deliveries cannot race with the caller's use of the
    // list.
    return rec_->changes;
  }

  // The changes published since the previous call, described.
  std::vector<std::string> NewChanges() {
    std::vector<Change> all = AllChanges();
    std::vector<std::string> out;
    // taken_ counts the changes already handed out: with 3 recorded and taken_ at 1, two
    // descriptions are returned and taken_ becomes 3.
    for (size_t i = taken_; i < all.size(); ++i) out.push_back(Describe(all[i]));
    taken_ = all.size();
    return out;
  }

  // The reported warnings: code to text.
  std::map<std::string, std::string> Shown() {
    std::map<std::string, std::string> out;
    State st = t_.CurrentState();
    // Warnings is optional; an absent tracker leaves it empty, which reads here as no warnings.
    if (st.Warnings) {
      for (const auto& [code, s] : *st.Warnings) out[code] = s.Text;
    }
    return out;
  }

  // A node that runs with nothing wrong: links up, in the map poll, home relay connected, every
  // receive function waiting in a read.
  void Running() {
    // Enter without Exit leaves every receive function marked as inside a call, which the
    // receive-function test shows is never reported missing.
    for (int i = 0; i < kNumReceiveFuncs; ++i) t_.ReceiveFuncStats(i)->Enter();
    t_.SetAnyInterfaceUp(true);
    // Region 1 becomes home; the next calls connect it and note a frame, so no relay warning
    // applies.
    t_.SetDezedIrerDERPHome(1, false);
    t_.SetDERPRegionConnectedState(1, true);
    t_.NoteDERPRegionReceivedFrame(1);
    t_.GotStreamedMapResponse();
    // Reported last, after the facts above are in place;
    // FactsAreOnlyStoredUntilTheBackendReportsAState shows that facts alone raise nothing.
    t_.SetIPNState("Running", true);
    // A fatal assertion in a helper returns only from Running; the calling test carries on after
    // the failure is recorded.
    ASSERT_EQ(Shown(), (std::map<std::string, std::string>{}));
    // Discards the changes produced on the way here, so a test's first NewChanges starts empty.
    NewChanges();
  }

  // Declared before bus_ because bus_ is constructed with it, and members are initialized in
  // declaration order.
  VirtualClock clock_;
  // The virtual clock runs far ahead of the callbacks, so "slow subscriber" lines are noise here.
  eventbus::Bus bus_{
      eventbus::BusOptions{.logf = Logf([](const SourceLocation&, std::string_view) {})}, clock_};
  // Absent until SetUp assigns it.
  Tracker t_;
  eventbus::Client watch_ = bus_.Client("watch");
  // Barriers come from their own client, distinct from the tracker's and from watch_.
  eventbus::Client sync_ = bus_.Client("sync");
  eventbus::Publisher<Barrier> barrier_pub_ = eventbus::Publish<Barrier>(sync_);
  std::shared_ptr<Received> rec_ = std::make_shared<Received>();
  eventbus::SubscriberFunc<Change> sub_changes_;
  eventbus::SubscriberFunc<Barrier> sub_barrier_;
  // Last barrier number used by AllChanges.
  int barrier_n_ = 0;
  // Number of recorded changes already returned by NewChanges.
  size_t taken_ = 0;
};

using Texts = std::map<std::string, std::string>;

const std::string kNetworkDown =
    "Corvane cannot connect because the network is down. Check your Internet connection.";

// Four seconds is under the 5-second delay, so the raise is never published, yet the clear is; the
// 30-second advance shows no late raise follows.
TEST_F(TrackerTest, ProblemShorterThanItsDelayIsNeverShownButItsClearingIsPublished) {
  Running();
  t_.SetAnyInterfaceUp(false);
  clock_.Advance(4 * kSecond);
  // Unhealthy while still invisible.
  EXPECT_TRUE(t_.IsUnhealthy(NetworkStatusWarnable()));
  EXPECT_EQ(Shown(), Texts{});
  t_.SetAnyInterfaceUp(true);
  clock_.Advance(30 * kSecond);
  EXPECT_EQ(NewChanges(), std::vector<std::string>{"-network-status"});
}

TEST_F(TrackerTest, ProblemBecomesVisibleAfterItsDelay) {
  Running();
  const Time raised_at = clock_.WallNow();
  t_.SetAnyInterfaceUp(false);
  // One millisecond short of the delay: no event, and Strings is empty too.
  clock_.Advance(5 * kSecond - kMillisecond);
  EXPECT_EQ(NewChanges(), std::vector<std::string>{});
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{});

  // Exactly 5 s after the raise the warning becomes visible.
  clock_.Advance(kMillisecond);
  std::vector<Change> all = AllChanges();
  ASSERT_EQ(all.size(), 1u);
  const Change& c = all[0];
  EXPECT_TRUE(c.WarnableChanged);
  EXPECT_FALSE(c.ControlHealthChanged);
  EXPECT_EQ(c.Warnable, NetworkStatusWarnable());
  ASSERT_TRUE(c.UnhealthyState);
  EXPECT_EQ(c.UnhealthyState->Text, kNetworkDown);
  EXPECT_EQ(c.UnhealthyState->Title, "Network down");
  // BrokenSince is the wall time of the raise, not the time it became visible.
  EXPECT_EQ(c.UnhealthyState->BrokenSince, raised_at);
  EXPECT_EQ(c.UnhealthyState->DependsOn, std::vector<std::string>{"warming-up"});
  EXPECT_TRUE(c.UnhealthyState->ImpactsConnectivity);
  EXPECT_EQ(c.UnhealthyState->ETag, "");  // events carry no ETag

  State st = t_.CurrentState();
  ASSERT_TRUE(st.Warnings);
  ASSERT_EQ(st.Warnings->size(), 1u);
  const UnhealthyState& s = st.Warnings->at("network-status");
  EXPECT_EQ(s.Text, kNetworkDown);
  // The ETag in the reported state is computed from that same state.
  EXPECT_EQ(s.ETag, *ComputeETag(s));
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{kNetworkDown});
}

TEST_F(TrackerTest, RaisingAgainPublishesOnlyWhenArgumentsChangeAndKeepsBrokenSince) {
  const Args a{{"derp-region-id", "3"}, {"error", "overloaded"}};
  // This warnable is published at once, with no visibility delay.
  t_.SetUnhealthy(DERPRegionErrorWarnable(), a);
  const Time first = clock_.WallNow();
  clock_.Advance(3 * kSecond);
  // Same arguments 3 s later: no second change, so only one is recorded.
  t_.SetUnhealthy(DERPRegionErrorWarnable(), a);
  EXPECT_EQ(NewChanges().size(), 1u);

  // Different arguments publish at once, and BrokenSince stays at the first raise.
  t_.SetUnhealthy(DERPRegionErrorWarnable(), {{"derp-region-id", "3"}, {"error", "down"}});
  std::vector<Change> all = AllChanges();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(all[1].UnhealthyState);
  EXPECT_EQ(all[1].UnhealthyState->Text, "The relay server #3 is reporting an issue: down");
  EXPECT_EQ(all[1].UnhealthyState->BrokenSince, first);

  t_.SetHealthy(DERPRegionErrorWarnable());
  t_.SetHealthy(DERPRegionErrorWarnable());  // already healthy: nothing
  EXPECT_EQ(NewChanges(), (std::vector<std::string>{"+derp-region-error: The relay server #3 is "
                                                    "reporting an issue: down",
                                                    "-derp-region-error"}));
}

// The first raise starts a 10-second timer; the second, 3 s later, replaces it without restarting
// the count.
TEST_F(TrackerTest, VisibilityTimerIsReplacedByANewerRaiseAndDroppedByAClear) {
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "1"}});
  clock_.Advance(3 * kSecond);
  // 3 s plus 7 s equals the 10-second delay counted from the first raise, yet the published text
  // carries the newest argument.
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "2"}});  // still 7 s to go
  clock_.Advance(7 * kSecond - kMillisecond);
  EXPECT_EQ(NewChanges(), std::vector<std::string>{});
  clock_.Advance(kMillisecond);
  EXPECT_EQ(NewChanges(), std::vector<std::string>{"+tracker-test-delayed: 2"});
  // A minute more brings nothing: no timer from the first raise survives.
  clock_.Advance(60 * kSecond);
  EXPECT_EQ(NewChanges(), std::vector<std::string>{});

  // Once visible, a new argument shows at once.
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "3"}});
  EXPECT_EQ(NewChanges(), std::vector<std::string>{"+tracker-test-delayed: 3"});

  // Cleared before it became visible: the pending change is never published.
  t_.SetHealthy(DelayedWarnable());
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "4"}});
  clock_.Advance(5 * kSecond);
  t_.SetHealthy(DelayedWarnable());
  clock_.Advance(60 * kSecond);
  EXPECT_EQ(NewChanges(),
            (std::vector<std::string>{"-tracker-test-delayed", "-tracker-test-delayed"}));
}

// login-state is expected shown immediately after the auth error is set.
TEST_F(TrackerTest, LoginStateIsHiddenWhileSwitchedOffAndReturnsWhenWantedAgain) {
  Running();
  t_.SetAuthRoutineInError(Error::New("invalid key"));
  EXPECT_EQ(Shown(),
            (Texts{{"login-state", "You are logged out. The last login error was: invalid key"}}));

  // With want_running false, login-state stays unhealthy but is hidden, and wantrunning-false is
  // shown in its place with the state name in its Args.
  t_.SetIPNState("Stopped", false);
  EXPECT_TRUE(t_.IsUnhealthy(LoginStateWarnable()));
  EXPECT_EQ(Shown(), (Texts{{"wantrunning-false", "Corvane is stopped."}}));
  State st = t_.CurrentState();
  EXPECT_EQ(st.Warnings->at("wantrunning-false").Args, (Args{{"State", "Stopped"}}));

  // Wanted again and starting: login-state returns next to warming-up.
  t_.SetIPNState("Starting", true);
  EXPECT_EQ(Shown(),
            (Texts{{"login-state", "You are logged out. The last login error was: invalid key"},
                   {"warming-up", "Corvane is starting. Please wait."}}));

  // A cancelled login reports no error text; clearing the error clears the warning.
  t_.SetAuthRoutineInError(Error::Of(kCanceled));
  // A cancelled error keeps the warning but drops the error text.
  EXPECT_EQ(Shown().at("login-state"), "You are logged out.");
  // A nil Error clears the warning.
  t_.SetAuthRoutineInError(Error());
  EXPECT_FALSE(t_.IsUnhealthy(LoginStateWarnable()));
}

// In the map poll with links up but no home relay, so only warm-up stops no-derp-home from being
// raised.
TEST_F(TrackerTest, WarmingUpSuppressesRelayWarningsForFiveSeconds) {
  t_.SetAnyInterfaceUp(true);
  t_.GotStreamedMapResponse();  // in the map poll, but no home relay yet
  t_.SetIPNState("Starting", true);
  EXPECT_EQ(Shown(), (Texts{{"warming-up", "Corvane is starting. Please wait."}}));
  EXPECT_FALSE(t_.IsUnhealthy(NoDERPHomeWarnable()));

  // At 4 s a forced re-evaluation still suppresses the relay warning.
  clock_.Advance(4 * kSecond);
  t_.NoteMapRequestHeard();  // re-evaluates
  EXPECT_FALSE(t_.IsUnhealthy(NoDERPHomeWarnable()));
  EXPECT_TRUE(t_.IsUnhealthy(WarmingUpWarnable()));

  // The check at 5 s clears warming-up by itself; no-derp-home is raised only at the next
  // re-evaluation.
  clock_.Advance(1 * kSecond);  // the 5-second check
  EXPECT_FALSE(t_.IsUnhealthy(WarmingUpWarnable()));
  t_.NoteMapRequestHeard();
  EXPECT_TRUE(t_.IsUnhealthy(NoDERPHomeWarnable()));
  // no-derp-home has a 10-second delay, so it is unhealthy but not yet shown.
  EXPECT_EQ(Shown(), Texts{});  // shown only after 10 s
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(Shown(), (Texts{{"no-derp-home",
                             "Corvane could not connect to any relay server. "
                             "Check your Internet connection."}}));
  // The full published order: warm-up raised and cleared, then the relay warning once visible.
  EXPECT_EQ(NewChanges(), (std::vector<std::string>{
                              "+warming-up: Corvane is starting. Please wait.", "-warming-up",
                              "+no-derp-home: Corvane could not connect to any relay server. "
                              "Check your Internet connection."}));
}

// Reaching Running ends warm-up at once; the 10-second advance shows no later event.
TEST_F(TrackerTest, WarmingUpEndsWhenTheNodeRuns) {
  t_.SetIPNState("Starting", true);
  t_.SetIPNState("Running", true);
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(NewChanges(), (std::vector<std::string>{
                              "+warming-up: Corvane is starting. Please wait.", "-warming-up"}));
}

TEST_F(TrackerTest, MapResponseTimeoutStopsTheLaterSteps) {
  Running();
  // 126 s without a map response raises the timeout with the silence formatted as "2m6s"; the
  // relay frame only triggers re-evaluation and keeps the relay quiet.
  clock_.Advance(126 * kSecond);
  t_.NoteDERPRegionReceivedFrame(1);  // the relay is fine; only the map stream stalled
  EXPECT_EQ(Shown(), (Texts{{"mapresponse-timeout",
                             "Corvane hasn't received a network map from the coordination server "
                             "in 2m6s."}}));
  EXPECT_EQ(t_.CurrentState().Warnings->at("mapresponse-timeout").Args,
            (Args{{"duration", "2m6s"}}));

  // Facts for the later steps wait while the map stream is stalled.
  t_.SetTLSConnectionError("control.example", Error::New("x509: expired"));
  // Like the TLS error above, these facts are stored but not turned into warnings while the
  // timeout holds.
  t_.SetDERPRegionHealth(2, "overloaded");
  t_.SetRouterHealth(Error::New("route add failed"));
  t_.SetControlHealth({{"m1", corvcfg::DisplayMessage{.Title = "Maintenance"}}});
  // Only the timeout is shown.
  EXPECT_EQ(Shown().size(), 1u);

  // A map response clears the timeout and releases the stored facts; the display message has a
  // title only, so its text is empty.
  t_.GotStreamedMapResponse();
  EXPECT_EQ(Shown(),
            (Texts{{"control-health.m1", ""},
                   {"derp-region-error", "The relay server #2 is reporting an issue: overloaded"},
                   {"router", "route add failed"},
                   {"tls-connection-failed",
                    "Corvane could not establish an encrypted connection with "
                    "'\"control.example\"': x509: expired"}}));
  // The raise comes first and the clear second, followed by the released warnings.
  std::vector<std::string> changes = NewChanges();
  EXPECT_EQ(changes.front(),
            "+mapresponse-timeout: Corvane hasn't received a network map from "
            "the coordination server in 2m6s.");
  EXPECT_EQ(changes.at(1), "-mapresponse-timeout");
  // The display messages, set while stalled, produce exactly one control change.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "control"), 1);
}

TEST_F(TrackerTest, RelayTimeoutNamesTheRegionAndTheSilence) {
  corvcfg::DERPMap dm;
  dm.Regions = corvcfg::DERPMap::RegionMap{
      {1, corvcfg::DERPRegion{.RegionID = 1, .RegionName = "Frankfurt"}}};
  // Set before Running, so region 1 has a name that the relay texts use.
  t_.SetDERPMap(corvcfg::DERPMapView(dm));
  Running();
  // 124 s of relay silence stays below the threshold; the map response re-evaluates and keeps the
  // map stream fresh.
  clock_.Advance(124 * kSecond);
  t_.GotStreamedMapResponse();
  EXPECT_EQ(Shown(), Texts{});
  // One more second makes 125 s, which raises derp-timed-out.
  clock_.Advance(1 * kSecond);
  t_.GotStreamedMapResponse();
  EXPECT_EQ(Shown(), (Texts{{"derp-timed-out",
                             "Corvane hasn't heard from the 'Frankfurt' relay server in 2m5s. The "
                             "server might be temporarily unavailable, or your Internet "
                             "connection might be down."}}));
  // A new frame clears the timeout and records the current time for the region.
  t_.NoteDERPRegionReceivedFrame(1);
  EXPECT_EQ(Shown(), Texts{});
  EXPECT_EQ(t_.GetDERPRegionReceivedTime(1), clock_.Now());
  // A region that never sent a frame reports the zero time.
  EXPECT_EQ(t_.GetDERPRegionReceivedTime(9), MonoTime());

  // A lost connection to the home region names it; after 10 s it is shown.
  t_.SetDERPRegionConnectedState(1, false);
  // The disconnected home region is shown by name once its 10-second delay passes.
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(Shown(), (Texts{{"no-derp-connection",
                             "Corvane could not connect to the 'Frankfurt' relay server. Your "
                             "Internet connection might be down, or the server might be "
                             "temporarily unavailable."}}));
  // The network being down explains it.
  t_.SetAnyInterfaceUp(false);
  // Network down becomes visible after 5 s and hides the relay warning it explains.
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(Shown(), (Texts{{"network-status", kNetworkDown}}));
}

TEST_F(TrackerTest, RelaySilenceBeforeTheFirstFrameCountsFromTheConnection) {
  t_.SetAnyInterfaceUp(true);
  t_.GotStreamedMapResponse();
  t_.SetIPNState("Running", true);
  t_.SetDezedIrerDERPHome(4, false);
  // Connected but no frame yet: silence is counted from the connection.
  t_.SetDERPRegionConnectedState(4, true);  // no frame yet
  EXPECT_FALSE(t_.IsUnhealthy(DERPTimeoutWarnable()));
  // 125 s after connecting the timeout is raised; with no map loaded, the text names the region by
  // its ID.
  clock_.Advance(125 * kSecond);
  t_.GotStreamedMapResponse();
  EXPECT_EQ(t_.CurrentState().Warnings->at("derp-timed-out").Text,
            "Corvane hasn't heard from the home relay server (region ID '4') in 2m5s. The server "
            "might be temporarily unavailable, or your Internet connection might be down.");
}

TEST_F(TrackerTest, ReceiveFunctionInsideACallIsNeverMissing) {
  Running();
  ReceiveFuncStats* v4 = t_.ReceiveFuncStats(kReceiveIPv4);
  ReceiveFuncStats* v6 = t_.ReceiveFuncStats(kReceiveIPv6);
  ReceiveFuncStats* derp = t_.ReceiveFuncStats(kReceiveDERP);
  EXPECT_EQ(v4->Name(), "ReceiveIPv4");
  EXPECT_EQ(v6->Name(), "ReceiveIPv6");
  EXPECT_EQ(derp->Name(), "ReceiveDERP");

  // v4 stays blocked in its read; v6 makes one call a minute; derp has returned for good.
  v6->Exit();
  // ReceiveDERP leaves its call and never re-enters; ReceiveIPv4 stays inside its call.
  derp->Exit();
  // Each step also brings a map response and a relay frame, both well inside their 125-second
  // limits, so only the receive-function check can raise anything.
  auto minute = [&] {
    clock_.Advance(60 * kSecond);
    t_.GotStreamedMapResponse();
    t_.NoteDERPRegionReceivedFrame(1);
  };
  // Running counted a call for each function, so this check passes even for ReceiveDERP.
  minute();  // the first check sees the calls made since the start
  EXPECT_EQ(Shown(), Texts{});
  // ReceiveIPv6 makes one call per minute and stays quiet; ReceiveDERP, idle and outside a call,
  // is reported at every check.
  for (int i = 0; i < 3; ++i) {
    v6->Enter();
    v6->Exit();
    minute();
    EXPECT_EQ(Shown(), (Texts{{"dezedirer-receive-func-error",
                               "The DezedIrer function ReceiveDERP is not running. You might "
                               "experience connectivity issues."}}))
        << "check " << i;
  }
  // One call each before the next check clears the warning.
  derp->Enter();
  derp->Exit();
  v6->Enter();
  v6->Exit();
  minute();
  EXPECT_EQ(Shown(), Texts{});
}

TEST_F(TrackerTest, AllReceiveFunctionsIdleNamesTheFirst) {
  Running();
  // Every function leaves its call; the first check still counts the calls from Running.
  for (int i = 0; i < kNumReceiveFuncs; ++i) t_.ReceiveFuncStats(i)->Exit();
  clock_.Advance(60 * kSecond);
  EXPECT_EQ(Shown(), Texts{});
  // The second check finds all idle and names index 0.
  clock_.Advance(60 * kSecond);
  EXPECT_EQ(t_.CurrentState().Warnings->at("dezedirer-receive-func-error").Args,
            (Args{{"dezedirer-function-name", "ReceiveIPv4"}}));
}

TEST_F(TrackerTest, DisplayMessagesInStateAndStrings) {
  Running();
  // no-udp4-bind has no visible delay, so it is reported next to the display messages.
  t_.SetUDP4Unbound(true);
  const std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> msgs = {
      {"a",
       {.Title = "Upgrade",
        .Text = "Server will restart",
        .Severity = "high",
        .PrimaryAction = corvcfg::DisplayMessageAction{"https://example.com/up", "Details"}}},
      {"b", {.Title = "Maintenance", .Severity = "urgent", .ImpactsConnectivity = true}},
      {"c", {.Text = "Just text", .Severity = "low"}},
  };
  t_.SetControlHealth(msgs);
  // The expected lines are in lexicographic order; a title without text ends with a period, and
  // title with text is joined by a colon and followed by the action's label and link.
  EXPECT_EQ(t_.Strings(),
            (std::vector<std::string>{
                "Corvane couldn't listen for incoming UDP connections.", "Just text",
                "Maintenance.", "Upgrade: Server will restart Details: https://example.com/up"}));

  State st = t_.CurrentState();
  ASSERT_TRUE(st.Warnings);
  const UnhealthyState& a = st.Warnings->at("control-health.a");
  EXPECT_EQ(a.WarnableCode, "control-health.a");
  EXPECT_EQ(a.Severity, "high");
  EXPECT_EQ(a.Title, "Upgrade");
  EXPECT_EQ(a.Text, "Server will restart");
  EXPECT_EQ(a.PrimaryAction, (UnhealthyStateAction{"https://example.com/up", "Details"}));
  // Display messages carry no BrokenSince.
  EXPECT_FALSE(a.BrokenSince);
  EXPECT_EQ(a.ETag, *ComputeETag(a));
  const UnhealthyState& b = st.Warnings->at("control-health.b");
  // Severity "urgent" is expected back as "medium".
  EXPECT_EQ(b.Severity, "medium");
  EXPECT_TRUE(b.ImpactsConnectivity);
  EXPECT_FALSE(b.PrimaryAction);
  EXPECT_EQ(st.Warnings->at("control-health.c").Severity, "low");
  EXPECT_TRUE(st.Warnings->contains("no-udp4-bind"));

  // Only a real difference is published.
  t_.SetControlHealth(msgs);
  // Resending identical messages publishes nothing; changing only an action label counts as a
  // change, giving two control events in all.
  auto changed = msgs;
  changed["a"].PrimaryAction->Label = "More";
  t_.SetControlHealth(changed);
  EXPECT_EQ(NewChanges(),
            (std::vector<std::string>{
                "+no-udp4-bind: Corvane couldn't listen for incoming UDP connections.", "control",
                "control"}));
}

TEST_F(TrackerTest, ReplacedSubsystemErrorWaitsForTheNextReevaluation) {
  Running();
  t_.SetRouterHealth(Error::New("first"));
  EXPECT_EQ(Shown(), (Texts{{"router", "first"}}));
  // The stored error changes at once, but the warning keeps the old text until the next
  // re-evaluation.
  t_.SetRouterHealth(Error::New("second"));
  EXPECT_EQ(t_.RouterHealth().Text(), "second");
  EXPECT_EQ(Shown(), (Texts{{"router", "first"}}));
  t_.NoteMapRequestHeard();
  EXPECT_EQ(Shown(), (Texts{{"router", "second"}}));
  // Clearing the error removes the warning at once.
  t_.SetRouterHealth(Error());
  EXPECT_EQ(Shown(), Texts{});

  t_.SetDNSHealth(Error::New("no resolver"));
  t_.SetTKAHealth(Error::New("bad signature"));
  // DNS and TKA errors appear under their own codes with the error as text.
  EXPECT_EQ(Shown(), (Texts{{"corvnet-lock", "bad signature"}, {"dns", "no resolver"}}));
}

TEST_F(TrackerTest, UpdateWarnings) {
  Running();
  corvcfg::ClientVersion cv{.LatestVersion = "1.2.0"};
  // A newer version alone shows nothing while update checks are off.
  t_.SetLatestVersion(cv);
  EXPECT_EQ(Shown(), Texts{});  // not checking for updates

  // Checking on with apply unset shows the update warning; its current version comes from the
  // engine's version text.
  t_.SetAutoUpdatePrefs(true, opt::Bool());
  EXPECT_EQ(Shown(), (Texts{{"update-available",
                             "An update from version 1.0.0 to 1.2.0 is available. Run `corvane "
                             "update` or `corvane set --auto-update` to update now."}}));
  // Updates set to apply themselves hide the warning.
  t_.SetAutoUpdatePrefs(true, opt::Bool::True());  // updates apply themselves
  EXPECT_EQ(Shown(), Texts{});

  // An urgent security update is shown even with auto-apply on, until running the latest clears
  // it.
  cv.UrgentSecurityUpdate = true;
  t_.SetLatestVersion(cv);
  EXPECT_TRUE(Shown().contains("security-update-available"));
  cv.RunningLatest = true;
  t_.SetLatestVersion(cv);
  EXPECT_EQ(Shown(), Texts{});

  // The version text only takes effect at the next re-evaluation.
  t_.SetVersionForTest("1.3.2");
  t_.NoteMapRequestHeard();
  EXPECT_TRUE(Shown().contains("is-using-unstable-version"));
  EXPECT_EQ(t_.CurrentState().Warnings->at("is-using-unstable-version").Args,
            (Args{{"current-version", "1.3.2"}}));
  t_.SetVersionForTest("1.4.0");
  t_.NoteMapRequestHeard();
  EXPECT_TRUE(Shown().contains("is-using-unstable-version"));  // never cleared
}

TEST_F(TrackerTest, OutOfTheMapPollIsReportedAfterTheGraceAndShownAfterEightMinutes) {
  Running();
  // Leaving the poll is not reported at once.
  t_.SetOutOfPollNetMap();
  EXPECT_FALSE(t_.GetInPollNetMap());
  EXPECT_FALSE(t_.IsUnhealthy(NotInMapPollWarnable()));  // ended just now
  // Eleven seconds later a re-evaluation raises it.
  clock_.Advance(11 * kSecond);
  t_.NoteMapRequestHeard();
  EXPECT_TRUE(t_.IsUnhealthy(NotInMapPollWarnable()));
  // Relay frames keep the relay quiet while 479 s pass; one more second reaches 480 s after the
  // raise at the 11-second check.
  clock_.Advance(480 * kSecond - kSecond);
  t_.NoteDERPRegionReceivedFrame(1);  // the relay keeps talking
  EXPECT_EQ(Shown(), Texts{});
  clock_.Advance(kSecond);
  EXPECT_EQ(Shown(), (Texts{{"not-in-map-poll",
                             "Unable to connect to the Corvane coordination server to synchronize "
                             "the state of your corvnet. Peer reachability might degrade over "
                             "time."}}));
  // Back in the poll clears the warning.
  t_.GotStreamedMapResponse();
  EXPECT_TRUE(t_.GetInPollNetMap());
  EXPECT_FALSE(t_.IsUnhealthy(NotInMapPollWarnable()));
}

TEST_F(TrackerTest, FactsAreOnlyStoredUntilTheBackendReportsAState) {
  t_.SetAnyInterfaceUp(false);
  t_.SetRouterHealth(Error::New("broken"));
  // Ten seconds pass with links down and a router error, yet nothing is shown before any backend
  // state is reported.
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(Shown(), Texts{});
  t_.SetUDP4Unbound(true);  // direct warnings work from the start
  EXPECT_TRUE(t_.IsUnhealthy(NoUDP4BindWarnable()));
}

TEST_F(TrackerTest, FakeHealthErrorKnob) {
  envknob::SetForTest("CV_DEBUG_FAKE_HEALTH_ERROR", "pretend <trouble>");
  // Home region 0, homeless, links never reported down, map poll reached, then Running.
  t_.SetDezedIrerDERPHome(0, true);  // runs without a home relay: nothing else to warn about
  t_.GotStreamedMapResponse();
  t_.SetIPNState("Running", true);
  // The knob is forgotten before reading the state, yet the warning raised during the
  // re-evaluations above stays.
  envknob::ForgetForTest("CV_DEBUG_FAKE_HEALTH_ERROR");
  EXPECT_EQ(Shown().at("test-warnable"), "pretend <trouble>");
}

TEST_F(TrackerTest, DebugFlagsOfUnhealthyWarnablesAreAppendedSorted) {
  // b has a 60-second delay and is never visible here, yet its flag is still appended.
  static const Warnable* b = Register({.Code = "tracker-test-flag-b",
                                       .Text = StaticMessage("b"),
                                       .MapDebugFlag = "zz-flag",
                                       .TimeToVisible = 60 * kSecond});
  static const Warnable* a = Register(
      {.Code = "tracker-test-flag-a", .Text = StaticMessage("a"), .MapDebugFlag = "aa-flag"});
  t_.SetUnhealthy(b);
  t_.SetUnhealthy(a);
  // no-udp4-bind is unhealthy too, but contributes no flag to the expected list.
  t_.SetUDP4Unbound(true);
  // Flags come after the existing entries and are sorted, although b was raised before a.
  EXPECT_EQ(t_.AppendWarnableDebugFlags({"x"}),
            (std::vector<std::string>{"x", "aa-flag", "zz-flag"}));
}

TEST_F(TrackerTest, NoiseDialRecency) {
  // No previous call: not recent. 119 s later it is; 120 s after that it is not.
  EXPECT_FALSE(t_.LastNoiseDialWasRecent());
  clock_.Advance(119 * kSecond);
  EXPECT_TRUE(t_.LastNoiseDialWasRecent());
  clock_.Advance(120 * kSecond);
  EXPECT_FALSE(t_.LastNoiseDialWasRecent());
}

TEST_F(TrackerTest, ClosingStopsEveryTimer) {
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "1"}});
  // A visibility timer plus the tracker's self-check timer.
  EXPECT_GE(clock_.PendingTimers(), 2u);  // self-check and visibility
  t_.Close();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // After Close, further operations schedule no timers, and ten virtual minutes fire nothing.
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "2"}});
  t_.SetIPNState("Starting", true);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10 * kMinute);
}

TEST_F(TrackerTest, ClosingTheBusStopsTheTimersToo) {
  t_.SetUnhealthy(DelayedWarnable(), {{"n", "1"}});
  // Closing the bus alone also cancels the tracker's timers.
  bus_.Close();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10 * kMinute);
}

TEST(Tracker, AbsentTrackerDoesNothing) {
  // Default-constructed, hence absent; every call below must neither crash nor report anything.
  Tracker t;
  EXPECT_FALSE(t);
  t.SetUnhealthy(NetworkStatusWarnable());
  t.SetIPNState("Running", true);
  t.SetRouterHealth(Error::New("x"));
  EXPECT_FALSE(t.IsUnhealthy(NetworkStatusWarnable()));
  EXPECT_FALSE(t.Strings().size());
  EXPECT_FALSE(t.CurrentState().Warnings);
  EXPECT_EQ(t.ReceiveFuncStats(kReceiveIPv4), nullptr);
  EXPECT_TRUE(t.RouterHealth().IsNil());
  EXPECT_EQ(t.AppendWarnableDebugFlags({"x"}), std::vector<std::string>{"x"});
  t.Close();
}

TEST(Tracker, ReceiveFuncNames) {
  EXPECT_EQ(ReceiveFuncName(0), "ReceiveIPv4");
  EXPECT_EQ(ReceiveFuncName(2), "ReceiveDERP");
  // Any other index falls back to the numbered form.
  EXPECT_EQ(ReceiveFuncName(5), "ReceiveFunc(5)");
}

TEST(TrackerDeathTest, ProgrammingErrors) {
  // In "threadsafe" style gtest re-executes the test binary for each death test instead of forking
  // a process that may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests left threads behind
  // The second argument is a regular expression matched against the dying process's error output.
  EXPECT_DEATH(NewTracker(nullptr), "no eventbus set");
  EXPECT_DEATH(
      {
        VirtualClock clock;
        eventbus::Bus bus({}, clock);
        NewTracker(&bus, &clock).ReceiveFuncStats(3);
      },
      "receive function");
}

// Many threads report facts while the clock moves: the changes of one warnable arrive in the
// order they happened, so the last one published matches the final state.
TEST_F(TrackerTest, ConcurrentReportsKeepChangeOrder) {
  // Five threads run at once: two toggle UDP binding in opposite phase, one reports facts and
  // reads reports, one enters and leaves a receive function, one moves the clock so timers fire
  // meanwhile.
  Running();
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([this, k] {
      // k shifts the phase, so the two threads keep setting opposite values.
      for (int i = 0; i < 400; ++i) t_.SetUDP4Unbound((i + k) % 2 == 0);
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 300; ++i) {
      t_.SetAnyInterfaceUp(i % 3 != 0);
      t_.GotStreamedMapResponse();
      t_.NoteDERPRegionReceivedFrame(1);
      (void)t_.CurrentState();
      (void)t_.Strings();
    }
  });
  threads.emplace_back([this] {
    ReceiveFuncStats* f = t_.ReceiveFuncStats(kReceiveIPv6);
    for (int i = 0; i < 2000; ++i) {
      f->Enter();
      f->Exit();
    }
  });
  threads.emplace_back([this] {
    // 200 virtual seconds pass while the other threads report, so timers fire among the calls.
    for (int i = 0; i < 200; ++i) clock_.Advance(kSecond);
  });
  for (auto& th : threads) th.join();

  // Taken after every thread has joined, so no further UDP changes can follow the barrier.
  std::vector<Change> all = AllChanges();
  std::optional<bool> last_udp;
  for (const Change& c : all) {
    // Keeps only the last change for no-udp4-bind: raised if it carries a state.
    if (c.Warnable == NoUDP4BindWarnable()) last_udp = c.UnhealthyState.has_value();
  }
  // Running left the warning healthy and the threads set it unhealthy, so at least one change must
  // exist.
  ASSERT_TRUE(last_udp);
  // In-order publication means the last published change agrees with the tracker's final answer.
  EXPECT_EQ(*last_udp, t_.IsUnhealthy(NoUDP4BindWarnable()));
}

}  // namespace
}  // namespace nyx::health
