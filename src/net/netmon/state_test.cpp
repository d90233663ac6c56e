/*
 * Tests against FakeNetConfig machines built with the helpers in testing_test.h. Covered are the
 * snapshot with its text form and equality, the usable-address rules, the choice of default-route
 * adapter, local-address selection and PAC handling. Most cases start from Machine() and change
 * one field, so positions in FakeNetData::Interfaces matter. Index 1 is eth0, and appended
 * interfaces follow wlan0 at index 2.
 */
#include "net/netmon/state.h"

#include <gtest/gtest.h>

#include "base/envknob.h"
#include "net/netmon/testing_test.h"

namespace nyx::netmon {
namespace {

using platform::fake::FakeNetConfig;
using platform::fake::FakeNetData;
using testing::DefaultVia;
using testing::Iface;
using testing::LogLines;
using testing::Machine;

TEST(State, SnapshotAndItsTextForm) {
  FakeNetData d = Machine();
  // Interfaces[1] is eth0; GetState copies its adapter description into Desc because eth0 carries
  // the default route.
  d.Interfaces[1].Adapter.Description = "Intel NIC";
  FakeNetConfig cfg(d);
  Result<State> s = GetState(cfg);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->HaveV4);
  EXPECT_FALSE(s->HaveV6);
  EXPECT_EQ(s->DefaultRouteInterface, "eth0");
  EXPECT_EQ(s->Interface.at("eth0").Desc, "Intel NIC");
  EXPECT_EQ(s->Interface.at("lo").Desc, "");
  // lo is left out because it holds only loopback addresses, and wlan0 because it is down with
  // none. eth0's fe80::2/64 prints as llu6.
  EXPECT_EQ(s->String(), "interfaces.State{defaultRoute=eth0 (Intel NIC) ifs={eth0:[10.0.0.2/24 llu6]} v4=true v6=false}");
  EXPECT_TRUE(s->HasIP(MustParseAddr("10.0.0.77")));
  EXPECT_FALSE(s->HasIP(MustParseAddr("10.0.1.1")));
  // Prefixes come sorted by address whatever order the system lists them in.
  cfg.Update([](FakeNetData& x) { x.Interfaces[1].Addrs = {MustParsePrefix("10.0.0.9/24"), MustParsePrefix("10.0.0.3/24")}; });
  Result<State> s2 = GetState(cfg);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->InterfaceIPs.at("eth0"), (std::vector<Prefix>{MustParsePrefix("10.0.0.3/24"), MustParsePrefix("10.0.0.9/24")}));
  // An error listing addresses fails the snapshot.
  cfg.Update([](FakeNetData& x) { x.AddrsErr = Error::New("boom"); });
  // The address error makes ForeachInterface, and so GetState, fail.
  EXPECT_FALSE(GetState(cfg));
}

TEST(State, UsableAddressesAndTheMeshInterface) {
  struct Case {
    const char* name;
    const char* addr;
    bool v4, v6;
  } cases[] = {
      {"eth0", "192.168.1.5/24", true, false},     {"eth0", "169.254.3.4/16", false, false},
      {"eth0", "2001:db8::1/64", false, true},     {"eth0", "fd00::1/64", false, true},
      {"eth0", "fd7a:115c:a1e0::5/128", false, false}, {"eth0", "fe80::1/64", false, false},
      {"corvane0", "100.64.0.5/32", false, false}, {"Corvane", "10.1.1.1/24", false, false},
      {"NyxarVPN", "100.64.0.5/32", true, false},  // the agent's own adapter name is not recognised
  };
  // Each case is a one-interface machine, so HaveV4 and HaveV6 reflect that single address and
  // name. Link-local addresses, the mesh ULA and addresses on mesh-named interfaces count for
  // nothing.
  for (const Case& c : cases) {
    FakeNetData d;
    d.Interfaces.push_back(Iface(2, c.name, {c.addr}));
    FakeNetConfig cfg(d);
    Result<State> s = GetState(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->HaveV4, c.v4) << c.name << " " << c.addr;
    EXPECT_EQ(s->HaveV6, c.v6) << c.name << " " << c.addr;
  }
  // The link-local rule is relaxed only for the "az" and "lm" host environments.
  EXPECT_TRUE(IsUsableV4(MustParseAddr("169.254.1.1"), "az"));
  // A down interface counts for nothing.
  FakeNetData d;
  // Flags 0 leave the interface down.
  d.Interfaces.push_back(Iface(2, "eth0", {"10.0.0.2/24"}, 0));
  FakeNetConfig cfg(d);
  EXPECT_FALSE(GetState(cfg)->HaveV4);
}

TEST(State, DefaultRouteAdapter) {
  FakeNetData d = Machine();
  // eth1 lands at Interfaces[3] and the tunnel at Interfaces[4], the positions the tweaks below
  // index.
  d.Interfaces.push_back(Iface(4, "eth1", {"10.1.0.2/24"}));
  auto tun = Iface(5, "NyxarVPN", {"100.64.0.5/32"});
  tun.Adapter.IfType = platform::kIfTypePropVirtual;
  tun.Adapter.Description = "Corvane Tunnel";
  d.Interfaces.push_back(tun);
  // Each run copies d, so one run's routes and tweaks never reach another. DefaultVia(i, m) is a
  // default route of metric m on LUID i.
  auto run = [&](std::vector<platform::Route> routes, std::function<void(FakeNetData&)> tweak = nullptr) {
    FakeNetData x = d;
    x.Routes = std::move(routes);
    if (tweak) tweak(x);
    FakeNetConfig cfg(x);
    Result<std::optional<platform::Adapter>> a = GetWindowsDefault(cfg, platform::AddressFamily::kIPv4);
    EXPECT_TRUE(a);
    return a && *a ? (*a)->FriendlyName : std::string("none");
  };
  // Equal cost: the first in table order.
  EXPECT_EQ(run({DefaultVia(4, 5), DefaultVia(2, 5)}), "eth1");
  EXPECT_EQ(run({DefaultVia(2, 5), DefaultVia(4, 5)}), "eth0");
  // Route metric plus interface metric.
  EXPECT_EQ(run({DefaultVia(4, 5), DefaultVia(2, 5)}, [](FakeNetData& x) { x.Interfaces[3].Adapter.IPv4Metric = 10; }), "eth0");
  // The mesh adapter, loopback, down adapters and other families never win.
  EXPECT_EQ(run({DefaultVia(5, 0), DefaultVia(4, 50)}), "eth1");
  // lo is loopback and wlan0 is down, so neither route has a candidate.
  EXPECT_EQ(run({DefaultVia(1, 0), DefaultVia(3, 0)}), "none");
  // An IPv6 default route gives no IPv4 default.
  EXPECT_EQ(run({DefaultVia(4, 0, true)}), "none");
  // Disabling IPv4 on eth1 removes the only candidate.
  EXPECT_EQ(run({DefaultVia(4, 0)}, [](FakeNetData& x) { x.Interfaces[3].Adapter.IPv4Enabled = false; }), "none");
  EXPECT_EQ(run({}), "none");
  // A TUN adapter without the mesh description is an ordinary adapter.
  EXPECT_EQ(run({DefaultVia(5, 0), DefaultVia(4, 50)}, [](FakeNetData& x) { x.Interfaces[4].Adapter.Description = "tun0"; }),
            "NyxarVPN");

  FakeNetConfig cfg(d);
  Result<std::map<platform::Luid, uint32_t>> mtus = NonCorvaneMTUs(cfg);
  ASSERT_TRUE(mtus);
  // lo, eth0, wlan0 and eth1 remain; the tunnel at LUID 5 is left out.
  EXPECT_EQ(mtus->size(), 4u);  // all but the mesh adapter, the down one included
  EXPECT_EQ(mtus->count(5), 0u);
}

TEST(State, LocalAddresses) {
  FakeNetData d;
  d.Interfaces.push_back(Iface(1, "lo", {"127.0.0.1/8"}, platform::kFlagUp | platform::kFlagLoopback));
  d.Interfaces.push_back(Iface(2, "eth0", {"2001:db8::5/64", "2001:db8::1/64", "2001:db8::2/64", "2001:db8::3/64",
                                           "2001:db8::4/64", "10.0.0.2/24", "100.64.0.9/32"}));
  d.Interfaces.push_back(Iface(3, "zt0", {"10.9.9.9/24"}));
  FakeNetConfig cfg(d);
  Result<LocalAddrs> la = LocalAddresses(cfg);
  ASSERT_TRUE(la);
  // Two per /64, the mesh address dropped, ZeroTier skipped.
  EXPECT_EQ(la->Regular, (std::vector<Addr>{MustParseAddr("10.0.0.2"), MustParseAddr("2001:db8::1"),
                                            MustParseAddr("2001:db8::2")}));
  EXPECT_EQ(la->Loopback, std::vector<Addr>{MustParseAddr("127.0.0.1")});
  envknob::SetForTest("CV_DEBUG_FORCE_ALL_IPV6_ENDPOINTS", "true");
  Result<LocalAddrs> all = LocalAddresses(cfg);
  envknob::SetForTest("CV_DEBUG_FORCE_ALL_IPV6_ENDPOINTS", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Regular.size(), 6u);

  FakeNetData only;
  // No regular address exists, so link-local IPv4 and ULA IPv6 are promoted; fe80::7 is dropped in
  // any case.
  only.Interfaces.push_back(Iface(2, "eth0", {"169.254.7.7/16", "fd12::7/64", "fe80::7/64"}));
  FakeNetConfig cfg2(only);
  EXPECT_EQ(LocalAddresses(cfg2)->Regular, (std::vector<Addr>{MustParseAddr("169.254.7.7"), MustParseAddr("fd12::7")}));
}

TEST(State, ProxyAutoDetectionOutcomes) {
  struct Case {
    platform::ProxyDetection d;
    std::string pac;
    std::string line;  // empty: none
  } cases[] = {
      {{true, " http://wpad.example/wpad.dat ", 0, Error(), ""}, "http://wpad.example/wpad.dat", ""},
      {{true, "   ", 0, Error(), ""}, "", ""},
      {{true, "not a url", 0, Error(), ""}, "", "getPACWindows: invalid URL \"not a url\" from winhttp; ignoring"},
      {{true, std::nullopt, 0, Error(), ""}, "", "getPACWindows: unexpected success with nil result"},
      {{false, std::nullopt, platform::kAutoProxyDetectionFailed, Error::New("x"), "syscall.Errno"}, "", ""},
      {{false, std::nullopt, 12002, Error::New("The operation timed out"), "syscall.Errno"}, "",
       "getPACWindows: syscall.Errno=The operation timed out"},
  };
  // Every case runs against Machine(), whose eth0 sets HaveV4, so the detector is always
  // consulted. Each case yields a trimmed or empty PAC and at most one log line.
  for (const Case& c : cases) {
    FakeNetConfig cfg(Machine());
    platform::fake::FakeProxyDetector proxy;
    proxy.Set(c.d);
    LogLines std_log;
    SnapshotOptions o;
    o.proxy = &proxy;
    o.std_logf = std_log.logf();
    Result<State> s = GetState(cfg, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->PAC, c.pac);
    if (c.line.empty()) {
      EXPECT_TRUE(std_log.lines().empty()) << std_log.lines()[0];
    } else {
      EXPECT_EQ(std_log.lines(), std::vector<std::string>{c.line});
    }
  }
  // No usable address: no detection at all.
  FakeNetData none;
  // Only a loopback address leaves HaveV4 and HaveV6 false, so DetectAutoProxyURL must not run.
  none.Interfaces.push_back(Iface(1, "lo", {"127.0.0.1/8"}, platform::kFlagUp | platform::kFlagLoopback));
  FakeNetConfig cfg(none);
  platform::fake::FakeProxyDetector proxy;
  SnapshotOptions o;
  o.proxy = &proxy;
  ASSERT_TRUE(GetState(cfg, o));
  EXPECT_EQ(proxy.Calls(), 0);
}

TEST(State, Equality) {
  FakeNetConfig cfg(Machine());
  // Copies compare equal. An interface field, an extra prefix and the PAC string each break
  // equality alone.
  State a = *GetState(cfg);
  State b = a;
  EXPECT_TRUE(StatesEqual(&a, &b));
  EXPECT_TRUE(StatesEqual(nullptr, nullptr));
  EXPECT_FALSE(StatesEqual(&a, nullptr));
  b.Interface["eth0"].Iface->MTU = 1400;
  EXPECT_FALSE(StatesEqual(&a, &b));
  // b is reset to a copy before each change, so only one field differs.
  b = a;
  b.InterfaceIPs["eth0"].push_back(MustParsePrefix("fe80::9/64"));
  EXPECT_FALSE(StatesEqual(&a, &b));
  b = a;
  b.PAC = "http://x/";
  EXPECT_FALSE(StatesEqual(&a, &b));
}

}  // namespace
}  // namespace nyx::netmon
