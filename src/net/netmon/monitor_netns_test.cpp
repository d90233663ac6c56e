// The monitor on the real kernel, in a network namespace of its own.
// Namespaces are a Linux facility: elsewhere this file is empty.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "net/netmon/monitor.h"
#include "platform/linux/netns_testing.h"
#include "platform/platform.h"
#include "util/eventbus/subscriber.h"

namespace nyx::netmon {
namespace {

using platform::linux::HaveNetns;
using platform::linux::RunTool;
using platform::linux::TestNetns;

// Counts the snapshots the monitor takes (one interface listing each).
class CountingConfig : public platform::NetConfig {
 public:
  explicit CountingConfig(std::shared_ptr<platform::NetConfig> in) : in_(std::move(in)) {}
  // Atomic because the monitor's own tasks increment it while the test thread reads it.
  std::atomic<int> interfaces{0};
  Result<std::vector<platform::NetInterface>> Interfaces() override {
    interfaces++;
    return in_->Interfaces();
  }
  // The remaining methods forward to the wrapped namespace configuration unchanged, so the monitor
  // sees the real kernel state.
  Result<std::vector<Prefix>> InterfaceAddrs(const platform::NetInterface& i) override { return in_->InterfaceAddrs(i); }
  Result<std::vector<platform::Adapter>> Adapters() override { return in_->Adapters(); }
  Result<std::vector<platform::Route>> Routes(platform::AddressFamily f) override { return in_->Routes(f); }
  Result<int> BestInterface(const Addr& a) override { return in_->BestInterface(a); }
  Result<platform::IpInterfaceRow> GetIpInterface(platform::Luid l, platform::AddressFamily f) override {
    return in_->GetIpInterface(l, f);
  }
  Error SetIpInterface(const platform::IpInterfaceRow& r) override { return in_->SetIpInterface(r); }
  Error AddAddress(platform::Luid l, const Prefix& p) override { return in_->AddAddress(l, p); }
  Error DeleteAddress(platform::Luid l, const Prefix& p) override { return in_->DeleteAddress(l, p); }
  Error AddRoute(const platform::Route& r) override { return in_->AddRoute(r); }
  Error DeleteRoute(const platform::Route& r) override { return in_->DeleteRoute(r); }
  Result<std::unique_ptr<platform::ChangeRegistration>> NotifyAddressChange(
      std::function<void(const platform::AddressChange&)> cb) override {
    return in_->NotifyAddressChange(std::move(cb));
  }
  Result<std::unique_ptr<platform::ChangeRegistration>> NotifyRouteChange(
      std::function<void(const platform::RouteChange&)> cb) override {
    return in_->NotifyRouteChange(std::move(cb));
  }

 private:
  std::shared_ptr<platform::NetConfig> in_;
};

// Prepends the ip tool with -n so every command runs inside the test namespace, not the host. A
// failed ASSERT_TRUE only returns from this helper, which is why Build is wrapped in
// ASSERT_NO_FATAL_FAILURE.
void MustIp(const TestNetns& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns.name()});
  Result<std::string> r = RunTool(args);
  ASSERT_TRUE(r) << r.error().Text();
}

// One namespace holding a veth pair, a monitor over its kernel through a counting configuration,
// and every ChangeDelta the bus delivers.
struct Net {
  TestNetns ns{"mon"};
  eventbus::Bus bus;
  std::shared_ptr<CountingConfig> cfg;
  std::unique_ptr<Monitor> mon;
  eventbus::Client client;
  std::mutex mu;
  // Guarded by mu: the bus delivery thread appends while WaitFor scans.
  std::vector<ChangeDelta> deltas;

  void Build() {
    ASSERT_FALSE(ns.err()) << ns.err().Text();
    // Both ends of the pair come up, but only v0 gets the address and default route, which the
    // check after New relies on.
    MustIp(ns, {"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    MustIp(ns, {"link", "set", "v0", "up"});
    MustIp(ns, {"link", "set", "v1", "up"});
    MustIp(ns, {"addr", "add", "10.1.0.2/24", "dev", "v0"});
    MustIp(ns, {"route", "add", "default", "via", "10.1.0.1", "dev", "v0"});
    // Let the kernel's own link-local addresses settle before watching.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The namespace's native platform; its configuration is wrapped so the debounce test can count
    // interface listings.
    Result<platform::Platform> st = platform::NativeInNetns(ns.name());
    ASSERT_TRUE(st);
    cfg = std::make_shared<CountingConfig>(st->net_config);
    Options o;
    o.NetConfig = cfg;
    o.Proxy = st->proxy_detector;
    // New takes the first snapshot itself, so InterfaceState is already set here, before Start.
    Result<std::unique_ptr<Monitor>> m = Monitor::New(bus, Logf(), o);
    ASSERT_TRUE(m) << m.error().Text();
    mon = std::move(*m);
    ASSERT_EQ(mon->InterfaceState()->DefaultRouteInterface, "v0");
    // The subscription exists before Start, so no delta published once watching begins is missed.
    client = bus.Client("test");
    eventbus::SubscribeFunc<ChangeDelta>(client, [this](const ChangeDelta& d) {
      std::lock_guard l(mu);
      deltas.push_back(d);
    });
    mon->Start();
  }
  // mon is null when Build stopped early; otherwise Close must report no error.
  ~Net() {
    if (mon) {
      EXPECT_FALSE(mon->Close());
    }
    client.Close();
  }
  // The first delta whose new state has addr on v0.
  std::optional<ChangeDelta> WaitFor(const Prefix& p) {
    // Up to 500 rounds of 10 ms, about 5 s. Every delta so far is scanned, because the wanted
    // prefix may show up in an earlier delta than the latest.
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard l(mu);
        for (const ChangeDelta& d : deltas) {
          // Deltas whose new state has no v0 entry, or whose v0 list lacks p, are skipped.
          auto it = d.New->InterfaceIPs.find("v0");
          if (it != d.New->InterfaceIPs.end() && std::find(it->second.begin(), it->second.end(), p) != it->second.end()) {
            return d;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

// The link-local address must give a minor delta and the global one a major one. nodad skips
// duplicate address detection, so each address is in place at once.
TEST(NetnsMonitor, LinkLocalIPv6IsMinorAndGlobalIsMajor) {
  NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)");
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  MustIp(n.ns, {"addr", "add", "fe80::1234/64", "dev", "v0", "nodad"});
  std::optional<ChangeDelta> ll = n.WaitFor(MustParsePrefix("fe80::1234/64"));
  ASSERT_TRUE(ll);
  EXPECT_FALSE(ll->Major);
  MustIp(n.ns, {"addr", "add", "2001:db8::5/64", "dev", "v0", "nodad"});
  std::optional<ChangeDelta> global = n.WaitFor(MustParsePrefix("2001:db8::5/64"));
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->Major);
  EXPECT_TRUE(global->New->HaveV6);
}

// Adds 1000 host routes in a single ip -batch run and checks that the monitor took at least one
// snapshot, and at most one per 250 ms window after the first.
TEST(NetnsMonitor, ThousandRoutesInABurstAreDebounced) {
  NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)");
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Build());
  const auto dir = nyx::testing::UniqueTempDir("netmon");
  const std::string batch = (dir / "routes").string();
  {
    std::ofstream f(batch);
    for (int i = 0; i < 1000; i++) f << "route add 198.18." << i / 250 << "." << i % 250 << "/32 via 10.1.0.1\n";
  }
  // Counted as a difference, because Build already took snapshots of its own.
  const int before = n.cfg->interfaces.load();
  const auto t0 = std::chrono::steady_clock::now();
  MustIp(n.ns, {"-batch", batch});
  // Watch until well after the last route went in.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const int snapshots = n.cfg->interfaces.load() - before;
  // Duration divided by duration yields an integer count. For example, 730 ms elapsed gives 2 full
  // windows, so the limit is 3.
  const int limit = 1 + static_cast<int>(elapsed / std::chrono::milliseconds(250));
  EXPECT_GE(snapshots, 1);
  EXPECT_LE(snapshots, limit) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nyx::netmon

#endif  // defined(__linux__)
