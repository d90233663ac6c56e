/*
 * Tracks which warnables are unhealthy, derives the built-in warnings from the state that other
 * subsystems report, and publishes each change on the event bus. Public setters take the lock
 * through Impl::Locker, update fields and usually call MaybeUpdateLocked, which reruns
 * UpdateBuiltinWarnablesLocked once an IPN state is known. Changes are queued in outbox under the
 * lock and published after it is released, in the order they were queued. A warning is announced
 * only after its warnable's TimeToVisible has passed, using per-warnable timers tagged with a
 * generation number. A repeating self-check timer and a warming-up timer re-evaluate without
 * callers, and closing the bus client or calling Close stops every timer.
 */
#include "health/tracker.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/envknob.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "corvcfg/derp_map.h"
#include "health/version.h"
#include "util/eventbus/publisher.h"

namespace nyx::health {

namespace {

// The self-check reruns at this interval, so a receive function must make at least one call within
// about this long to avoid being marked missing.
constexpr Duration kSelfCheckInterval = 60 * kSecond;
// Once the IPN state first wants running, the warming-up warning lasts this long and the relay
// warnings are held back meanwhile.
constexpr Duration kWarmingUpPeriod = 5 * kSecond;
// A connected home relay region that has sent no frame for this long is reported as timed out.
constexpr Duration kDERPFrameTimeout = 125 * kSecond;
// Rounded time since the last streamed map response must exceed this for the map-response timeout
// warning.
constexpr Duration kMapResponseTimeout = 125 * kSecond;
// A map poll that ended less than this long ago does not yet raise the not-in-map-poll warning.
constexpr Duration kMapPollEndedGrace = 10 * kSecond;
// LastNoiseDialWasRecent answers true when two calls are closer than this.
constexpr Duration kRecentNoiseDial = 120 * kSecond;

// Display messages are reported under this prefix followed by their ID.
constexpr std::string_view kControlHealthPrefix = "control-health.";
// When this knob is non-empty and no warnable was ever unhealthy, its value is raised as the test
// warning.
constexpr std::string_view kFakeHealthErrorKnob = "CV_DEBUG_FAKE_HEALTH_ERROR";

// The warning of one unhealthy warnable.
struct WarningState {
  Time broken_since;     // wall time, as reported
  MonoTime broken_mono;  // the same instant on the monotonic scale, for visibility
  Args args;

  // broken_mono is left out, so two states with the same start and arguments compare equal and
  // SetUnhealthyLocked can drop a report that changes nothing.
  bool operator==(const WarningState& o) const {
    return broken_since == o.broken_since && args == o.args;
  }
};

// Compares the fields that are reported; two messages without PrimaryAction match, and two with
// one match only when URL and Label agree.
bool SameDisplayMessage(const corvcfg::DisplayMessage& a, const corvcfg::DisplayMessage& b) {
  if (a.Title != b.Title || a.Text != b.Text || a.Severity != b.Severity ||
      a.ImpactsConnectivity != b.ImpactsConnectivity) {
    return false;
  }
  if (a.PrimaryAction.has_value() != b.PrimaryAction.has_value()) return false;
  return !a.PrimaryAction || (a.PrimaryAction->URL == b.PrimaryAction->URL &&
                              a.PrimaryAction->Label == b.PrimaryAction->Label);
}

bool SameDisplayMessages(const std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage>& a,
                         const std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage>& b) {
  // Equal sizes plus every key of a found in b with a matching message means b has no extra keys
  // either.
  if (a.size() != b.size()) return false;
  for (const auto& [id, msg] : a) {
    auto it = b.find(id);
    if (it == b.end() || !SameDisplayMessage(msg, it->second)) return false;
  }
  return true;
}

// The second dot-separated number of a version text is odd.
bool IsUnstableVersion(std::string_view v) {
  // For "1.71.3" the text between the first two dots is "71", which is odd, so the build counts as
  // unstable; "1.70.0" does not, and "1", "1.x" and "1.7-rc" fail to parse in full and count as
  // stable.
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = v.substr(dot + 1);
  rest = rest.substr(0, rest.find('.'));
  int64_t minor = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (ec != std::errc() || p != rest.data() + rest.size()) return false;
  return minor % 2 != 0;
}

}  // namespace

// Gives the name used in the missing-receive-function warning; an unknown index is named by its
// number, e.g. 5 gives "ReceiveFunc(5)".
std::string ReceiveFuncName(int which) {
  switch (which) {
    case kReceiveIPv4:
      return "ReceiveIPv4";
    case kReceiveIPv6:
      return "ReceiveIPv6";
    case kReceiveDERP:
      return "ReceiveDERP";
    default:
      return Sprintf("ReceiveFunc(%d)", which);
  }
}

// Reaches the counters of ReceiveFuncStats for the self-check; relaxed loads suffice because only
// counts between checks are compared.
class TrackerAccess {
 public:
  static void SetName(ReceiveFuncStats& f, std::string name) { f.name_ = std::move(name); }
  static uint64_t NumCalls(const ReceiveFuncStats& f) {
    return f.num_calls_.load(std::memory_order_relaxed);
  }
  static bool InCall(const ReceiveFuncStats& f) {
    return f.in_call_.load(std::memory_order_relaxed);
  }
};

// Held by shared pointer so timer and close callbacks can keep weak pointers and do nothing once
// the tracker is gone.
struct Tracker::Impl : std::enable_shared_from_this<Tracker::Impl> {
  explicit Impl(Clock& c) : clock(c) {
    for (int i = 0; i < kNumReceiveFuncs; ++i) TrackerAccess::SetName(recv[i], ReceiveFuncName(i));
  }

  ~Impl() {
    // Timers are stopped without waiting; any handler that still fires finds its weak pointer
    // expired and returns.
    done_reg.reset();  // the close watcher must not run from here on
    StopTimers(/*sync=*/false);
    client.Close();
  }

  // Set up before the tracker is shared, constant afterwards.
  Clock& clock;
  eventbus::Client client;
  eventbus::Publisher<Change> pub;
  std::unique_ptr<Context::Registration> done_reg;
  // Receive functions update these directly through the pointer from ReceiveFuncStats, so they sit
  // outside mu.
  health::ReceiveFuncStats recv[kNumReceiveFuncs];  // counted without the lock

  // A warning waiting to become visible; gen tells which arming of the timer is current, so a late
  // firing of a replaced timer is ignored.
  struct Pending {
    std::shared_ptr<Timer> timer;
    uint64_t gen = 0;
  };
  // The self-check's view of one receive function.
  struct RecvCheck {
    // Call count seen by the previous self-check; missing is true when the count has not moved
    // since.
    uint64_t prev_num_calls = 0;
    bool missing = false;
  };

  mutable Mutex mu;
  // Once true, no new timers are armed and OnVisible queues nothing.
  bool closed NYX_GUARDED_BY(mu) = false;
  // Each warnable that was ever unhealthy, once.
  std::vector<const Warnable*> warnables NYX_GUARDED_BY(mu);
  // Presence of a key is what makes a warnable unhealthy.
  std::map<const Warnable*, WarningState> warnable_val NYX_GUARDED_BY(mu);
  std::map<const Warnable*, Pending> pending_visible NYX_GUARDED_BY(mu);
  // Raised for every timer armed, so each pending visibility carries a distinct generation.
  uint64_t next_gen NYX_GUARDED_BY(mu) = 0;
  // One entry per subsystem ever reported, holding a null Error when healthy; the transparent
  // comparator allows lookup by string_view.
  std::map<std::string, Error, std::less<>> sys_err NYX_GUARDED_BY(mu);
  std::shared_ptr<Timer> self_check_timer NYX_GUARDED_BY(mu);
  std::shared_ptr<Timer> warming_up_timer NYX_GUARDED_BY(mu);
  RecvCheck recv_check[kNumReceiveFuncs] NYX_GUARDED_BY(mu);
  std::optional<corvcfg::ClientVersion> latest_version NYX_GUARDED_BY(mu);
  bool check_for_updates NYX_GUARDED_BY(mu) = false;
  opt::Bool apply_updates NYX_GUARDED_BY(mu);
  bool in_map_poll NYX_GUARDED_BY(mu) = false;
  MonoTime in_map_poll_since NYX_GUARDED_BY(mu);
  MonoTime last_map_poll_ended_at NYX_GUARDED_BY(mu);
  MonoTime last_streamed_map_response NYX_GUARDED_BY(mu);
  MonoTime last_noise_dial NYX_GUARDED_BY(mu);
  MonoTime last_map_request_heard NYX_GUARDED_BY(mu);
  // Zero means no home region.
  int derp_home_region NYX_GUARDED_BY(mu) = 0;
  bool derp_homeless NYX_GUARDED_BY(mu) = false;
  // Indexed with operator[], so an unseen region reads as not connected.
  std::map<int, bool> derp_region_connected NYX_GUARDED_BY(mu);
  std::map<int, std::string> derp_region_health_problem NYX_GUARDED_BY(mu);
  std::map<int, MonoTime> derp_region_last_frame NYX_GUARDED_BY(mu);
  // When each region was last marked connected.
  std::map<int, MonoTime> derp_region_connected_at NYX_GUARDED_BY(mu);
  corvcfg::DERPMapView derp_map NYX_GUARDED_BY(mu);
  std::string ipn_state NYX_GUARDED_BY(mu);
  bool ipn_want_running NYX_GUARDED_BY(mu) = false;
  MonoTime ipn_want_running_last_true NYX_GUARDED_BY(mu);
  opt::Bool any_interface_up NYX_GUARDED_BY(mu);
  // The display messages last announced with a ControlHealthChanged change; CurrentState reports
  // these, not control_messages.
  std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> last_notified_control_messages
      NYX_GUARDED_BY(mu);
  std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage> control_messages
      NYX_GUARDED_BY(mu);
  Error last_login_err NYX_GUARDED_BY(mu);
  Error local_log_config_err NYX_GUARDED_BY(mu);
  Error apply_disk_config_err NYX_GUARDED_BY(mu);
  std::map<std::string, Error> tls_connection_errors NYX_GUARDED_BY(mu);
  // Read by the update and unstable-build checks; tests replace it with SetVersionForTest.
  std::string version NYX_GUARDED_BY(mu) = std::string(kShortVersion);

  // Changes waiting to be published, in the order they happened. One thread at a time drains
  // the queue (publishing is true meanwhile), outside mu, so order is kept and no lock is held
  // while the bus may make the publisher wait.
  std::deque<Change> outbox NYX_GUARDED_BY(mu);
  bool publishing NYX_GUARDED_BY(mu) = false;

  // Holds mu for its scope; on leaving it, publishes what was queued meanwhile (outside mu).
  class NYX_SCOPED_CAPABILITY Locker {
   public:
    // Holds the lock through the native mutex so the destructor can release it before flushing.
    explicit Locker(Impl& t) NYX_ACQUIRE(t.mu) : t_(t), lock_(t.mu.native()) {}
    ~Locker() NYX_RELEASE() {
      // The lock must be dropped first because Flush takes mu itself.
      lock_.unlock();
      t_.Flush();
    }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

   private:
    Impl& t_;
    std::unique_lock<std::mutex> lock_;
  };

  void Flush() NYX_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (publishing) return;  // the thread already draining will take ours too
    publishing = true;
    // Each change is published with mu released, so a slow bus or a subscriber that calls back
    // into the tracker cannot block under the lock; a change queued meanwhile by another thread is
    // taken by this same loop.
    while (!outbox.empty()) {
      Change c = std::move(outbox.front());
      outbox.pop_front();
      lock.Unlock();
      pub.Publish(std::move(c));
      lock.Lock();
    }
    publishing = false;
  }

  // Stops every timer. Must not hold mu when sync (a handler may be waiting for it).
  void StopTimers(bool sync) NYX_EXCLUDES(mu) {
    // Timers are collected under the lock and stopped after releasing it.
    std::vector<std::shared_ptr<Timer>> timers;
    {
      MutexLock lock(mu);
      for (auto& [w, p] : pending_visible) timers.push_back(p.timer);
      // With the entries gone, a pending timer that still fires finds nothing in OnVisible and
      // returns.
      pending_visible.clear();
      if (self_check_timer) timers.push_back(std::move(self_check_timer));
      if (warming_up_timer) timers.push_back(std::move(warming_up_timer));
      self_check_timer.reset();
      warming_up_timer.reset();
    }
    for (auto& t : timers) {
      if (!t) continue;
      if (sync) {
        // StopSync waits for a running handler, and handlers take mu through Locker, so waiting
        // while holding mu would deadlock.
        t->StopSync();
      } else {
        t->Stop();
      }
    }
  }

  // Called once the bus client has closed.
  void OnClientClosed() NYX_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      // Set before stopping so no handler or setter arms a new timer afterwards.
      closed = true;
    }
    StopTimers(/*sync=*/false);
  }

  std::weak_ptr<Impl> Weak() { return weak_from_this(); }

  // ---- warnings ----

  bool IsVisibleLocked(const Warnable* w, const WarningState& ws, MonoTime now) const
      NYX_REQUIRES(mu) {
    // Visible at once when TimeToVisible is zero or negative; otherwise, e.g. with 10s
    // TimeToVisible and a warning broken 4s ago, it is not yet visible.
    return w->TimeToVisible <= Duration() || now - ws.broken_mono >= w->TimeToVisible;
  }

  // A warnable absent from warnable_val is healthy; an unhealthy one counts as healthy when one of
  // its direct dependencies is unhealthy and not itself masked by this same rule, e.g. A depends
  // on B, both unhealthy and B depending on nothing, so A is hidden.
  bool IsEffectivelyHealthyLocked(const Warnable* w, std::set<const Warnable*>& visiting) const
      NYX_REQUIRES(mu) {
    if (!warnable_val.contains(w)) return true;
    if (!visiting.insert(w).second) return false;  // a dependency cycle: no further masking
    bool masked = false;
    for (const Warnable* dep : w->DependsOn) {
      if (dep != nullptr && !IsEffectivelyHealthyLocked(dep, visiting)) {
        masked = true;
        break;
      }
    }
    // Removed on the way back so that a warnable reached twice along different paths is not taken
    // for a cycle.
    visiting.erase(w);
    return masked;
  }
  bool IsEffectivelyHealthyLocked(const Warnable* w) const NYX_REQUIRES(mu) {
    std::set<const Warnable*> visiting;
    return IsEffectivelyHealthyLocked(w, visiting);
  }

  // Builds the reported record; the warming-up code is added to every other warnable's DependsOn,
  // while masking above uses only the warnable's own DependsOn.
  static UnhealthyState ReportedState(const Warnable* w, const WarningState& ws) {
    UnhealthyState s;
    s.WarnableCode = w->Code;
    s.Severity = w->Severity;
    s.Title = w->Title;
    // The text is formatted from the current arguments, so it follows each change of them.
    s.Text = w->Text(ws.args);
    s.BrokenSince = ws.broken_since;
    s.Args = ws.args;
    for (const Warnable* dep : w->DependsOn) {
      if (dep != nullptr) s.DependsOn.push_back(dep->Code);
    }
    if (w != WarmingUpWarnable()) s.DependsOn.push_back(WarmingUpWarnable()->Code);
    s.ImpactsConnectivity = w->ImpactsConnectivity;
    return s;
  }

  void StopPendingLocked(const Warnable* w) NYX_REQUIRES(mu) {
    auto it = pending_visible.find(w);
    if (it == pending_visible.end()) return;
    // Stop does not wait, which is required here because a firing handler needs mu.
    if (it->second.timer) it->second.timer->Stop();
    pending_visible.erase(it);
  }

  // Records or updates an unhealthy warnable and queues its change either now, when it is already
  // visible, or from a timer once TimeToVisible has passed.
  void SetUnhealthyLocked(const Warnable* w, Args args) NYX_REQUIRES(mu) {
    if (w == nullptr) return;
    const MonoTime now = clock.Now();
    auto it = warnable_val.find(w);
    const bool was_unhealthy = it != warnable_val.end();
    WarningState ws;
    if (was_unhealthy) {
      // Keeping the original start on re-report means new arguments do not restart the visibility
      // delay.
      ws.broken_since = it->second.broken_since;
      ws.broken_mono = it->second.broken_mono;
    } else {
      ws.broken_since = clock.WallNow();
      ws.broken_mono = now;
      // warnables only grows, and its order of first failure sets the order of CurrentState and
      // Strings.
      if (std::find(warnables.begin(), warnables.end(), w) == warnables.end()) {
        warnables.push_back(w);
      }
    }
    ws.args = std::move(args);
    // A re-report with the same arguments changes nothing and publishes nothing.
    if (was_unhealthy && it->second == ws) return;
    warnable_val[w] = ws;

    Change change;
    change.WarnableChanged = true;
    change.Warnable = w;
    change.UnhealthyState = ReportedState(w, ws);

    if (IsVisibleLocked(w, ws, now)) {
      // A change for an earlier version of this warning must not follow this one.
      StopPendingLocked(w);
      outbox.push_back(std::move(change));
      return;
    }
    if (closed) return;  // no timers after close
    StopPendingLocked(w);
    // For TimeToVisible 10s and a warning first broken 3s ago, the timer waits 7s.
    const uint64_t gen = ++next_gen;
    const Duration wait = w->TimeToVisible - (now - ws.broken_mono);
    // The change is captured now, so what is published after the wait is this version; a later
    // report re-arms the timer with a new generation.
    auto timer = clock.AfterFunc(wait, [weak = Weak(), w, gen, change = std::move(change)] {
      if (auto self = weak.lock()) self->OnVisible(w, gen, change);
    });
    pending_visible[w] = Pending{std::move(timer), gen};
  }

  void OnVisible(const Warnable* w, uint64_t gen, const Change& change) NYX_EXCLUDES(mu) {
    // Locker publishes the queued change when this scope ends.
    Locker lock(*this);
    auto it = pending_visible.find(w);
    if (it == pending_visible.end() || it->second.gen != gen) return;  // replaced or stopped
    pending_visible.erase(it);
    // A warning that became healthy during the wait is not announced.
    if (closed || !warnable_val.contains(w)) return;
    outbox.push_back(change);
  }

  // Queues a change with no UnhealthyState for any warnable that was unhealthy, even one whose
  // warning never became visible.
  void SetHealthyLocked(const Warnable* w) NYX_REQUIRES(mu) {
    if (w == nullptr) return;
    auto it = warnable_val.find(w);
    if (it == warnable_val.end()) return;
    warnable_val.erase(it);
    StopPendingLocked(w);
    Change change;
    change.WarnableChanged = true;
    change.Warnable = w;
    outbox.push_back(std::move(change));
  }

  // ---- subsystem errors ----

  void SetErrLocked(std::string_view subsystem, const Error& err) NYX_REQUIRES(mu) {
    SubsystemWarnable(subsystem);  // an unknown subsystem ends the process
    auto it = sys_err.find(subsystem);
    if (it == sys_err.end()) {
      // The first report of a subsystem always re-evaluates, even when it carries no error.
      sys_err.emplace(std::string(subsystem), err);
      MaybeUpdateLocked();
      return;
    }
    const bool had = static_cast<bool>(it->second);
    const bool has = static_cast<bool>(err);
    if (had != has) {
      it->second = err;
      MaybeUpdateLocked();
    } else if (has) {
      // A different error while already failing is stored without re-evaluation and shows in the
      // text at the next run.
      it->second = err;  // seen at the next re-evaluation
    }
  }

  // ---- re-evaluation ----

  void MaybeUpdateLocked() NYX_REQUIRES(mu) {
    // Nothing is derived until SetIPNState has given a non-empty state.
    if (!ipn_state.empty()) UpdateBuiltinWarnablesLocked();
  }

  void CheckWarmingUpLocked() NYX_REQUIRES(mu) {
    // Clears warming up once, e.g., 5s have passed since the node first wanted running; a zero
    // time means it is not wanting to run.
    if (!ipn_want_running_last_true.IsZero() &&
        clock.Now() - ipn_want_running_last_true >= kWarmingUpPeriod) {
      SetHealthyLocked(WarmingUpWarnable());
    }
  }

  std::string RegionName(int region) const NYX_REQUIRES(mu) {
    // Empty when no relay map is set or the region is not in it.
    if (!derp_map.Valid()) return {};
    const corvcfg::DERPRegion* r = derp_map->Region(region);
    return r == nullptr ? std::string() : r->RegionName;
  }

  void UpdateBuiltinWarnablesLocked() NYX_REQUIRES(mu) {
    // Steps 8 to 11 return early, so when the node is off, has a login error, is out of map poll
    // or is starved of map responses, the later steps do not run and their warnings keep their
    // last state.
    const MonoTime now = clock.Now();

    // 1. Warming up.
    CheckWarmingUpLocked();

    // 2. Updates.
    if (check_for_updates && latest_version && !latest_version->RunningLatest &&
        !latest_version->LatestVersion.empty()) {
      Args args{{std::string(kArgCurrentVersion), version},
                {std::string(kArgAvailableVersion), latest_version->LatestVersion}};
      // An urgent release is always raised, even with automatic updates on; a normal one is raised
      // only unless apply_updates is explicitly true, in which case both update warnings clear.
      if (latest_version->UrgentSecurityUpdate) {
        SetUnhealthyLocked(SecurityUpdateAvailableWarnable(), std::move(args));
      } else if (!apply_updates.EqualBool(true)) {
        SetUnhealthyLocked(UpdateAvailableWarnable(), std::move(args));
      } else {
        SetHealthyLocked(SecurityUpdateAvailableWarnable());
        SetHealthyLocked(UpdateAvailableWarnable());
      }
    } else {
      SetHealthyLocked(SecurityUpdateAvailableWarnable());
      SetHealthyLocked(UpdateAvailableWarnable());
    }

    // 3. Unstable build (never cleared).
    if (IsUnstableVersion(version)) {
      // Nothing in the shown steps clears this warning once raised.
      SetUnhealthyLocked(UnstableWarnable(), {{std::string(kArgCurrentVersion), version}});
    }

    // 4. Network.
    if (any_interface_up.EqualBool(false)) {
      SetUnhealthyLocked(NetworkStatusWarnable(), {});
    } else {
      SetHealthyLocked(NetworkStatusWarnable());
    }

    // 5. Local log.
    if (local_log_config_err) {
      SetUnhealthyLocked(LocalLogWarnable(),
                         {{std::string(kArgError), local_log_config_err.Text()}});
    } else {
      SetHealthyLocked(LocalLogWarnable());
    }

    // 6. Relay home.
    const bool recently_on =
        !ipn_want_running_last_true.IsZero() && now - ipn_want_running_last_true < kWarmingUpPeriod;
    // While warming up or outside a map poll all three relay warnings are cleared.
    if (recently_on || !in_map_poll) {
      SetHealthyLocked(NoDERPHomeWarnable());
      SetHealthyLocked(NoDERPConnectionWarnable());
      SetHealthyLocked(DERPTimeoutWarnable());
    } else if (!ipn_want_running || derp_homeless || derp_home_region != 0) {
      SetHealthyLocked(NoDERPHomeWarnable());
    } else {
      SetUnhealthyLocked(NoDERPHomeWarnable(), {});
    }

    // 7. Relay connection.
    if (derp_home_region != 0) {
      const std::string id = std::to_string(derp_home_region);
      auto conn = derp_region_connected.find(derp_home_region);
      if (conn != derp_region_connected.end() && conn->second) {
        SetHealthyLocked(NoDERPConnectionWarnable());
        // Silence counts from the last frame; before the first frame, from the connection.
        MonoTime last = derp_region_connected_at[derp_home_region];
        if (auto f = derp_region_last_frame.find(derp_home_region);
            f != derp_region_last_frame.end()) {
          last = f->second;
        }
        const Duration since = now - last;
        if (since >= kDERPFrameTimeout) {
          SetUnhealthyLocked(DERPTimeoutWarnable(),
                             {{std::string(kArgDERPRegionID), id},
                              {std::string(kArgDERPRegionName), RegionName(derp_home_region)},
                              {std::string(kArgDuration), since.Round(kSecond).String()}});
        } else {
          SetHealthyLocked(DERPTimeoutWarnable());
        }
      } else {
        SetUnhealthyLocked(NoDERPConnectionWarnable(),
                           {{std::string(kArgDERPRegionID), id},
                            {std::string(kArgDERPRegionName), RegionName(derp_home_region)}});
      }
    } else {
      SetHealthyLocked(NoDERPConnectionWarnable());
    }

    // 8. Switched off.
    if (!ipn_want_running) {
      SetUnhealthyLocked(IPNStateWarnable(), {{std::string(kArgState), ipn_state}});
      return;
    }
    SetHealthyLocked(IPNStateWarnable());

    // 9. Login.
    if (last_login_err) {
      // A cancelled login still raises the warning, but with empty error text.
      std::string text = Is(last_login_err, kCanceled) ? std::string() : last_login_err.Text();
      SetUnhealthyLocked(LoginStateWarnable(), {{std::string(kArgError), std::move(text)}});
      return;
    }
    SetHealthyLocked(LoginStateWarnable());

    // 10. Map poll.
    if (!in_map_poll &&
        (last_map_poll_ended_at.IsZero() || now - last_map_poll_ended_at > kMapPollEndedGrace)) {
      SetUnhealthyLocked(NotInMapPollWarnable(), {});
      return;
    }
    SetHealthyLocked(NotInMapPollWarnable());

    // 11. Map responses.
    const Duration d = (now - last_streamed_map_response).Round(kSecond);
    // E.g. 125.4s rounds to 125s, which is not above the limit; 125.6s rounds to 126s and raises
    // the warning.
    if (d > kMapResponseTimeout) {
      SetUnhealthyLocked(MapResponseTimeoutWarnable(), {{std::string(kArgDuration), d.String()}});
      return;
    }
    SetHealthyLocked(MapResponseTimeoutWarnable());

    // 12. Receive functions.
    const health::ReceiveFuncStats* missing = nullptr;
    // Only the first missing function by index is named.
    for (int i = 0; i < kNumReceiveFuncs; ++i) {
      if (recv_check[i].missing) {
        missing = &recv[i];
        break;
      }
    }
    if (missing != nullptr) {
      SetUnhealthyLocked(DezedIrerReceiveFuncWarnable(),
                         {{std::string(kArgDezedIrerFunctionName), missing->Name()}});
    } else {
      SetHealthyLocked(DezedIrerReceiveFuncWarnable());
    }

    // 13. Subsystem errors.
    for (const auto& [name, err] : sys_err) {
      // Each entry was checked against the known subsystems when it was stored.
      const Warnable* w = SubsystemWarnable(name);
      if (err) {
        SetUnhealthyLocked(w, {{std::string(kArgLegacyError), err.Text()}});
      } else {
        SetHealthyLocked(w);
      }
    }

    // 14. Relay region problems (one warnable: the last entry's arguments remain).
    if (derp_region_health_problem.empty()) {
      SetHealthyLocked(DERPRegionErrorWarnable());
    } else {
      // The map is ordered by region, so for problems in regions 3 and 7 the arguments of region 7
      // remain; each call may queue its own change.
      for (const auto& [region, problem] : derp_region_health_problem) {
        SetUnhealthyLocked(DERPRegionErrorWarnable(),
                           {{std::string(kArgDERPRegionID), std::to_string(region)},
                            {std::string(kArgError), problem}});
      }
    }

    // 15. Display messages.
    if (!SameDisplayMessages(control_messages, last_notified_control_messages)) {
      last_notified_control_messages = control_messages;
      Change change;
      change.ControlHealthChanged = true;
      outbox.push_back(std::move(change));
    }

    // 16. On-disk configuration.
    if (apply_disk_config_err) {
      SetUnhealthyLocked(ApplyDiskConfigWarnable(),
                         {{std::string(kArgError), apply_disk_config_err.Text()}});
    } else {
      SetHealthyLocked(ApplyDiskConfigWarnable());
    }

    // 17. TLS (one warnable: the last entry's arguments remain).
    if (tls_connection_errors.empty()) {
      SetHealthyLocked(TLSConnectionFailedWarnable());
    } else {
      // Hosts are ordered by name, so the last name's error is the one that remains.
      for (const auto& [host, err] : tls_connection_errors) {
        SetUnhealthyLocked(TLSConnectionFailedWarnable(), {{std::string(kArgServerName), host},
                                                           {std::string(kArgError), err.Text()}});
      }
    }

    // 18. Test warning.
    const std::string fake = envknob::String(kFakeHealthErrorKnob);
    // warnables never shrinks, so once any warnable has failed the test warning is no longer
    // raised.
    if (!fake.empty() && warnables.empty()) {
      SetUnhealthyLocked(TestWarnable(), {{std::string(kArgError), fake}});
    } else {
      SetHealthyLocked(TestWarnable());
    }
  }

  // ---- timers ----

  // A receive function is missing when it made no call since the previous check and is not
  // inside one now.
  void CheckReceiveFuncLocked(int i) NYX_REQUIRES(mu) {
    RecvCheck& c = recv_check[i];
    const uint64_t n = TrackerAccess::NumCalls(recv[i]);
    // E.g. previous count 5, count now 5 and not inside a call gives missing; a count of 6 or a
    // call in progress clears it.
    c.missing = n == c.prev_num_calls && !TrackerAccess::InCall(recv[i]);
    c.prev_num_calls = n;
  }

  void SelfCheck() NYX_EXCLUDES(mu) {
    // Locker publishes the changes this check queues once it returns.
    Locker lock(*this);
    if (closed) return;
    for (int i = 0; i < kNumReceiveFuncs; ++i) CheckReceiveFuncLocked(i);
    MaybeUpdateLocked();
    // Re-armed at each run so the check repeats; the pointer is null after StopTimers, which ends
    // the repetition.
    if (self_check_timer) self_check_timer->Reset(kSelfCheckInterval);
  }

  void WarmingUpCheck() NYX_EXCLUDES(mu) {
    Locker lock(*this);
    if (closed) return;
    // Clears warming up when its period has passed; other warnings wait for the next
    // re-evaluation.
    CheckWarmingUpLocked();
  }
};

// ---------------------------------------------------------------------------------------------

Tracker NewTracker(eventbus::Bus* bus, Clock* clock) {
  if (bus == nullptr) Fatal("no eventbus set");
  // Without a given clock the real clock is used.
  auto impl = std::make_shared<Tracker::Impl>(clock != nullptr ? *clock : RealClock());
  impl->client = bus->Client("health.Tracker");
  impl->pub = eventbus::Publish<Change>(impl->client);
  {
    MutexLock lock(impl->mu);
    // The first self-check is armed here; SelfCheck re-arms it afterwards.
    impl->self_check_timer = impl->clock.AfterFunc(kSelfCheckInterval, [weak = impl->Weak()] {
      if (auto self = weak.lock()) self->SelfCheck();
    });
  }
  // Watch our own client: once it has closed, the timers stop. Done callbacks may run at once
  // (on a closed bus), so this comes last.
  impl->done_reg = impl->client.Done().OnDone([weak = impl->Weak()] {
    if (auto self = weak.lock()) self->OnClientClosed();
  });
  return Tracker(std::move(impl));
}

// Safe to call on an empty Tracker; closing the client first lets its watcher mark the tracker
// closed, and closed is set here as well so no timer is armed from now on.
void Tracker::Close() const {
  if (!impl_) return;
  impl_->client.Close();  // the close watcher marks the tracker closed
  {
    MutexLock lock(impl_->mu);
    impl_->closed = true;
  }
  // Waits for running handlers, which is why mu must not be held here.
  impl_->StopTimers(/*sync=*/true);
}

void Tracker::SetUnhealthy(const Warnable* w, const Args& args) const {
  // Every public method returns at once, with a neutral value, on a Tracker without Impl.
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->SetUnhealthyLocked(w, args);
}

void Tracker::SetHealthy(const Warnable* w) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->SetHealthyLocked(w);
}

bool Tracker::IsUnhealthy(const Warnable* w) const {
  if (!impl_) return false;
  Impl::Locker lock(*impl_);
  // True for any stored warning, including one not yet visible or masked by a dependency.
  return impl_->warnable_val.contains(w);
}

void Tracker::SetIPNState(const std::string& state, bool want_running) const {
  if (!impl_) return;
  Impl& t = *impl_;
  Impl::Locker lock(t);
  t.ipn_state = state;
  const bool prev = t.ipn_want_running;
  t.ipn_want_running = want_running;
  // Reaching Running ends warming up at once.
  if (state == "Running") {
    t.SetHealthyLocked(WarmingUpWarnable());
  } else if (want_running && !prev && t.ipn_want_running_last_true.IsZero()) {
    t.ipn_want_running_last_true = t.clock.Now();
    t.SetUnhealthyLocked(WarmingUpWarnable(), {});
    if (!t.closed) {
      if (t.warming_up_timer) t.warming_up_timer->Stop();
      t.warming_up_timer = t.clock.AfterFunc(kWarmingUpPeriod, [weak = t.Weak()] {
        if (auto self = weak.lock()) self->WarmingUpCheck();
      });
    }
  } else if (!want_running) {
    // Clearing the start time lets the next switch on begin a new warming-up period.
    t.ipn_want_running_last_true = MonoTime();
  }
  // The first call with a non-empty state is also what enables re-evaluation at all.
  t.MaybeUpdateLocked();
}

void Tracker::SetAnyInterfaceUp(bool up) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->any_interface_up = opt::Bool::FromBool(up);
  impl_->MaybeUpdateLocked();
}

void Tracker::SetUDP4Unbound(bool unbound) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  if (unbound) {
    // This warning is set directly and does not trigger a re-evaluation.
    impl_->SetUnhealthyLocked(NoUDP4BindWarnable(), {});
  } else {
    impl_->SetHealthyLocked(NoUDP4BindWarnable());
  }
}

void Tracker::SetAuthRoutineInError(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Skips re-evaluation when there was no error before and none now.
  if (!err && !impl_->last_login_err) return;
  impl_->last_login_err = err;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetOutOfPollNetMap() const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Only the transition records an end time, so repeated calls keep the first one for the grace
  // check.
  if (!impl_->in_map_poll) return;
  impl_->in_map_poll = false;
  impl_->last_map_poll_ended_at = impl_->clock.Now();
  impl_->MaybeUpdateLocked();
}

void Tracker::GotStreamedMapResponse() const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  const MonoTime now = impl_->clock.Now();
  impl_->last_streamed_map_response = now;
  if (!impl_->in_map_poll) {
    // The first response after being out of poll marks the poll as started.
    impl_->in_map_poll = true;
    impl_->in_map_poll_since = now;
  }
  impl_->MaybeUpdateLocked();
}

bool Tracker::GetInPollNetMap() const {
  if (!impl_) return false;
  Impl::Locker lock(*impl_);
  return impl_->in_map_poll;
}

void Tracker::NoteMapRequestHeard() const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->last_map_request_heard = impl_->clock.Now();
  impl_->MaybeUpdateLocked();
}

void Tracker::SetDezedIrerDERPHome(int region, bool homeless) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->derp_home_region = region;
  impl_->derp_homeless = homeless;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetDERPRegionConnectedState(int region, bool connected) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Defaults to false for a new region; the connect time is recorded only on a false-to-true
  // change, e.g. true, true keeps the first time.
  bool& was = impl_->derp_region_connected[region];
  if (connected && !was) impl_->derp_region_connected_at[region] = impl_->clock.Now();
  was = connected;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetDERPRegionHealth(int region, const std::string& problem) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  if (problem.empty()) {
    // An empty problem clears the region.
    impl_->derp_region_health_problem.erase(region);
  } else {
    impl_->derp_region_health_problem[region] = problem;
  }
  impl_->MaybeUpdateLocked();
}

void Tracker::NoteDERPRegionReceivedFrame(int region) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->derp_region_last_frame[region] = impl_->clock.Now();
  impl_->MaybeUpdateLocked();
}

MonoTime Tracker::GetDERPRegionReceivedTime(int region) const {
  if (!impl_) return MonoTime();
  Impl::Locker lock(*impl_);
  auto it = impl_->derp_region_last_frame.find(region);
  // A zero MonoTime when the region never sent a frame.
  return it == impl_->derp_region_last_frame.end() ? MonoTime() : it->second;
}

void Tracker::SetDERPMap(const corvcfg::DERPMapView& map) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->derp_map = map;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetLatestVersion(const std::optional<corvcfg::ClientVersion>& cv) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->latest_version = cv;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetAutoUpdatePrefs(bool check, opt::Bool apply) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Unchanged preferences skip re-evaluation.
  if (impl_->check_for_updates == check && impl_->apply_updates == apply) return;
  impl_->check_for_updates = check;
  impl_->apply_updates = apply;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetLocalLogConfigHealth(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Stored without re-evaluation; it shows at the next run.
  impl_->local_log_config_err = err;
}

void Tracker::SetApplyDiskConfigError(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // Stored without re-evaluation; it shows at the next run.
  impl_->apply_disk_config_err = err;
}

void Tracker::SetTLSConnectionError(const std::string& host, const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // An error replaces the host's entry and a null one removes it; neither re-evaluates.
  if (err) {
    impl_->tls_connection_errors[host] = err;
  } else {
    impl_->tls_connection_errors.erase(host);
  }
}

void Tracker::SetControlHealth(
    const std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage>& messages) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->control_messages = messages;
  impl_->MaybeUpdateLocked();
}

void Tracker::SetRouterHealth(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // The subsystem name must be known to SubsystemWarnable, else the process ends.
  impl_->SetErrLocked(kSubsystemRouter, err);
}

void Tracker::SetDNSHealth(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->SetErrLocked(kSubsystemDNS, err);
}

void Tracker::SetTKAHealth(const Error& err) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  impl_->SetErrLocked(kSubsystemCorvnetLock, err);
}

Error Tracker::RouterHealth() const {
  if (!impl_) return Error();
  Impl::Locker lock(*impl_);
  auto it = impl_->sys_err.find(kSubsystemRouter);
  // A null Error when the router was never reported.
  return it == impl_->sys_err.end() ? Error() : it->second;
}

health::ReceiveFuncStats* Tracker::ReceiveFuncStats(int which) const {
  if (!impl_) return nullptr;
  // No lock is taken: the array is fixed and lives as long as the Impl.
  if (which < 0 || which >= kNumReceiveFuncs) {
    Fatal(Sprintf("health: invalid receive function index %d", which));
  }
  return &impl_->recv[which];
}

bool Tracker::LastNoiseDialWasRecent() const {
  if (!impl_) return false;
  Impl::Locker lock(*impl_);
  const MonoTime now = impl_->clock.Now();
  const MonoTime last = impl_->last_noise_dial;
  // Every call is recorded as a dial, e.g. calls 30s apart answer true and the first call answers
  // false.
  impl_->last_noise_dial = now;
  return !last.IsZero() && now - last < kRecentNoiseDial;
}

State Tracker::CurrentState() const {
  if (!impl_) return State();
  Impl& t = *impl_;
  std::map<WarnableCode, UnhealthyState> warnings;
  {
    MutexLock lock(t.mu);
    const MonoTime now = t.clock.Now();
    for (const Warnable* w : t.warnables) {
      auto it = t.warnable_val.find(w);
      if (it == t.warnable_val.end()) continue;
      // Only warnings that are visible and not masked by a dependency are reported.
      if (!t.IsVisibleLocked(w, it->second, now) || t.IsEffectivelyHealthyLocked(w)) continue;
      warnings[w->Code] = Impl::ReportedState(w, it->second);
    }
    for (const auto& [id, msg] : t.last_notified_control_messages) {
      UnhealthyState s;
      s.WarnableCode = std::string(kControlHealthPrefix) + id;
      // Any severity other than low or high is reported as medium.
      if (msg.Severity == kSeverityLow || msg.Severity == kSeverityHigh) {
        s.Severity = msg.Severity;
      } else {
        s.Severity = std::string(kSeverityMedium);
      }
      s.Title = msg.Title;
      s.Text = msg.Text;
      s.ImpactsConnectivity = msg.ImpactsConnectivity;
      if (msg.PrimaryAction) {
        s.PrimaryAction = UnhealthyStateAction{msg.PrimaryAction->URL, msg.PrimaryAction->Label};
      }
      warnings[s.WarnableCode] = std::move(s);
    }
  }
  State st;
  // Nothing to report leaves Warnings absent.
  if (warnings.empty()) return st;
  // Tags are computed after mu is released.
  for (auto& [code, s] : warnings) s = WithETag(std::move(s));
  st.Warnings = std::move(warnings);
  return st;
}

std::vector<std::string> Tracker::Strings() const {
  if (!impl_) return {};
  Impl& t = *impl_;
  MutexLock lock(t.mu);
  std::vector<std::string> out;
  const MonoTime now = t.clock.Now();
  for (const Warnable* w : t.warnables) {
    auto it = t.warnable_val.find(w);
    if (it == t.warnable_val.end()) continue;
    if (!t.IsVisibleLocked(w, it->second, now) || t.IsEffectivelyHealthyLocked(w)) continue;
    out.push_back(w->Text(it->second.args));
  }
  std::vector<std::string> messages;
  // Unlike CurrentState, this reads control_messages, the latest set even before it was announced.
  for (const auto& [id, msg] : t.control_messages) {
    std::string line;
    // Title "T" and text "X" give "T: X", title alone gives "T.", otherwise the text; an action
    // appends " Label: URL".
    if (!msg.Title.empty() && !msg.Text.empty()) {
      line = msg.Title + ": " + msg.Text;
    } else if (!msg.Title.empty()) {
      line = msg.Title + ".";
    } else {
      line = msg.Text;
    }
    if (msg.PrimaryAction) {
      line += " " + msg.PrimaryAction->Label + ": " + msg.PrimaryAction->URL;
    }
    messages.push_back(std::move(line));
  }
  // Messages are sorted and placed after the warnable texts, which keep their order of first
  // failure.
  std::sort(messages.begin(), messages.end());
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

std::vector<std::string> Tracker::AppendWarnableDebugFlags(std::vector<std::string> flags) const {
  if (!impl_) return flags;
  std::vector<std::string> add;
  {
    MutexLock lock(impl_->mu);
    // Every stored warning counts, visible or not and masked or not.
    for (const auto& [w, ws] : impl_->warnable_val) {
      if (!w->MapDebugFlag.empty()) add.push_back(w->MapDebugFlag);
    }
  }
  // The added flags are sorted and appended after the caller's, with duplicates kept.
  std::sort(add.begin(), add.end());
  flags.insert(flags.end(), add.begin(), add.end());
  return flags;
}

void Tracker::SetVersionForTest(const std::string& version) const {
  if (!impl_) return;
  Impl::Locker lock(*impl_);
  // No re-evaluation here; the new version is used at the next run.
  impl_->version = version;
}

}  // namespace nyx::health
