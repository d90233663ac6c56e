#include "net/netns/netns.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/envknob.h"
#include "platform/fake/netconfig.h"
#include "platform/fake/sockets.h"

namespace nyx::netns {
namespace {

using platform::SocketOption;
using platform::fake::FakeNetConfig;
using platform::fake::FakeNetData;
using platform::fake::FakeSockets;

platform::fake::FakeInterface Iface(int index, std::string name, uint32_t type = platform::kIfTypeEthernet,
                                    std::string desc = "") {
  platform::fake::FakeInterface f;
  f.Ifc = {index, 1500, std::move(name), {}, platform::kFlagUp};
  f.Adapter.IfType = type;
  f.Adapter.Description = std::move(desc);
  f.Adapter.OperStatus = platform::IfOperStatus::kUp;
  f.Adapter.IPv4Enabled = f.Adapter.IPv6Enabled = true;
  return f;
}

// eth0 (index 7) holds both default routes; wlan0 (9) is another physical link; the mesh
// adapter (12) holds the exit node's routes.
FakeNetData Machine() {
  FakeNetData d;
  d.Interfaces = {Iface(7, "eth0"), Iface(9, "wlan0"),
                  Iface(12, "NyxarVPN", platform::kIfTypePropVirtual, "Corvane Tunnel")};
  d.Routes = {{MustParsePrefix("0.0.0.0/0"), Addr(), 0, 12},
              {MustParsePrefix("0.0.0.0/0"), MustParseAddr("192.168.1.1"), 10, 7},
              {MustParsePrefix("::/0"), Addr(), 10, 7}};
  d.Best = {{MustParseAddr("203.0.113.5"), 12}, {MustParseAddr("192.168.50.1"), 9}, {MustParseAddr("2001:db8::1"), 9}};
  return d;
}

std::vector<uint8_t> V4(uint32_t i) {
  auto a = UnicastIfValue4(i);
  return {a.begin(), a.end()};
}
std::vector<uint8_t> V6(uint32_t i) {
  auto a = UnicastIfValue6(i);
  return {a.begin(), a.end()};
}

struct Fixture {
  eventbus::Bus bus;
  std::shared_ptr<FakeNetConfig> cfg = std::make_shared<FakeNetConfig>(Machine());
  std::shared_ptr<FakeSockets> socks = std::make_shared<FakeSockets>();
  std::unique_ptr<netmon::Monitor> mon;
  Fixture() {
    netmon::Options o;
    o.NetConfig = cfg;
    o.Proxy = std::make_shared<platform::fake::FakeProxyDetector>();
    mon = std::move(*netmon::Monitor::New(bus, Logf(), o));
  }
  ~Fixture() { (void)mon->Close(); }
  // The options the hook sets for one dial.
  std::vector<std::pair<SocketOption, std::vector<uint8_t>>> Dial(std::string_view network, std::string_view addr,
                                                                  Error* err = nullptr) {
    socks->ClearOptions();
    platform::DialOptions o;
    o.Control = Control(Logf(), mon.get());
    Result<std::unique_ptr<platform::Conn>> c = socks->DialTCP(Context(), network, addr, o);
    if (err != nullptr) *err = c ? Error() : c.error();
    std::vector<std::pair<SocketOption, std::vector<uint8_t>>> out;
    for (auto& r : socks->Options()) out.emplace_back(r.Option, r.Value);
    return out;
  }
};

using Opts = std::vector<std::pair<SocketOption, std::vector<uint8_t>>>;

TEST(ControlC, BindsToTheDefaultInterface) {
  Fixture f;
  // The index travels in network byte order for IPv4 and host order for IPv6.
  EXPECT_EQ(V4(7), (std::vector<uint8_t>{0, 0, 0, 7}));
  EXPECT_EQ(V4(0x01020304), (std::vector<uint8_t>{1, 2, 3, 4}));
  uint32_t host = 0;
  std::memcpy(&host, V6(0x01020304).data(), 4);
  EXPECT_EQ(host, 0x01020304u);
  // The exit node's default route through the mesh adapter is skipped.
  EXPECT_EQ(f.Dial("tcp4", "203.0.113.5:443"), (Opts{{SocketOption::kIPUnicastIf, V4(7)}}));
  EXPECT_EQ(f.Dial("tcp6", "[2001:db8::1]:443"), (Opts{{SocketOption::kIPv6UnicastIf, V6(7)}}));
  EXPECT_EQ(f.Dial("tcp", "203.0.113.5:443"),
            (Opts{{SocketOption::kIPUnicastIf, V4(7)}, {SocketOption::kIPv6UnicastIf, V6(7)}}));
  // Loopback destinations are left alone.
  EXPECT_EQ(f.Dial("tcp", "127.0.0.1:80"), Opts{});
  EXPECT_EQ(f.Dial("tcp", "[::1]:80"), Opts{});
  // Listening sockets take the default interface of their family.
  f.socks->ClearOptions();
  Result<std::unique_ptr<platform::PacketConn>> pc = Listener(Logf(), f.mon.get(), f.socks).ListenPacket("udp4", "0.0.0.0:0");
  ASSERT_TRUE(pc);
  ASSERT_EQ(f.socks->Options().size(), 1u);
  EXPECT_EQ(f.socks->Options()[0].Value, V4(7));
  // Without a default route of a family, index 0 removes any binding.
  f.cfg->Update([](FakeNetData& d) { d.Routes.pop_back(); });
  EXPECT_EQ(f.Dial("tcp6", "[2001:db8::1]:443"), (Opts{{SocketOption::kIPv6UnicastIf, V6(0)}}));
}

TEST(ControlC, BindsByRouteWhenSwitchedOn) {
  Fixture f;
  SetBindToInterfaceByRoute(true);
  // The best interface towards the destination, unless that is the mesh adapter.
  EXPECT_EQ(f.Dial("tcp4", "192.168.50.1:22"), (Opts{{SocketOption::kIPUnicastIf, V4(9)}}));
  EXPECT_EQ(f.Dial("tcp4", "203.0.113.5:443"), (Opts{{SocketOption::kIPUnicastIf, V4(7)}}));
  // Over "tcp" the family the destination does not use gets 0.
  EXPECT_EQ(f.Dial("tcp", "192.168.50.1:22"),
            (Opts{{SocketOption::kIPUnicastIf, V4(9)}, {SocketOption::kIPv6UnicastIf, V6(0)}}));
  EXPECT_EQ(f.Dial("tcp", "[2001:db8::1]:22"),
            (Opts{{SocketOption::kIPUnicastIf, V4(0)}, {SocketOption::kIPv6UnicastIf, V6(9)}}));
  // A failing lookup fails the dial.
  Error err;
  f.Dial("tcp4", "198.51.100.1:80", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp4 198.51.100.1:80: getInterfaceIndex(198.51.100.1): interfaceIndexFor: no route to 198.51.100.1");
  SetBindToInterfaceByRoute(false);
  f.cfg->Update([](FakeNetData& d) { d.AdaptersErr = Error::New("adapters unavailable"); });
  f.Dial("tcp4", "203.0.113.5:443", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp4 203.0.113.5:443: defaultInterfaceIndex(AF_INET): adapters unavailable");
}

TEST(ControlC, HookErrorsNameTheOption) {
  Fixture f;
  class Failing : public platform::RawSocket {
   public:
    bool IsIPv6() const override { return false; }
    platform::SocketKind Kind() const override { return platform::SocketKind::kStream; }
    Error SetOption(SocketOption, std::span<const uint8_t>) override { return Error::New("operation not permitted"); }
  } s;
  Error err = controlC(Logf(), *f.mon, "tcp4", "203.0.113.5:443", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bindSocket4(7): operation not permitted");
  err = controlC(Logf(), *f.mon, "tcp6", "[2001:db8::1]:443", s);
  EXPECT_EQ(err.Text(), "bindSocket6(7): operation not permitted");
  // Networks that are neither TCP nor UDP are left alone.
  EXPECT_FALSE(controlC(Logf(), *f.mon, "unix", "/tmp/x", s));
}

}  // namespace
}  // namespace nyx::netns
