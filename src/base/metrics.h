#pragma once
// Named counters and gauges.
//
//   metrics::Counter& linkChanges = metrics::NewCounter("netmon_link_change");
//   linkChanges.Add();                      // any thread; one relaxed atomic addition
//
//   metrics::Registry reg;                  // a registry of its own (the user metrics)
//   auto& packets = reg.NewCounterFamily("corvaned_inbound_packets_total", "path",
//                                        "Counts the number of packets received from other peers");
//   metrics::Counter& derpIn = packets.With("derp");   // look up once, bump on the hot path
//
// A Registry owns its metrics; references stay valid for the registry's life. Default() is
// the process-wide registry (the client metrics), never destroyed. Registering a name again
// with the same kind (and, for families, the same label name) returns the metric already
// registered; the same name with another kind is a programming error and ends the process,
// as is a name that is not [a-zA-Z_][a-zA-Z0-9_]*.
// Snapshot() reads every value (relaxed: each value is exact, the set is not one instant).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace nyx::metrics {

enum class Type { kCounter, kGauge };

class Metric {
 public:
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 protected:
  Metric() = default;
  // One cache line per metric, so that metrics bumped by different threads do not share one.
  alignas(64) std::atomic<int64_t> v_{0};
};

// Monotonically increasing.
class Counter : public Metric {
 public:
  Counter() = default;
  void Add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
};

class Gauge : public Metric {
 public:
  Gauge() = default;
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
};

// One metric per value of a single label ("path", "reason"). The set of label values should
// be fixed by the code, not taken from outside input.
template <class M>
class Family {
 public:
  Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The metric for this label value, created on first use (takes a lock: keep the reference).
  M& With(std::string_view value) NYX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = members_.find(value);
    if (it == members_.end()) it = members_.emplace(std::string(value), std::make_unique<M>()).first;
    return *it->second;
  }

 private:
  friend class Registry;
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<M>, std::less<>> members_ NYX_GUARDED_BY(mu_);
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;

struct Sample {
  std::string name;   // with a label for family members: `name{label="value"}`
  Type type;
  int64_t value;
  friend bool operator==(const Sample&, const Sample&) = default;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& NewCounter(std::string_view name, std::string_view help = {});
  Gauge& NewGauge(std::string_view name, std::string_view help = {});
  CounterFamily& NewCounterFamily(std::string_view name, std::string_view label,
                                  std::string_view help = {});
  GaugeFamily& NewGaugeFamily(std::string_view name, std::string_view label,
                              std::string_view help = {});

  // Every value, sorted by name (family members by label value).
  std::vector<Sample> Snapshot() const;
  // The Prometheus text exposition format: "# HELP" (when there is help), "# TYPE", then the
  // samples, metrics sorted by name.
  std::string PrometheusText() const;

 private:
  struct Entry;
  Entry& Register(std::string_view name, int kind, std::string_view label, std::string_view help)
      NYX_EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_ NYX_GUARDED_BY(mu_);
};

// The process-wide registry.
Registry& Default();
inline Counter& NewCounter(std::string_view name) { return Default().NewCounter(name); }
inline Gauge& NewGauge(std::string_view name) { return Default().NewGauge(name); }
inline std::vector<Sample> Snapshot() { return Default().Snapshot(); }

}  // namespace nyx::metrics
