/*
 * Tests the dialer's system dials, its closing of connections on link changes, its peer-API dial
 * checks and its setters, against fake platform sockets and a fake network configuration. Each
 * test that dials builds a Fixture, which wires a bus, a network monitor over a one-interface fake
 * machine, and the fake sockets into a Dialer. Link changes are fed in by publishing ChangeDelta
 * events on the same bus the dialer was given. Their effects are awaited with Eventually because
 * they are seen off the test thread. Counter reads the process-wide metrics so a test can compare
 * a counter before and after an event.
 */
#include "net/cvdial/dialer.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/metrics.h"
#include "net/cvdial/test_wait.h"
#include "platform/fake/netconfig.h"
#include "platform/fake/sockets.h"
#include "util/eventbus/publisher.h"

namespace nyx::cvdial {
namespace {

using platform::fake::FakeConn;
using platform::fake::FakeNetConfig;
using platform::fake::FakeNetData;
using platform::fake::FakeSockets;

// Searches the current metrics snapshot by name; a counter never registered reads as 0, so a
// baseline can be taken before its first increment.
int64_t Counter(std::string_view name) {
  for (const auto& s : metrics::Snapshot()) {
    if (s.name == name) return s.value;
  }
  return 0;
}

FakeNetData Machine() {
  FakeNetData d;
  platform::fake::FakeInterface eth;
  eth.Ifc = {7, 1500, "eth0", {}, platform::kFlagUp};
  eth.Addrs = {MustParsePrefix("192.168.1.10/24")};
  eth.Adapter.IfType = platform::kIfTypeEthernet;
  eth.Adapter.OperStatus = platform::IfOperStatus::kUp;
  eth.Adapter.IPv4Enabled = eth.Adapter.IPv6Enabled = true;
  d.Interfaces.push_back(eth);
  d.Routes.push_back({MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.168.1.1"), 0, 7});
  return d;
}

// All addresses go under eth0 whatever def names, so a state can move the default route without
// moving an address; an empty def means no default route.
std::shared_ptr<netmon::State> StateWith(std::string def, std::vector<std::string> addrs) {
  auto s = std::make_shared<netmon::State>();
  s->DefaultRouteInterface = def;
  for (auto& a : addrs) s->InterfaceIPs["eth0"].push_back(MustParsePrefix(a));
  return s;
}

// Members initialise in declaration order, so the bus exists before pubc and pub are made from it;
// the monitor is built in the body because it needs cfg.
struct Fixture {
  eventbus::Bus bus;
  std::shared_ptr<FakeNetConfig> cfg = std::make_shared<FakeNetConfig>(Machine());
  std::shared_ptr<FakeSockets> socks = std::make_shared<FakeSockets>();
  std::unique_ptr<netmon::Monitor> mon;
  Dialer d;
  eventbus::Client pubc = bus.Client("test");
  eventbus::Publisher<netmon::ChangeDelta> pub = eventbus::Publish<netmon::ChangeDelta>(pubc);

  Fixture() {
    netmon::Options o;
    o.NetConfig = cfg;
    o.Proxy = std::make_shared<platform::fake::FakeProxyDetector>();
    // The monitor reads interfaces and routes from the fake machine and proxy settings from a fake
    // detector, and posts on the fixture's bus.
    mon = std::move(*netmon::Monitor::New(bus, Logf(), o));
    d.SetSockets(socks);
    d.SetNetMon(mon.get());
    d.SetBus(bus);
  }
  // Closes the dialer first, then the publishing client, then the monitor; results are ignored
  // because a test may already have closed the dialer itself.
  ~Fixture() {
    (void)d.Close();
    pubc.Close();
    (void)mon->Close();
  }
};

// A bare Dialer refuses to dial without a monitor; in a fixture it dials, counts the connection,
// closes it on Close and then fails with kErrNetClosing.
TEST(Dialer, SystemDialNeedsAMonitorAndFailsOnceClosed) {
  Dialer d;
  Result<std::unique_ptr<platform::Conn>> c = d.SystemDial(Context(), "tcp", "192.0.2.1:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "SystemDial requires a netmon.Monitor; call SetNetMon first");
  Fixture f;
  Result<std::unique_ptr<platform::Conn>> open = f.d.SystemDial(Context(), "tcp", "192.0.2.1:443");
  ASSERT_TRUE(open);
  EXPECT_EQ(f.d.ActiveSysConns(), 1u);
  (void)f.d.Close();
  // Close reaches the fake socket even though the caller still holds its handle in open.
  EXPECT_TRUE(f.socks->Conns()[0]->Closed());
  Result<std::unique_ptr<platform::Conn>> after = f.d.SystemDial(Context(), "tcp", "192.0.2.1:443");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), platform::kErrNetClosing));
  EXPECT_EQ(after.error().Text(), "use of closed network connection");
}

// The dial sets exactly one socket option, the unicast interface, to the default route's interface
// index 7 as four big-endian bytes: {0, 0, 0, 7}.
TEST(Dialer, SystemDialBindsToTheDefaultInterface) {
  Fixture f;
  ASSERT_TRUE(f.d.SystemDial(Context(), "tcp4", "192.0.2.1:443"));
  auto opts = f.socks->Options();
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].Option, platform::SocketOption::kIPUnicastIf);
  EXPECT_EQ(opts[0].Value, (std::vector<uint8_t>{0, 0, 0, 7}));  // network byte order
  f.socks->ClearOptions();
  // The dial's error comes back unchanged.
  f.socks->SetDialError(Error::New("connection refused"));
  // A failed dial is wrapped as "dial <network> <address>: <cause>" and leaves no connection
  // counted as active.
  Result<std::unique_ptr<platform::Conn>> c = f.d.SystemDial(Context(), "tcp4", "192.0.2.1:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp4 192.0.2.1:443: connection refused");
  EXPECT_EQ(f.d.ActiveSysConns(), 0u);
}

// Each case opens two connections, then publishes one change from old_state to new_state; when
// closes is set both must close and the counter rise by exactly one, once per event rather than
// per connection.
TEST(Dialer, LinkChangesCloseTheAffectedConnections) {
  struct Case {
    const char* what;
    std::shared_ptr<netmon::State> old_state, new_state;
    bool closes;
  } cases[] = {
      {"default route moved", StateWith("eth0", {"192.168.1.10/24"}), StateWith("wlan0", {"192.168.1.10/24"}), true},
      {"address added", StateWith("eth0", {"192.168.1.10/24"}), StateWith("eth0", {"192.168.1.10/24", "10.0.0.5/8"}),
       false},
      {"local address gone", StateWith("eth0", {"192.168.1.10/24"}), StateWith("eth0", {"10.0.0.5/8"}), true},
      {"no default route left", StateWith("eth0", {"192.168.1.10/24"}), StateWith("", {"192.168.1.10/24"}), true},
      {"first state", nullptr, StateWith("eth0", {"192.168.1.10/24"}), false},
  };
  for (const Case& c : cases) {
    Fixture f;
    Result<std::unique_ptr<platform::Conn>> first = f.d.SystemDial(Context(), "tcp", "192.0.2.1:443");
    ASSERT_TRUE(first);
    Result<std::unique_ptr<platform::Conn>> second = f.d.SystemDial(Context(), "tcp", "192.0.2.2:443");
    ASSERT_TRUE(second);
    // The metrics are process-wide and persist across cases, so the counter is compared with its
    // value just before this case's event.
    const int64_t closes0 = Counter("cvdial_linkchange_closes");
    // The dialer hears this on the bus it was given with SetBus.
    f.pub.Publish(netmon::ChangeDelta{c.old_state, c.new_state, true, false});
    if (c.closes) {
      ASSERT_TRUE(Eventually([&] { return f.socks->Conns()[0]->Closed() && f.socks->Conns()[1]->Closed(); })) << c.what;
      EXPECT_EQ(Counter("cvdial_linkchange_closes"), closes0 + 1) << c.what;
      EXPECT_EQ(f.d.ActiveSysConns(), 0u);
      // A connection the dialer already closed is not closed again by its owner.
      (void)(*second)->Close();
      // Gives a second, asynchronous close time to appear before the close count is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(f.socks->Conns()[1]->Closes(), 1) << c.what;
    } else {
      // Nothing signals that no close will come, so the test waits 30 ms and then checks that none
      // arrived.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(f.socks->Conns()[0]->Closed()) << c.what;
      EXPECT_EQ(Counter("cvdial_linkchange_closes"), closes0) << c.what;
      EXPECT_EQ(f.d.ActiveSysConns(), 2u);
    }
  }
}

// Dropping the returned handle at the end of the scope closes the fake socket and takes it off the
// active count, possibly asynchronously.
TEST(Dialer, DroppingTheConnectionClosesIt) {
  Fixture f;
  { ASSERT_TRUE(f.d.SystemDial(Context(), "tcp", "192.0.2.1:443")); }
  ASSERT_TRUE(Eventually([&] { return f.socks->Conns()[0]->Closed(); }));
  EXPECT_EQ(f.d.ActiveSysConns(), 0u);
}

// Peer-API dials accept only tcp and a literal ip:port; once sockets are set the dial succeeds and
// sets no socket option, unlike SystemDial.
TEST(Dialer, PeerAPIDialErrors) {
  Dialer d;
  Result<std::unique_ptr<platform::Conn>> u = d.dialPeerAPI(Context(), "udp", "100.64.0.2:1234");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "peerAPI dial requires tcp; \"udp\" not supported");
  Result<std::unique_ptr<platform::Conn>> n = d.dialPeerAPI(Context(), "tcp", "peer.example:1234");
  ASSERT_FALSE(n);
  // rfind with position 0 is a starts-with check on the message prefix.
  EXPECT_EQ(n.error().Text().rfind("peerAPI dial requires ip:port, not name resolution: ", 0), 0u) << n.error().Text();
  // No socket hook: the peer API follows the routing table into the mesh.
  auto socks = std::make_shared<FakeSockets>();
  d.SetSockets(socks);
  ASSERT_TRUE(d.dialPeerAPI(Context(), "tcp", "100.64.0.2:1234"));
  EXPECT_TRUE(socks->Options().empty());
}

TEST(Dialer, Setters) {
  Dialer d;
  d.SetTUNName("NyxarVPN");
  EXPECT_EQ(d.TUNName(), "NyxarVPN");
  EXPECT_EQ(d.NetMon(), nullptr);
  EXPECT_EQ(d.Routes(), nullptr);
  d.SetRoutes({MustParsePrefix("0.0.0.0/0"), MustParsePrefix("100.64.0.0/10")}, {MustParsePrefix("192.168.0.0/16")});
  auto t = d.Routes();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Lookup(MustParseAddr("8.8.8.8")), 1);
  EXPECT_EQ(*t->Lookup(MustParseAddr("192.168.4.4")), 0);
  d.SetRoutes({}, {});
  EXPECT_EQ(d.Routes(), nullptr);

  const auto node = [](std::string name, std::vector<Prefix> addrs) {
    corvcfg::Node n;
    n.Name = std::move(name);
    n.Addresses = std::move(addrs);
    return corvcfg::NodeView(std::move(n));
  };
  netmap::NetworkMap nm;
  // The map's suffix is that of the self node's name: corv.example.
  nm.SelfNode = node("Me.corv.example.", {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")});
  nm.Peers = {node("peer1.corv.example.", {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")}),
              node("", {MustParsePrefix("100.64.0.3/32")})};
  nm.DNS.ExtraRecords = {{"db.corv.example", "", "100.64.0.9"}, {"txt.corv.example", "TXT", "hello"}};
  d.SetNetMap(nm);
  // The nameless peer gets no entry, and of the extra records only the one with an empty type is
  // kept; the TXT record is left out.
  EXPECT_EQ(d.DNSMap(), (std::map<std::string, Addr>{{"me.corv.example", MustParseAddr("100.64.0.1")},
                                                     {"me", MustParseAddr("100.64.0.1")},
                                                     {"peer1.corv.example", MustParseAddr("100.64.0.2")},
                                                     {"peer1", MustParseAddr("100.64.0.2")},
                                                     {"db.corv.example", MustParseAddr("100.64.0.9")}}));
  // A self node without IPv4: peers are reached by IPv6.
  nm.SelfNode = node("Me.corv.example.", {MustParsePrefix("fd7a:115c:a1e0::1/128")});
  d.SetNetMap(nm);
  EXPECT_EQ(d.DNSMap().at("peer1"), MustParseAddr("fd7a:115c:a1e0::2"));
  d.SetExitDNSDoH("http://100.64.0.7:8080/dns-query");
  EXPECT_EQ(d.ExitDNSDoH(), "http://100.64.0.7:8080/dns-query");
}

}  // namespace
}  // namespace nyx::cvdial
