/*
 * Watches the system's network configuration and reports changes. osMon turns address and route
 * notifications into one pending named event. Monitor's pump thread pushes each event into
 * change_, and its debounce thread pops them, takes a fresh State snapshot, and lets
 * handlePotentialChange compare it with the last one, publish a ChangeDelta on the event bus and
 * start each registered callback. A wall-clock timer detects time jumps and forces a change that
 * is marked major. Events flow only between Start and Close, and Close stops the timer,
 * unregisters, joins both threads and closes the bus client.
 */
#include "net/netmon/monitor.h"

#include <cstdio>
#include <set>

#include "base/executor.h"
#include "base/fmt.h"
#include "base/metrics.h"
#include "net/cvaddr/cvaddr.h"
#include "platform/platform.h"
#include "util/eventbus/subscriber.h"

namespace nyx::netmon {

namespace {

// Each counter is created on its first use and reused after that; eq counts snapshots thrown away
// as equal to the last one.
metrics::Counter& metricChangeEq() {
  static metrics::Counter& c = metrics::NewCounter("netmon_link_change_eq");
  return c;
}
metrics::Counter& metricChange() {
  static metrics::Counter& c = metrics::NewCounter("netmon_link_change");
  return c;
}
metrics::Counter& metricChangeMajor() {
  static metrics::Counter& c = metrics::NewCounter("netmon_link_change_major");
  return c;
}
metrics::Counter& metricChangeTimeJump() {
  static metrics::Counter& c = metrics::NewCounter("netmon_link_change_timejump");
  return c;
}

// The default std_logf writes each message on its own line to stderr.
Logf StderrLogf() {
  return Logf([](const SourceLocation&, std::string_view msg) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  });
}

// Wall-clock time without a monotonic reading: Time has none.
constexpr Duration kJumpThreshold = kPollWallTimeInterval * 3 / 2;

bool MajorPrefixesEqual(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  auto interesting = [](const Prefix& p) {
    const Addr& ip = p.Addr();
    return !(ip.IsLinkLocalUnicast() || ip.IsLoopback() || ip.IsMulticast());
  };
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && !interesting(*ia)) ++ia;
    while (ib != b.end() && !interesting(*ib)) ++ib;
    // Equal only if both run out together; if one side runs out first, the other has an extra
    // prefix that counts.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

// The system's change notifications, as named events. A burst coalesces into one pending
// event: the system's thread only records it, never waits and never starts a task.
class osMon {
 public:
  // The callbacks keep a raw pointer to the osMon, which is why registrations are undone in Close
  // and when route registration fails.
  static Result<std::unique_ptr<osMon>> New(platform::NetConfig& cfg, Logf logf, Clock& clock,
                                            std::function<bool()> is_active) {
    auto m = std::unique_ptr<osMon>(new osMon(std::move(logf), clock));
    osMon* self = m.get();
    Result<std::unique_ptr<platform::ChangeRegistration>> a =
        cfg.NotifyAddressChange([self, is_active](const platform::AddressChange& c) {
          // Notifications that arrive before Start or after Close are dropped.
          if (!is_active()) return;
          // Addresses in the mesh range are tagged with a "cv" name so that Receive can keep their
          // logging quiet; invalid addresses count as ordinary.
          self->post(c.Address.IsValid() && cvaddr::IsCorvaneIP(c.Address.Unmap()) ? "cvaddr" : "addr");
        });
    if (!a) {
      m->logf_("winipcfg.RegisterUnicastAddressChangeCallback error: %v", a.error());
      return a.error();
    }
    m->addr_ = std::move(*a);
    Result<std::unique_ptr<platform::ChangeRegistration>> r =
        cfg.NotifyRouteChange([self, is_active](const platform::RouteChange& c) {
          if (!is_active()) return;
          const bool cv = c.Destination.IsValid() && cvaddr::IsCorvaneIP(c.Destination.Addr().Unmap());
          self->post(cv ? "cvroute" : "route");
        });
    if (!r) {
      (void)m->addr_->Unregister();
      m->logf_("winipcfg.RegisterRouteChangeCallback error: %v", r.error());
      return r.error();
    }
    m->route_ = std::move(*r);
    return m;
  }

  // The next event; "closed" once closed.
  Result<std::string> Receive() {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      logf_("Receive call on closed monitor");
      return Error::New("closed");
    }
    // Blocks until post records an event or Close sets closed_; both notify the condition
    // variable.
    cv_.wait(lock, [&] { return closed_ || pending_.has_value(); });
    if (closed_) return Error::New("closed");
    std::string evt = std::move(*pending_);
    pending_.reset();
    const MonoTime now = clock_.Now();
    // The first event reports the largest duration, so it is always logged.
    const Duration since = have_last_ ? now - last_ : Duration(INT64_MAX);
    have_last_ = true;
    last_ = now;
    lock.unlock();
    // Mesh ("cv") events are logged only after more than kQuietLogWindow of quiet; other events
    // are always logged.
    if (since > kQuietLogWindow || evt.substr(0, 2) != "cv") {
      logf_("got windows change event after %v: evt=%s", since.Round(kMillisecond), evt);
    }
    return evt;
  }

  Error Close() {
    {
      std::lock_guard lock(mu_);
      // Setting closed_ and waking waiters before unregistering makes a blocked Receive return
      // "closed" and makes post drop late events.
      closed_ = true;
      cv_.notify_all();
    }
    Error result;
    if (addr_) {
      if (Error err = addr_->Unregister()) {
        logf_("addressChangeCallback.Unregister error: %v", err);
        result = err;
      }
    }
    if (route_) {
      if (Error err = route_->Unregister()) {
        logf_("routeChangeCallback.Unregister error: %v", err);
        return err;
      }
    }
    return result;
  }

 private:
  osMon(Logf logf, Clock& clock) : logf_(std::move(logf)), clock_(clock) {}

  // Holds at most one pending event. For example, cvroute then addr leaves addr, while addr then
  // cvroute keeps addr.
  void post(const char* evt) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Keep the more telling name: a non-mesh event wins over a mesh one.
    if (!pending_ || (pending_->substr(0, 2) == "cv" && std::string_view(evt).substr(0, 2) != "cv")) {
      pending_ = evt;
    }
    cv_.notify_all();
  }

  Logf logf_;
  Clock& clock_;
  std::unique_ptr<platform::ChangeRegistration> addr_, route_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool closed_ = false;
  bool have_last_ = false;
  MonoTime last_;
};

Monitor::Monitor(Logf logf, Options opts)
    : logf_(std::move(logf)), opts_(std::move(opts)), stop_(WithCancel(Context::Background())) {
  // Missing options are filled from the native platform, a stderr logger and the real clock.
  cfg_ = opts_.NetConfig ? opts_.NetConfig : platform::Native().net_config;
  if (!opts_.Proxy) opts_.Proxy = platform::Native().proxy_detector;
  if (!opts_.std_logf) opts_.std_logf = StderrLogf();
  clock_ = opts_.clock != nullptr ? opts_.clock : &RealClock();
  // Seeding lastWall_ here makes the first poll measure from construction.
  lastWall_ = clock_->WallNow();
}

Result<std::unique_ptr<Monitor>> Monitor::New(eventbus::Bus& bus, Logf logf, Options opts) {
  auto m = std::unique_ptr<Monitor>(new Monitor(WithPrefix(std::move(logf), "monitor: "), std::move(opts)));
  // The first snapshot is taken before any bus client exists, so a failure here needs no cleanup.
  Result<State> st = m->getState();
  if (!st) return st.error();
  m->ifState_ = std::make_shared<const State>(std::move(*st));
  m->bus_ = &bus;
  m->b_ = bus.Client("netmon");
  m->changed_ = eventbus::Publish<ChangeDelta>(m->b_);
  Monitor* self = m.get();
  Result<std::unique_ptr<osMon>> om =
      osMon::New(*m->cfg_, m->logf_, *m->clock_, [self] { return self->active_.load(); });
  if (!om) {
    m->b_.Close();
    return om.error();
  }
  // A success holding a null osMon is also treated as failure.
  if (!*om) {
    m->b_.Close();
    return Error::New("newOSMon returned nil, nil");
  }
  m->om_ = std::move(*om);
  return m;
}

// A static monitor has no bus and no osMon; if the snapshot fails, ifState_ stays null, and Start
// and Close do nothing for it.
std::unique_ptr<Monitor> Monitor::NewStatic(Options opts) {
  auto m = std::unique_ptr<Monitor>(new Monitor(Logf(), std::move(opts)));
  m->static_ = true;
  if (Result<State> st = m->getState(); st) m->ifState_ = std::make_shared<const State>(std::move(*st));
  return m;
}

// Close is repeatable: once closed_ is set, later calls return no error.
Monitor::~Monitor() { (void)Close(); }

Result<State> Monitor::getState() const {
  SnapshotOptions so;
  so.cv_if_name = cvIfName_;
  so.host_env = opts_.host_env;
  so.proxy = opts_.Proxy.get();
  so.std_logf = opts_.std_logf;
  return GetState(*cfg_, so);
}

// Takes effect only on the first call on a non-static, open monitor; pump and debounce start only
// if an osMon exists.
void Monitor::Start() {
  std::lock_guard lock(mu_);
  if (static_ || started_ || closed_) return;
  started_ = true;
  active_ = true;
  // pollWallTime re-arms this timer, so it fires every kPollWallTimeInterval until stopped.
  wallTimer_ = clock_->AfterFunc(kPollWallTimeInterval, [this] { pollWallTime(); });
  if (om_) {
    wg_.Go([this] { pump(); });
    wg_.Go([this] { debounce(); });
  }
}

Error Monitor::Close() {
  std::shared_ptr<Timer> timer;
  bool was_started;
  {
    std::lock_guard lock(mu_);
    if (closed_ || static_) {
      closed_ = true;
      return Error();
    }
    closed_ = true;
    active_ = false;
    // Cancelling stop_ and closing change_ wakes debounce from Pop and Sleep, and makes pump's
    // loop condition false.
    stop_.cancel();
    change_.Close();
    timer = wallTimer_;
    was_started = started_;
  }
  // Outside the lock: the timer's handler and the system's notification thread take it.
  if (timer) timer->StopSync();
  Error err;
  // Closing om_ wakes pump out of Receive, so the wait below can finish.
  if (om_) err = om_->Close();
  // Threads exist only if Start ran.
  if (was_started) wg_.Wait();
  b_.Close();
  return err;
}

std::shared_ptr<const State> Monitor::InterfaceState() const {
  std::lock_guard lock(mu_);
  return ifState_;
}

// Callbacks are keyed by an increasing id; the returned function removes this one, and for a
// static monitor it does nothing.
std::function<void()> Monitor::RegisterChangeCallback(std::function<void(const ChangeDelta&)> cb) {
  if (static_) return [] {};
  std::lock_guard lock(mu_);
  const uint64_t id = next_cb_++;
  cbs_[id] = std::move(cb);
  return [this, id] {
    std::lock_guard l(mu_);
    cbs_.erase(id);
  };
}

// Queued with force false, like a system event, so callbacks run only if the new snapshot differs
// or time jumped.
void Monitor::InjectEvent() { (void)change_.TryPush(false); }

// Each event from osMon becomes an unforced change; after an error pump pauses kMonitorErrorPause
// unless it is stopping.
void Monitor::pump() {
  while (!stop_.ctx.Done()) {
    Result<std::string> evt = om_->Receive();
    if (!evt) {
      if (stop_.ctx.Done()) return;
      logf_("error from link monitor: %v", evt.error());
      clock_->Sleep(kMonitorErrorPause, stop_.ctx);
      continue;
    }
    (void)change_.TryPush(false);
  }
}

// Sleeping kDebounce after each snapshot allows at most one snapshot per interval; it returns when
// Pop yields nothing, stop_ is done, or Sleep is cut short.
void Monitor::debounce() {
  for (;;) {
    std::optional<bool> force = change_.Pop(stop_.ctx);
    if (!force || stop_.ctx.Done()) return;
    Result<State> st = getState();
    if (!st) {
      logf_("interfaces.State: %v", st.error());
    } else {
      handlePotentialChange(std::make_shared<const State>(std::move(*st)), *force);
    }
    if (!clock_->Sleep(kDebounce, stop_.ctx)) return;
  }
}

void Monitor::pollWallTime() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // A detected jump queues a forced change, so callbacks fire even if the interfaces look the
  // same.
  if (checkWallTimeAdvanceLocked() && !static_) (void)change_.TryPush(true);
  wallTimer_->Reset(kPollWallTimeInterval);
}

// timeJumped_ stays set until handlePotentialChange clears it, so a jump seen by the poll is still
// reported by the next change. The threshold is 1.5 poll intervals: with a 10 s interval, a 20 s
// gap counts as a jump.
bool Monitor::checkWallTimeAdvanceLocked() {
  const Time now = clock_->WallNow();
  if (now.Sub(lastWall_) > kJumpThreshold) timeJumped_ = true;
  lastWall_ = now;
  return timeJumped_;
}

void Monitor::handlePotentialChange(std::shared_ptr<const State> new_state, bool force_callbacks) {
  ChangeDelta delta;
  std::vector<std::function<void(const ChangeDelta&)>> cbs;
  {
    std::lock_guard lock(mu_);
    const bool jumped = checkWallTimeAdvanceLocked();
    // Nothing is published when there is no jump, no force and the state is equal to the last one.
    if (!jumped && !force_callbacks && StatesEqual(ifState_.get(), new_state.get())) {
      metricChangeEq().Add();
      return;
    }
    delta.Old = ifState_;
    delta.New = new_state;
    delta.TimeJumped = jumped;
    delta.Major = IsMajorChangeFrom(delta.Old.get(), delta.New.get());
    // A major change should also change the string form; this logs both states when it does not.
    if (delta.Major && delta.Old && delta.Old->String() == delta.New->String()) {
      logf_("[unexpected] network state changed, but stringification didn't: %v", delta.Old->String());
      logf_("[unexpected] old: %s", delta.Old->JSON());
      logf_("[unexpected] new: %s", delta.New->JSON());
    }
    ifState_ = new_state;
    // A time jump always makes the delta major and clears the flag for the next check.
    if (jumped) {
      timeJumped_ = false;
      if (!delta.Major) {
        logf_("time jumped (probably wake from sleep); synthesizing major change event");
        delta.Major = true;
      }
    }
    metricChange().Add();
    if (delta.Major) metricChangeMajor().Add();
    if (delta.TimeJumped) metricChangeTimeJump().Add();
    // Callbacks are copied under the lock so they run without it, and removal during delivery
    // cannot invalidate the loop.
    for (auto& [id, cb] : cbs_) cbs.push_back(cb);
  }
  // Outside the lock: subscribers and callbacks may ask for InterfaceState.
  changed_.Publish(delta);
  for (auto& cb : cbs) {
    // Each callback runs as its own task with its own copy of the delta, in no set order.
    Go([cb = std::move(cb), delta] { cb(delta); });
  }
}

// Null against non-null is major. Otherwise a difference in a global field, or in any interface
// other than the mesh interface (added, removed, changed, or with different prefixes ignoring
// link-local, loopback and multicast), is major.
bool Monitor::IsMajorChangeFrom(const State* s1, const State* s2) const {
  if (s1 == nullptr && s2 == nullptr) return false;
  if (s1 == nullptr || s2 == nullptr) return true;
  if (s1->HaveV6 != s2->HaveV6 || s1->HaveV4 != s2->HaveV4 || s1->IsExpensive != s2->IsExpensive ||
      s1->DefaultRouteInterface != s2->DefaultRouteInterface || s1->HTTPProxy != s2->HTTPProxy ||
      s1->PAC != s2->PAC) {
    return true;
  }
  auto differs = [&](const State& a, const State& b) {
    for (const auto& [name, ifc] : a.Interface) {
      if (!cvIfName_.empty() && name == cvIfName_) continue;
      // Every interface is interesting here.
      auto other = b.Interface.find(name);
      if (other == b.Interface.end()) return true;
      auto pa = a.InterfaceIPs.find(name);
      auto pb = b.InterfaceIPs.find(name);
      // An interface with no IP entry on the new side counts as major, while a missing entry on
      // the first side is read as an empty list.
      if (pb == b.InterfaceIPs.end()) return true;
      if (!InterfaceEqual(ifc, other->second)) return true;
      static const std::vector<Prefix> kNone;
      if (!MajorPrefixesEqual(pa == a.InterfaceIPs.end() ? kNone : pa->second, pb->second)) return true;
    }
    return false;
  };
  // Checking in both directions catches interfaces that exist only in s2.
  return differs(*s1, *s2) || differs(*s2, *s1);
}

// True when any interface that is up and not the mesh interface has a prefix overlapping the CGNAT
// range.
bool Monitor::HasCGNATInterface() const {
  std::shared_ptr<const State> st = InterfaceState();
  if (!st) return false;
  const Prefix cgnat = cvaddr::CGNATRange();
  for (const auto& [name, ifc] : st->Interface) {
    if (!ifc.IsUp() || IsCorvaneInterfaceName(name, cvIfName_)) continue;
    auto it = st->InterfaceIPs.find(name);
    if (it == st->InterfaceIPs.end()) continue;
    for (const Prefix& p : it->second) {
      if (p.Overlaps(cgnat)) return true;
    }
  }
  return false;
}

// Each call site (file, line) logs once; a major change or time jump on the bus clears the set so
// sites can log again, and without a bus the set is never cleared.
Logf LinkChangeLogLimiter(const Context& ctx, Logf logf, Monitor& mon) {
  struct Shared {
    std::mutex mu;
    std::set<std::pair<std::string, int>> seen;
  };
  auto shared = std::make_shared<Shared>();
  if (mon.Bus() != nullptr) {
    eventbus::Client c = mon.Bus()->Client("netmon.LinkChangeLogLimiter");
    eventbus::SubscribeFunc<ChangeDelta>(c, [shared](const ChangeDelta& d) {
      if (!d.Major && !d.TimeJumped) return;
      std::lock_guard lock(shared->mu);
      shared->seen.clear();
    });
    // The registration lives as long as the returned function's sink; the client closes
    // when ctx ends.
    auto reg = std::shared_ptr<Context::Registration>(ctx.OnDone([c] { c.Close(); }));
    return Logf([shared, logf, reg](const SourceLocation& loc, std::string_view msg) {
      {
        std::lock_guard lock(shared->mu);
        // A repeated call site fails to insert and its message is dropped.
        if (!shared->seen.emplace(std::string(loc.file), loc.line).second) return;
      }
      logf.Write(loc, msg);
    });
  }
  return Logf([shared, logf](const SourceLocation& loc, std::string_view msg) {
    {
      std::lock_guard lock(shared->mu);
      if (!shared->seen.emplace(std::string(loc.file), loc.line).second) return;
    }
    logf.Write(loc, msg);
  });
}

}  // namespace nyx::netmon
