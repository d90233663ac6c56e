#pragma once
// The network change monitor: keeps a snapshot of the machine's interfaces, learns from the
// system when addresses or routes change, and tells the rest of the system (a ChangeDelta on
// the event bus, and registered callbacks), marking major changes. It also notices wall-clock
// jumps (the machine slept) and reports them as major changes.
//
// Notifications coalesce: however many the system sends, at most one is pending, and
// snapshots are taken at most once per 250 ms after the first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/wait_group.h"
#include "net/netmon/state.h"
#include "platform/netconfig.h"
#include "platform/proxy.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/event_type.h"
#include "util/eventbus/publisher.h"

namespace nyx::netmon {

// The published event.
struct ChangeDelta {
  std::shared_ptr<const State> Old;  // absent at first
  std::shared_ptr<const State> New;
  bool Major = false;
  bool TimeJumped = false;
};
NYX_EVENT_TYPE(ChangeDelta, "netmon.ChangeDelta");

inline constexpr Duration kPollWallTimeInterval = 15 * kSecond;
inline constexpr Duration kDebounce = 250 * kMillisecond;
inline constexpr Duration kMonitorErrorPause = 1 * kSecond;
inline constexpr Duration kQuietLogWindow = 5 * kSecond;

struct Options {
  // The network stack watched; null: the machine's.
  std::shared_ptr<platform::NetConfig> NetConfig;
  std::shared_ptr<platform::ProxyDetector> Proxy;
  Clock* clock = &RealClock();
  // The process's standard log (the PAC lines); absent: standard error.
  Logf std_logf;
  std::string host_env;
};

class osMon;

class Monitor {
 public:
  // A monitor that watches once started. Takes the first snapshot (its error fails New).
  static Result<std::unique_ptr<Monitor>> New(eventbus::Bus& bus, Logf logf, Options opts = {});
  // A monitor with one snapshot (none if it failed) that never watches.
  static std::unique_ptr<Monitor> NewStatic(Options opts = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching. Idempotent; does nothing after Close.
  void Start();
  // Stops watching and waits for the monitor's tasks; returns the system monitor's close
  // error. Idempotent.
  Error Close();

  std::shared_ptr<const State> InterfaceState() const;
  // Registers cb (called on a task of its own per change) and returns its unregister function.
  std::function<void()> RegisterChangeCallback(std::function<void(const ChangeDelta&)> cb);
  bool IsMajorChangeFrom(const State* old_state, const State* new_state) const;
  // Some interface that is up and not the mesh interface has a prefix overlapping 100.64/10.
  bool HasCGNATInterface() const;
  // As if the system had reported a change (tests, and callers that know better).
  void InjectEvent();

  platform::NetConfig& NetConfig() const { return *cfg_; }
  eventbus::Bus* Bus() const { return bus_; }
  Clock& clock() const { return *clock_; }

 private:
  Monitor(Logf logf, Options opts);
  void pump();
  void debounce();
  void pollWallTime();
  bool checkWallTimeAdvanceLocked();
  void handlePotentialChange(std::shared_ptr<const State> new_state, bool force_callbacks);
  Result<State> getState() const;

  Logf logf_;
  Options opts_;
  std::shared_ptr<platform::NetConfig> cfg_;
  Clock* clock_;
  eventbus::Bus* bus_ = nullptr;
  eventbus::Client b_;
  eventbus::Publisher<ChangeDelta> changed_;
  std::unique_ptr<osMon> om_;
  BoundedQueue<bool> change_{1};
  CancelableContext stop_;
  bool static_ = false;
  std::string cvIfName_;
  std::atomic<bool> active_{false};

  mutable std::mutex mu_;
  uint64_t next_cb_ = 0;
  std::map<uint64_t, std::function<void(const ChangeDelta&)>> cbs_;
  std::shared_ptr<const State> ifState_;
  bool started_ = false;
  bool closed_ = false;
  WaitGroup wg_;
  std::shared_ptr<Timer> wallTimer_;
  Time lastWall_;
  bool timeJumped_ = false;
};

// A log function that writes each distinct message source (call site) only once; the record
// is cleared on every major or time-jump change. Its bus subscription ends with ctx.
Logf LinkChangeLogLimiter(const Context& ctx, Logf logf, Monitor& mon);

}  // namespace nyx::netmon
