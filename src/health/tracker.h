#pragma once
// The health tracker: turns the facts that the subsystems report (backend state, control poll,
// relay connections, socket binding, subsystem errors, updates, display messages) into the
// warnings the user sees, decides when each becomes visible and which are hidden because a more
// basic problem explains them, and publishes every change on the event bus as a Change.
//
//   health::Tracker ht = health::NewTracker(&bus);
//   ht.SetIPNState("Starting", true);
//   ht.SetAnyInterfaceUp(false);   // "network-status", shown after 5 s
//   health::State st = ht.CurrentState();
//
// Tracker is a cheap handle; copies share one tracker. A default-constructed Tracker is absent:
// every operation on it does nothing and returns the zero result. All operations are
// thread-safe. Changes are published in the order they happen, outside the tracker's lock.
// Timers run on the tracker's clock; Close (or closing the bus) stops them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/map.h"
#include "health/state.h"
#include "health/warnable.h"
#include "types/opt/bool.h"
#include "util/eventbus/bus.h"

namespace nyx::health {

// The peer transport's three receive functions, by index.
inline constexpr int kReceiveIPv4 = 0;
inline constexpr int kReceiveIPv6 = 1;
inline constexpr int kReceiveDERP = 2;
inline constexpr int kNumReceiveFuncs = 3;

// "ReceiveIPv4", "ReceiveIPv6", "ReceiveDERP"; "ReceiveFunc(%d)" for any other index.
std::string ReceiveFuncName(int which);

// Liveness of one receive function. Enter and Exit are called on the receive path, without any
// lock; the tracker's self-check reads the counters once a minute.
class ReceiveFuncStats {
 public:
  const std::string& Name() const { return name_; }
  void Enter() {
    num_calls_.fetch_add(1, std::memory_order_relaxed);
    in_call_.store(true, std::memory_order_relaxed);
  }
  void Exit() { in_call_.store(false, std::memory_order_relaxed); }

 private:
  friend class TrackerAccess;
  std::string name_;
  std::atomic<uint64_t> num_calls_{0};
  std::atomic<bool> in_call_{false};
};

class Tracker {
 public:
  Tracker() = default;  // absent

  explicit operator bool() const { return impl_ != nullptr; }

  // Closes the tracker's bus client: stops its timers (waiting for a running handler) and its
  // publisher. Must not be called from one of the tracker's timer handlers.
  void Close() const;

  // Direct control of warnings; a null warnable does nothing.
  void SetUnhealthy(const Warnable* w, const Args& args = {}) const;
  void SetHealthy(const Warnable* w) const;
  // True while w has a warning, visible or not.
  bool IsUnhealthy(const Warnable* w) const;

  // Facts reported by the other subsystems.
  void SetIPNState(const std::string& state, bool want_running) const;
  void SetAnyInterfaceUp(bool up) const;
  void SetUDP4Unbound(bool unbound) const;
  void SetAuthRoutineInError(const Error& err) const;
  void SetOutOfPollNetMap() const;
  void GotStreamedMapResponse() const;
  bool GetInPollNetMap() const;
  void NoteMapRequestHeard() const;
  void SetDezedIrerDERPHome(int region, bool homeless) const;
  void SetDERPRegionConnectedState(int region, bool connected) const;
  void SetDERPRegionHealth(int region, const std::string& problem) const;
  void NoteDERPRegionReceivedFrame(int region) const;
  // The time of the region's last frame on the tracker's clock (zero when none).
  MonoTime GetDERPRegionReceivedTime(int region) const;
  void SetDERPMap(const corvcfg::DERPMapView& map) const;
  void SetLatestVersion(const std::optional<corvcfg::ClientVersion>& cv) const;
  void SetAutoUpdatePrefs(bool check, opt::Bool apply) const;
  void SetLocalLogConfigHealth(const Error& err) const;
  // Whether the engine's on-disk environment configuration failed to apply (nil: it applied).
  void SetApplyDiskConfigError(const Error& err) const;
  void SetTLSConnectionError(const std::string& host, const Error& err) const;
  void SetControlHealth(
      const std::map<corvcfg::DisplayMessageID, corvcfg::DisplayMessage>& messages) const;
  void SetRouterHealth(const Error& err) const;
  void SetDNSHealth(const Error& err) const;
  void SetTKAHealth(const Error& err) const;
  Error RouterHealth() const;
  // The stats of receive function `which` (kReceiveIPv4 ...); null on an absent tracker. An
  // index outside 0..2 is a programming error.
  health::ReceiveFuncStats* ReceiveFuncStats(int which) const;
  // True when the previous call was less than 120 s ago; records this call.
  bool LastNoiseDialWasRecent() const;

  // Reports.
  State CurrentState() const;
  std::vector<std::string> Strings() const;
  std::vector<std::string> AppendWarnableDebugFlags(std::vector<std::string> flags) const;

  // Replaces the engine's version text (tests).
  void SetVersionForTest(const std::string& version) const;

 private:
  friend Tracker NewTracker(eventbus::Bus* bus, Clock* clock);
  struct Impl;
  explicit Tracker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A tracker attached to `bus` as the client "health.Tracker", with its timers on `clock` (null:
// the real clock; it must outlive the tracker). A null bus is a programming error.
Tracker NewTracker(eventbus::Bus* bus, Clock* clock = nullptr);

}  // namespace nyx::health
