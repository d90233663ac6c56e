// The rtnetlink network configuration and the sockets' interface binding against the real
// kernel, in network namespaces of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/test_require.h"
#include "platform/linux/netns_fd.h"
#include "platform/linux/netns_testing.h"
#include "platform/platform.h"

namespace nyx::platform::linux {
namespace {

// Full path, since RunTool looks nothing up on PATH.
constexpr const char* kIp = "/usr/sbin/ip";

// Ties each test to HaveNetns (root, the ip tool and /dev/net/tun), with this text as the reason.
#define REQUIRE_NETNS() NYX_TEST_REQUIRE(HaveNetns(), "network namespaces (run as root)")

// Looks the name up in the configuration's own interface list. Returns -1 when listing fails or no
// interface matches, so callers assert that the index is positive.
int IndexOf(NetConfig& cfg, std::string_view name) {
  Result<std::vector<NetInterface>> ifs = cfg.Interfaces();
  if (!ifs) return -1;
  for (const NetInterface& i : *ifs) {
    if (i.Name == name) return i.Index;
  }
  return -1;
}

// Prepends `ip -n <namespace>` so the command acts inside the test namespace. A failed assertion
// here returns from this helper only, which is why Build below is wrapped in
// ASSERT_NO_FATAL_FAILURE.
void MustIp(const TestNetns& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {kIp, "-n", ns.name()});
  Result<std::string> r = RunTool(args);
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(NetnsNetConfig, ReadsLinksAddressesRoutesAndTheBestInterface) {
  REQUIRE_NETNS();
  TestNetns ns("nc");
  ASSERT_FALSE(ns.err()) << ns.err().Text();
  MustIp(ns, {"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  MustIp(ns, {"link", "set", "v0", "up"});
  MustIp(ns, {"link", "set", "v1", "up"});
  MustIp(ns, {"addr", "add", "10.1.0.2/24", "dev", "v0"});
  // nodad skips duplicate address detection, so the IPv6 address is usable at once rather than
  // tentative.
  MustIp(ns, {"addr", "add", "fd00:1::2/64", "dev", "v0", "nodad"});
  MustIp(ns, {"route", "add", "default", "via", "10.1.0.1", "dev", "v0", "metric", "100"});
  // A TUN device with the alias set below, so Adapters reports it with the TUN type and the alias
  // as its description.
  MustIp(ns, {"tuntap", "add", "mode", "tun", "name", "cvt0"});
  MustIp(ns, {"link", "set", "cvt0", "alias", "Corvane Tunnel"});

  Result<Platform> st = NativeInNetns(ns.name());
  ASSERT_TRUE(st) << st.error().Text();
  NetConfig& cfg = *st->net_config;
  const int v0 = IndexOf(cfg, "v0");
  ASSERT_GT(v0, 0);

  Result<std::vector<NetInterface>> ifs = cfg.Interfaces();
  ASSERT_TRUE(ifs);
  for (const NetInterface& i : *ifs) {
    if (i.Name == "lo") {
      EXPECT_TRUE(i.IsLoopback() && i.IsUp());
    }
    if (i.Name == "v0") {
      EXPECT_TRUE(i.IsUp());
      // A veth end has a six-byte Ethernet address and, unless set otherwise, an MTU of 1500.
      EXPECT_EQ(i.HardwareAddr.size(), 6u);
      EXPECT_EQ(i.MTU, 1500);
    }
  }
  // Only Index is filled in, because the addresses are looked up by interface index.
  NetInterface v0ifc;
  v0ifc.Index = v0;
  Result<std::vector<Prefix>> addrs = cfg.InterfaceAddrs(v0ifc);
  ASSERT_TRUE(addrs);
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), MustParsePrefix("10.1.0.2/24")), addrs->end());
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), MustParsePrefix("fd00:1::2/64")), addrs->end());

  Result<std::vector<Route>> routes = cfg.Routes(AddressFamily::kIPv4);
  ASSERT_TRUE(routes);
  bool found_default = false;
  for (const Route& r : *routes) {
    // Holds for every entry: asking for IPv4 must yield no IPv6 routes.
    EXPECT_TRUE(r.Destination.Addr().Is4());
    if (r.Destination.Bits() == 0) {
      found_default = true;
      EXPECT_EQ(r.NextHop, MustParseAddr("10.1.0.1"));
      // On Linux a route's LUID is the interface index.
      EXPECT_EQ(r.InterfaceLUID, static_cast<Luid>(v0));
      EXPECT_EQ(r.Metric, 100u);
    }
  }
  EXPECT_TRUE(found_default);
  Result<int> best = cfg.BestInterface(MustParseAddr("192.0.2.7"));
  ASSERT_TRUE(best) << best.error().Text();
  EXPECT_EQ(*best, v0);

  Result<std::vector<Adapter>> adapters = cfg.Adapters();
  ASSERT_TRUE(adapters);
  int seen = 0;
  for (const Adapter& a : *adapters) {
    if (a.FriendlyName == "lo") {
      seen++;
      EXPECT_EQ(a.IfType, kIfTypeSoftwareLoopback);
    } else if (a.FriendlyName == "v0") {
      seen++;
      EXPECT_EQ(a.IfType, kIfTypeEthernet);
      EXPECT_EQ(a.OperStatus, IfOperStatus::kUp);
      EXPECT_EQ(a.LUID, static_cast<Luid>(v0));
    } else if (a.FriendlyName == "cvt0") {
      seen++;
      // The mesh adapter is recognised by type and description, as on Windows.
      EXPECT_EQ(a.IfType, kIfTypePropVirtual);
      EXPECT_EQ(a.Description, "Corvane Tunnel");
    }
  }
  EXPECT_EQ(seen, 3);
}

TEST(NetnsNetConfig, WritesAndNotifiesUntilUnregistered) {
  REQUIRE_NETNS();
  TestNetns ns("nw");
  ASSERT_FALSE(ns.err()) << ns.err().Text();
  MustIp(ns, {"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  MustIp(ns, {"link", "set", "d1", "up"});
  MustIp(ns, {"link", "set", "d0", "up"});
  Result<Platform> st = NativeInNetns(ns.name());
  ASSERT_TRUE(st);
  NetConfig& cfg = *st->net_config;
  const int d0 = IndexOf(cfg, "d0");
  ASSERT_GT(d0, 0);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<AddressChange> addr_changes;
  std::vector<RouteChange> route_changes;
  // Both registrations come before any change, so the notifications for the address and route
  // added below cannot be missed. The callbacks run on another thread, hence the mutex and
  // condition variable.
  auto areg = cfg.NotifyAddressChange([&](const AddressChange& c) {
    std::lock_guard l(mu);
    addr_changes.push_back(c);
    cv.notify_all();
  });
  ASSERT_TRUE(areg);
  auto rreg = cfg.NotifyRouteChange([&](const RouteChange& c) {
    std::lock_guard l(mu);
    route_changes.push_back(c);
    cv.notify_all();
  });
  ASSERT_TRUE(rreg);

  // An Error converts to true when set, so ASSERT_FALSE demands success.
  ASSERT_FALSE(cfg.AddAddress(static_cast<Luid>(d0), MustParsePrefix("10.7.0.1/24")));
  Route r{MustParsePrefix("198.51.100.0/24"), MustParseAddr("10.7.0.9"), 5, static_cast<Luid>(d0)};
  ASSERT_FALSE(cfg.AddRoute(r));
  // The same route twice is refused by the kernel, and the error says so.
  Error dup = cfg.AddRoute(r);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("file exists"), std::string::npos) << dup.Text();
  {
    std::unique_lock l(mu);
    // Waits up to five seconds. The predicate is rechecked after each callback's notify_all and
    // passes once both the address addition and the route have been reported.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] {
      bool a = false, rt = false;
      for (auto& c : addr_changes) a = a || (c.Address == MustParseAddr("10.7.0.1") && c.Kind == ChangeKind::kAdded);
      for (auto& c : route_changes) rt = rt || c.Destination == MustParsePrefix("198.51.100.0/24");
      return a && rt;
    }));
  }
  Result<std::vector<Route>> routes = cfg.Routes(AddressFamily::kIPv4);
  ASSERT_TRUE(routes);
  // The added route is found among those read back.
  EXPECT_NE(std::find(routes->begin(), routes->end(), r), routes->end());
  ASSERT_FALSE(cfg.DeleteRoute(r));
  ASSERT_FALSE(cfg.DeleteAddress(static_cast<Luid>(d0), MustParsePrefix("10.7.0.1/24")));
  IpInterfaceRow row;
  row.InterfaceLUID = static_cast<Luid>(d0);
  // Only the MTU is set in the row, and reading the IPv4 row back shows whether it took effect.
  row.NlMtu = 1400;
  ASSERT_FALSE(cfg.SetIpInterface(row));
  Result<IpInterfaceRow> got = cfg.GetIpInterface(static_cast<Luid>(d0), AddressFamily::kIPv4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NlMtu, 1400u);

  // After both unregistrations, the counts taken here must stay the same, even though ip adds an
  // address outside the library.
  ASSERT_FALSE((*areg)->Unregister());
  ASSERT_FALSE((*rreg)->Unregister());
  size_t na, nr;
  {
    std::lock_guard l(mu);
    na = addr_changes.size();
    nr = route_changes.size();
  }
  MustIp(ns, {"addr", "add", "10.8.0.1/24", "dev", "d0"});
  // Gives a stray notification time to arrive; the check can only show that none came within 100
  // ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard l(mu);
  EXPECT_EQ(addr_changes.size(), na);
  EXPECT_EQ(route_changes.size(), nr);
}

// Two links from a client namespace to a server namespace whose service address 10.9.0.1 is
// reachable through either; the client's default route prefers link a.
struct TwoLinks {
  // Members are destroyed in reverse order, so the platforms in cst and sst go before the
  // namespaces c and s are deleted. The optionals stay empty until Build fills them.
  TestNetns c{"cl"}, s{"sv"};
  int a0 = 0, b0 = 0;
  std::optional<Platform> cst, sst;

  void Build() {
    ASSERT_FALSE(c.err()) << c.err().Text();
    ASSERT_FALSE(s.err()) << s.err().Text();
    // The peer end is created straight in the server namespace.
    MustIp(c, {"link", "add", "a0", "type", "veth", "peer", "name", "a1", "netns", s.name()});
    MustIp(c, {"link", "add", "b0", "type", "veth", "peer", "name", "b1", "netns", s.name()});
    for (const char* l : {"a0", "b0"}) MustIp(c, {"link", "set", l, "up"});
    for (const char* l : {"a1", "b1"}) MustIp(s, {"link", "set", l, "up"});
    MustIp(c, {"addr", "add", "10.1.0.2/24", "dev", "a0"});
    MustIp(c, {"addr", "add", "10.2.0.2/24", "dev", "b0"});
    MustIp(s, {"addr", "add", "10.1.0.1/24", "dev", "a1"});
    MustIp(s, {"addr", "add", "10.2.0.1/24", "dev", "b1"});
    // The service address sits on the server's loopback as a /32, so either link reaches it.
    // Replies go back over the connected subnet of the sender.
    MustIp(s, {"addr", "add", "10.9.0.1/32", "dev", "lo"});
    // With both default routes present, the lower metric (100 via a0) wins when nothing else picks
    // the link.
    MustIp(c, {"route", "add", "default", "via", "10.1.0.1", "dev", "a0", "metric", "100"});
    MustIp(c, {"route", "add", "default", "via", "10.2.0.1", "dev", "b0", "metric", "200"});
    Result<Platform> x = NativeInNetns(c.name());
    ASSERT_TRUE(x);
    cst = *x;
    Result<Platform> y = NativeInNetns(s.name());
    ASSERT_TRUE(y);
    sst = *y;
    a0 = IndexOf(*cst->net_config, "a0");
    b0 = IndexOf(*cst->net_config, "b0");
    ASSERT_GT(a0, 0);
    ASSERT_GT(b0, 0);
  }
};

// The address the server sees a TCP client connect from.
Addr AcceptFrom(Listener& l) {
  // Five-second limit. On a failed accept the empty Addr is returned, so the caller's comparison
  // fails instead of the test hanging.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  Result<std::unique_ptr<Conn>> c = l.Accept(ctx);
  cancel();
  return c ? (*c)->RemoteAddr().Addr() : Addr();
}

SocketControl SetUnicastIf(uint32_t index) {
  return [index](std::string_view, std::string_view, RawSocket& s) {
    // The interface index goes in network byte order, the same form the raw setsockopt in the TCP
    // test uses.
    const uint32_t be = htonl(index);
    uint8_t v[4];
    std::memcpy(v, &be, 4);
    return s.SetOption(SocketOption::kIPUnicastIf, v);
  };
}

TEST(NetnsSockets, TcpIgnoresUnicastIfSoTheHookBindsToTheDevice) {
  REQUIRE_NETNS();
  TwoLinks net;
  ASSERT_NO_FATAL_FAILURE(net.Build());
  Result<std::unique_ptr<Listener>> l = net.sst->sockets->ListenTCP("tcp4", "10.9.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  const std::string dst = (*l)->Addr().String();

  // The kernel's own behaviour: IP_UNICAST_IF on a TCP socket does not steer the connection.
  {
    Result<std::shared_ptr<const NetnsFd>> nsfd = NetnsFd::Open(net.c.name());
    ASSERT_TRUE(nsfd);
    // A raw socket made in the client namespace, bypassing the platform's sockets, shows what the
    // kernel alone does.
    Result<int> fd = SocketIn(nsfd->get(), AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(fd);
    const uint32_t be = htonl(static_cast<uint32_t>(net.b0));
    ASSERT_EQ(::setsockopt(*fd, IPPROTO_IP, 50 /* IP_UNICAST_IF */, &be, sizeof(be)), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((*l)->Addr().Port());
    inet_pton(AF_INET, "10.9.0.1", &sin.sin_addr);
    ASSERT_EQ(::connect(*fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0) << errno;
    // The connection still leaves from a0's address 10.1.0.2. If the kernel ever steers it, this
    // expectation fails with the message given.
    EXPECT_EQ(AcceptFrom(**l), MustParseAddr("10.1.0.2")) << "Linux now honours IP_UNICAST_IF for TCP";
    ::close(*fd);
  }
  // The platform's option binds the TCP socket to the device: it leaves through link b.
  DialOptions opts;
  opts.Control = SetUnicastIf(static_cast<uint32_t>(net.b0));
  Result<std::unique_ptr<Conn>> c = net.cst->sockets->DialTCP(Context(), "tcp4", dst, opts);
  ASSERT_TRUE(c) << c.error().Text();
  // b0's local address shows that the platform's dial used link b.
  EXPECT_EQ((*c)->LocalAddr().Addr(), MustParseAddr("10.2.0.2"));
  EXPECT_EQ(AcceptFrom(**l), MustParseAddr("10.2.0.2"));
  // Without the option the default route's link is used.
  Result<std::unique_ptr<Conn>> plain = net.cst->sockets->DialTCP(Context(), "tcp4", dst, DialOptions{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(AcceptFrom(**l), MustParseAddr("10.1.0.2"));
}

TEST(NetnsSockets, UdpHonoursUnicastIf) {
  REQUIRE_NETNS();
  TwoLinks net;
  ASSERT_NO_FATAL_FAILURE(net.Build());
  Result<std::unique_ptr<PacketConn>> srv = net.sst->sockets->ListenUDP("udp4", "10.9.0.1:0");
  ASSERT_TRUE(srv);
  // Index 0 still runs the hook, setting the option to 0, and the datagram follows the default
  // route via a0.
  for (auto [index, want] : {std::pair{net.b0, "10.2.0.2"}, std::pair{0, "10.1.0.2"}}) {
    Result<std::unique_ptr<PacketConn>> cl =
        net.cst->sockets->ListenUDP("udp4", ":0", ListenOptions{SetUnicastIf(static_cast<uint32_t>(index))});
    ASSERT_TRUE(cl) << cl.error().Text();
    const uint8_t msg[] = {'h', 'i'};
    ASSERT_TRUE((*cl)->WriteTo(msg, (*srv)->LocalAddr()));
    uint8_t buf[16];
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    // Each round reads one datagram, and its source address shows which link it used.
    Result<Datagram> d = (*srv)->ReadFrom(buf, ctx);
    cancel();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->from.Addr(), MustParseAddr(want)) << "index " << index;
  }
}

}  // namespace
}  // namespace nyx::platform::linux
