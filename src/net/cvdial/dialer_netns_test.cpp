// The system dial on the real kernel: a client namespace with physical links to a server
// namespace whose service address 10.9.0.1 sits behind them.
// Namespaces are a Linux facility: elsewhere this file is empty.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/metrics.h"
#include "base/test_require.h"
#include "net/cvdial/dialer.h"
#include "platform/linux/netns_testing.h"
#include "platform/platform.h"

namespace nyx::cvdial {
namespace {

using platform::linux::HaveNetns;
using platform::linux::RunTool;
using platform::linux::TestNetns;

// Returns 0 for a counter not registered yet, so baselines work before the first increment.
int64_t Counter(std::string_view name) {
  for (const auto& s : metrics::Snapshot()) {
    if (s.name == name) return s.value;
  }
  return 0;
}

// Runs the ip tool inside the given namespace. A failure ends only this helper, so callers in
// Build rely on ASSERT_NO_FATAL_FAILURE around Build.
void MustIp(const TestNetns& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/sbin/ip", "-n", ns.name()});
  Result<std::string> r = RunTool(args);
  ASSERT_TRUE(r) << r.error().Text();
}

// Two namespaces, each with its own platform. The client side runs the monitor and dialer, and the
// server side listens. The destructor closes the dialer before the monitor, because the monitor
// must outlive the dialer's Close.
struct Net {
  TestNetns c{"dc"}, s{"ds"};
  std::optional<platform::Platform> cst, sst;
  eventbus::Bus bus;
  std::unique_ptr<netmon::Monitor> mon;
  std::unique_ptr<Dialer> d;
  std::unique_ptr<platform::Listener> server;

  // Links a (10.1.0.0/24) and, when two, b (10.2.0.0/24).
  void Build(bool two_links) {
    ASSERT_FALSE(c.err()) << c.err().Text();
    ASSERT_FALSE(s.err()) << s.err().Text();
    // A veth pair whose far end goes straight into the server namespace, so each link joins the
    // two namespaces.
    MustIp(c, {"link", "add", "a0", "type", "veth", "peer", "name", "a1", "netns", s.name()});
    MustIp(c, {"link", "set", "a0", "up"});
    MustIp(s, {"link", "set", "a1", "up"});
    MustIp(c, {"addr", "add", "10.1.0.2/24", "dev", "a0"});
    MustIp(s, {"addr", "add", "10.1.0.1/24", "dev", "a1"});
    if (two_links) {
      MustIp(c, {"link", "add", "b0", "type", "veth", "peer", "name", "b1", "netns", s.name()});
      MustIp(c, {"link", "set", "b0", "up"});
      MustIp(s, {"link", "set", "b1", "up"});
      MustIp(c, {"addr", "add", "10.2.0.2/24", "dev", "b0"});
      MustIp(s, {"addr", "add", "10.2.0.1/24", "dev", "b1"});
    }
    // The service address sits only on the server's loopback. The client reaches it solely through
    // whichever default route the test installs.
    MustIp(s, {"addr", "add", "10.9.0.1/32", "dev", "lo"});
    Result<platform::Platform> x = platform::NativeInNetns(c.name());
    ASSERT_TRUE(x);
    cst = *x;
    Result<platform::Platform> y = platform::NativeInNetns(s.name());
    ASSERT_TRUE(y);
    sst = *y;
    // Port 0 lets the kernel pick a free port, and Dst reads it back.
    Result<std::unique_ptr<platform::Listener>> l = sst->sockets->ListenTCP("tcp4", "10.9.0.1:0");
    ASSERT_TRUE(l);
    server = std::move(*l);
  }
  void Start() {
    netmon::Options o;
    o.NetConfig = cst->net_config;
    o.Proxy = cst->proxy_detector;
    Result<std::unique_ptr<netmon::Monitor>> m = netmon::Monitor::New(bus, Logf(), o);
    ASSERT_TRUE(m) << m.error().Text();
    mon = std::move(*m);
    mon->Start();
    d = std::make_unique<Dialer>();
    d->SetSockets(cst->sockets);
    d->SetNetMon(mon.get());
    // SetBus comes after SetNetMon, so link changes finally arrive through the bus, not through
    // the monitor callback.
    d->SetBus(bus);
  }
  ~Net() {
    if (d) (void)d->Close();
    if (mon) (void)mon->Close();
  }
  std::string Dst() const { return server->Addr().String(); }
};

// A read that gets nothing within d fails with a deadline error, which shows the connection is
// still open.
Result<size_t> ReadFor(platform::Conn& c, Duration d) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  uint8_t buf[16];
  Result<size_t> r = c.Read(buf, ctx);
  cancel();
  return r;
}

TEST(NetnsDialer, MovingTheDefaultRouteClosesSystemConnectionsOnce) {
  NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)");
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Build(true));
  MustIp(n.c, {"route", "add", "default", "via", "10.1.0.1", "dev", "a0"});
  ASSERT_NO_FATAL_FAILURE(n.Start());
  ASSERT_EQ(n.mon->InterfaceState()->DefaultRouteInterface, "a0");

  std::vector<std::unique_ptr<platform::Conn>> clients, far;
  for (int i = 0; i < 3; i++) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    Result<std::unique_ptr<platform::Conn>> c = n.d->SystemDial(ctx, "tcp4", n.Dst());
    ASSERT_TRUE(c) << c.error().Text();
    clients.push_back(std::move(*c));
    Result<std::unique_ptr<platform::Conn>> a = n.server->Accept(ctx);
    cancel();
    ASSERT_TRUE(a);
    far.push_back(std::move(*a));
  }
  // Counters are process-wide, so the test compares against baselines, not against zero.
  const int64_t closes0 = Counter("cvdial_linkchange_closes");
  const int64_t changes0 = Counter("netmon_link_change");

  // An added address is a change, but not one that moves these connections.
  MustIp(n.c, {"addr", "add", "10.1.0.50/24", "dev", "a0"});
  // Wait for the snapshot that holds the new address, not for just any change.
  auto seesNewAddr = [&] {
    std::shared_ptr<const netmon::State> st = n.mon->InterfaceState();
    auto it = st->InterfaceIPs.find("a0");
    if (it == st->InterfaceIPs.end()) return false;
    return std::find(it->second.begin(), it->second.end(), MustParsePrefix("10.1.0.50/24")) != it->second.end();
  };
  // Polls every 10 ms for at most 5 seconds.
  for (int i = 0; i < 500 && !seesNewAddr(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seesNewAddr());
  ASSERT_GT(Counter("netmon_link_change"), changes0);
  // The far ends time out instead of seeing EOF, so the address change closed nothing.
  for (auto& f : far) {
    Result<size_t> r = ReadFor(*f, 100 * kMillisecond);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Text();
  }
  EXPECT_EQ(Counter("cvdial_linkchange_closes"), closes0);
  EXPECT_EQ(n.d->ActiveSysConns(), 3u);

  // The default route moves to link b: every connection closes, and the far end sees it.
  MustIp(n.c, {"route", "replace", "default", "via", "10.2.0.1", "dev", "b0"});
  // The far ends see EOF because the client side closed them.
  for (auto& f : far) {
    Result<size_t> r = ReadFor(*f, 5 * kSecond);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), platform::kErrEOF)) << r.error().Text();
  }
  // The client wrappers report a local close, not an EOF.
  for (auto& c : clients) {
    Result<size_t> r = ReadFor(*c, kSecond);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), platform::kErrNetClosing)) << r.error().Text();
  }
  // The counter rises once per change, not once per closed connection.
  EXPECT_EQ(Counter("cvdial_linkchange_closes"), closes0 + 1);
  EXPECT_EQ(n.d->ActiveSysConns(), 0u);
  EXPECT_EQ(n.mon->InterfaceState()->DefaultRouteInterface, "b0");
}

TEST(NetnsDialer, SystemDialLeavesThroughThePhysicalLinkBesideAMeshDefaultRoute) {
  NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)");
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Build(false));
  // The mesh adapter holds the preferred default route (an exit node); the physical one is
  // second.
  MustIp(n.c, {"tuntap", "add", "mode", "tun", "name", "cvt0"});
  MustIp(n.c, {"link", "set", "cvt0", "alias", "Corvane Tunnel"});
  MustIp(n.c, {"link", "set", "cvt0", "up"});
  MustIp(n.c, {"addr", "add", "100.64.0.5/32", "dev", "cvt0"});
  // The tunnel's default route has the lower metric, so the kernel prefers it for plain dials.
  MustIp(n.c, {"route", "add", "default", "dev", "cvt0", "metric", "0"});
  MustIp(n.c, {"route", "add", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
  ASSERT_NO_FATAL_FAILURE(n.Start());
  // The monitor reports the physical link, not the tunnel, as the default route interface.
  EXPECT_EQ(n.mon->InterfaceState()->DefaultRouteInterface, "a0");

  // A plain dial follows the routing table into the mesh adapter, where nothing answers.
  {
    platform::DialOptions o;
    o.Timeout = 500 * kMillisecond;
    // With no binding, the dial follows the kernel's preferred route and is expected to fail.
    Result<std::unique_ptr<platform::Conn>> plain = n.cst->sockets->DialTCP(Context(), "tcp4", n.Dst(), o);
    EXPECT_FALSE(plain) << "reached the server without binding";
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<std::unique_ptr<platform::Conn>> c = n.d->SystemDial(ctx, "tcp4", n.Dst());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().Addr(), MustParseAddr("10.1.0.2"));
  Result<std::unique_ptr<platform::Conn>> a = n.server->Accept(ctx);
  cancel();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->RemoteAddr().Addr(), MustParseAddr("10.1.0.2"));
  // A two-byte write that arrives proves the connection carries data, not just that it was
  // accepted.
  const uint8_t msg[] = {'o', 'k'};
  ASSERT_TRUE((*c)->Write(msg));
  Result<size_t> got = ReadFor(**a, 2 * kSecond);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);
}

}  // namespace
}  // namespace nyx::cvdial

#endif  // defined(__linux__)
