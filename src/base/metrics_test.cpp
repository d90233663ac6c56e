/*
 * Tests the metrics registry: repeat registrations return the same object, Add and Set sum as
 * expected, Snapshot orders and labels samples, the Prometheus text escapes help and label values,
 * the process-wide registry works, misuse ends the process with a clear message, and totals stay
 * exact under concurrent bumps, registrations and snapshots.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nyx {
namespace {

using metrics::Sample;
using metrics::Type;

TEST(Metrics, RegisterBumpAndSnapshot) {
  metrics::Registry reg;
  metrics::Counter& c = reg.NewCounter("netmon_link_change");
  metrics::Gauge& g = reg.NewGauge("corvaned_advertised_routes", "Number of advertised routes");
  c.Add();
  c.Add(4);
  g.Set(7);
  // The gauge ends at 7 - 2 = 5 and the counter at 1 + 4 = 5.
  g.Add(-2);
  // The same name and kind gives the same metric.
  EXPECT_EQ(&reg.NewCounter("netmon_link_change"), &c);
  EXPECT_EQ(&reg.NewGauge("corvaned_advertised_routes"), &g);

  auto& drops = reg.NewCounterFamily("cvtun_dropped_packets", "reason");
  drops.With("acl").Add(2);
  drops.With("error").Add();
  EXPECT_EQ(&drops.With("acl"), &drops.With("acl"));
  EXPECT_EQ(&reg.NewCounterFamily("cvtun_dropped_packets", "reason"), &drops);
  reg.NewGaugeFamily("dezedirer_mtu", "mtu").With("1360").Set(3);
  // Registered last but listed first, since entries are kept in a name-ordered map.
  reg.NewCounter("a_first");

  // Order is by metric name, then by label value inside a family.
  EXPECT_EQ(reg.Snapshot(), (std::vector<Sample>{
                                {"a_first", Type::kCounter, 0},
                                {"corvaned_advertised_routes", Type::kGauge, 5},
                                {"cvtun_dropped_packets{reason=\"acl\"}", Type::kCounter, 2},
                                {"cvtun_dropped_packets{reason=\"error\"}", Type::kCounter, 1},
                                {"dezedirer_mtu{mtu=\"1360\"}", Type::kGauge, 3},
                                {"netmon_link_change", Type::kCounter, 5},
                            }));
}

TEST(Metrics, PrometheusText) {
  metrics::Registry reg;
  reg.NewCounter("netmon_link_change").Add(3);
  // The line feed in this help text appears as \n in the HELP line.
  reg.NewGauge("corvaned_approved_routes", "Number of approved network routes\nper node").Set(-1);
  auto& in = reg.NewCounterFamily("corvaned_inbound_packets_total", "path",
                                  "Counts the number of packets received from other peers");
  in.With("derp").Add(10);
  in.With("direct_ipv4").Add(20);
  // The value holds a quote and a backslash, each escaped with a backslash in the output.
  in.With("odd\"value\\").Add(1);
  // netmon_link_change has no help, so it gets only a TYPE line, and it sorts last.
  EXPECT_EQ(reg.PrometheusText(),
            "# HELP corvaned_approved_routes Number of approved network routes\\nper node\n"
            "# TYPE corvaned_approved_routes gauge\n"
            "corvaned_approved_routes -1\n"
            "# HELP corvaned_inbound_packets_total Counts the number of packets received from "
            "other peers\n"
            "# TYPE corvaned_inbound_packets_total counter\n"
            "corvaned_inbound_packets_total{path=\"derp\"} 10\n"
            "corvaned_inbound_packets_total{path=\"direct_ipv4\"} 20\n"
            "corvaned_inbound_packets_total{path=\"odd\\\"value\\\\\"} 1\n"
            "# TYPE netmon_link_change counter\n"
            "netmon_link_change 3\n");
}

TEST(Metrics, DefaultRegistry) {
  metrics::Counter& c = metrics::NewCounter("metrics_test_default_counter");
  // Default() is shared by the whole test binary, so the check is relative to the starting value
  // rather than zero.
  const int64_t before = c.Value();
  metrics::NewCounter("metrics_test_default_counter").Add(2);
  EXPECT_EQ(c.Value(), before + 2);
  bool found = false;
  for (const auto& s : metrics::Snapshot()) {
    if (s.name == "metrics_test_default_counter") found = s.value == before + 2;
  }
  EXPECT_TRUE(found);
}

TEST(MetricsDeathTest, MisuseIsAProgrammingError) {
  metrics::Registry reg;
  reg.NewCounter("x_total");
  reg.NewCounterFamily("y_total", "path");
  EXPECT_DEATH(reg.NewGauge("x_total"), "\"x_total\" registered as a counter and again as a gauge");
  // Same kind with a different label name is still a conflict.
  EXPECT_DEATH(reg.NewCounterFamily("y_total", "reason"),
               "registered as a counter family of path and again as a counter family of reason");
  EXPECT_DEATH(reg.NewCounter("bad-name"), "invalid metric name");
  EXPECT_DEATH(reg.NewCounter(""), "invalid metric name");
  // Label names follow the metric-name rule, so a leading digit fails.
  EXPECT_DEATH(reg.NewCounterFamily("z_total", "9lives"), "invalid label name");
}

// Bumps from several threads while others register metrics and take snapshots: the totals
// are exact, and the run is clean under ThreadSanitizer.
TEST(Metrics, ConcurrentUse) {
  metrics::Registry reg;
  constexpr int kThreads = 4;
  constexpr int kBumps = 20000;
  metrics::Counter& shared = reg.NewCounter("shared_total");
  auto& family = reg.NewCounterFamily("family_total", "path");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share "even" and threads 1 and 3 share "odd", so each ends at 2 * kBumps.
      metrics::Counter& mine = family.With(t % 2 == 0 ? "even" : "odd");
      // Each thread registers its own gauge while others register and read the same registry.
      metrics::Gauge& g = reg.NewGauge("gauge_" + std::to_string(t));
      for (int i = 0; i < kBumps; ++i) {
        shared.Add();
        mine.Add();
        g.Set(i);
        // True for i = 0, 4096, 8192, 12288 and 16384: five times per thread.
        if (i % 4096 == 0) {
          (void)reg.Snapshot();
          // The name is already registered, so this bump lands in shared.
          reg.NewCounter("shared_total").Add();
          family.With("late").Add();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // (20000 + 4095) / 4096 = 5 rounds per thread, 20 extra bumps in all.
  const int64_t extra = kThreads * ((kBumps + 4095) / 4096);
  EXPECT_EQ(shared.Value(), kThreads * kBumps + extra);
  EXPECT_EQ(family.With("even").Value(), 2 * kBumps);
  EXPECT_EQ(family.With("odd").Value(), 2 * kBumps);
  EXPECT_EQ(family.With("late").Value(), extra);
  // Set(i) last runs with i = kBumps - 1 = 19999.
  EXPECT_EQ(reg.NewGauge("gauge_0").Value(), kBumps - 1);
}

}  // namespace
}  // namespace nyx
