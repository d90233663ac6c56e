// The Linux TUN adapter against the real kernel, in a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/test_require.h"
#include "platform/linux/netns_testing.h"
#include "platform/linux/process.h"
#include "platform/linux/tun.h"

namespace nyx::platform::linux {
namespace {

using namespace std::chrono_literals;

// Room kept in front of each packet for the caller's own use; Read and Write must leave those
// bytes alone.
constexpr size_t kOffset = 16;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with zero,
// carries are folded back in, and the result is inverted. Example: bytes 00 01 f2 03 sum to
// 0xf204, giving 0x0dfb.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// At least 28 bytes (20 IP plus 8 ICMP), IPv4, protocol 1 for ICMP, and ICMP type 8 at the offset
// that the header length gives.
bool IsEchoRequest(const uint8_t* p, size_t n) {
  return n >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[(p[0] & 0xf) * 4] == 8;
}

// The echo reply to an IPv4 echo request, made in place.
void TurnIntoEchoReply(uint8_t* p, size_t n) {
  std::array<uint8_t, 4> src;
  std::memcpy(src.data(), p + 12, 4);
  // The IP header checksum stays as it is, because swapping the two addresses does not change
  // their sum.
  std::memcpy(p + 12, p + 16, 4);
  std::memcpy(p + 16, src.data(), 4);
  const size_t ihl = static_cast<size_t>(p[0] & 0xf) * 4;
  uint8_t* icmp = p + ihl;
  // Type 0 is echo reply; the checksum field is zeroed before the sum is taken over the whole ICMP
  // message.
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  const uint16_t sum = Checksum(icmp, n - ihl);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
}

// Pops one event, or returns nothing after `timeout`; the default gives the watcher thread time to
// see the kernel's notification.
std::optional<uint32_t> NextEvent(TunDevice& dev, Duration timeout = 5s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto ev = dev.Events().Pop(ctx);
  cancel();
  return ev;
}

class TunTest : public ::testing::Test {
 protected:
  // Skips the test when it does not run as root. The device is created while this thread is inside
  // the test namespace, where the interface then stays.
  void SetUp() override {
    NYX_TEST_REQUIRE(HaveNetns(), "network namespaces and /dev/net/tun (run as root)");
    ns_.emplace("tun");
    ASSERT_FALSE(ns_->err()) << ns_->err().Text();
    // A per-process name: pid 1234567 gives nyxt34567, at most 9 characters, well within the 15
    // that IFNAMSIZ allows.
    name_ = Sprintf("nyxt%d", ::getpid() % 100000);
    EnterNetns in(ns_->Path());
    ASSERT_TRUE(in.ok());
    auto dev = LinuxTun::Create({.name = name_, .mtu = 1400});
    ASSERT_TRUE(dev) << dev.error().Text();
    dev_ = std::move(*dev);
  }
  void TearDown() override {
    if (dev_) {
      // Must succeed even when the test has already closed the device, since a second Close
      // returns no error.
      EXPECT_FALSE(dev_->Close());
    }
    dev_.reset();
    ns_.reset();
  }
  // Runs ip through the namespace's Exec, with the ip binary's path put in front of the arguments.
  Result<std::string> Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return ns_->Exec(std::move(args));
  }

  std::optional<TestNetns> ns_;
  std::string name_;
  std::unique_ptr<LinuxTun> dev_;
};

// LUID is the interface index on Linux, and each `ip -o link` line starts with "index: name".
TEST_F(TunTest, CreatesTheInterfaceWithItsNameAliasAndMTU) {
  auto name = dev_->Name();
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, name_);
  EXPECT_EQ(dev_->MTU(), 1400);
  auto link = Ip({"-o", "link", "show", "dev", name_});
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_NE(link->find("mtu 1400"), std::string::npos) << *link;
  EXPECT_NE(link->find("alias Corvane Tunnel"), std::string::npos) << *link;
  EXPECT_NE(link->find(Sprintf("%d: %s", dev_->IfIndex(), name_)), std::string::npos) << *link;
  EXPECT_EQ(dev_->LUID(), static_cast<uint64_t>(dev_->IfIndex()));
  // A new interface is down: no event until it comes up.
  EXPECT_FALSE(NextEvent(*dev_, 200ms));
}

TEST_F(TunTest, ReadsAPingAtTheOffsetAndWritesTheReply) {
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", name_}));
  ASSERT_TRUE(Ip({"link", "set", name_, "up"}));

  LinuxProcessLauncher launcher;
  ProcessOptions ping;
  ping.path = "/usr/sbin/ip";
  // Launched through `ip netns exec`, so ping runs inside the test namespace, where the interface
  // is.
  ping.args = {"netns", "exec", ns_->name(), "/usr/bin/ping", "-c", "1", "-W", "10", "10.77.0.2"};
  ping.output = OutputMode::kCombined;
  auto proc = launcher.Start(ping);
  ASSERT_TRUE(proc) << proc.error().Text();

  // Buffers of two sizes, the bytes in front of the offset marked to see they stay untouched.
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(2048, 0xa5));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {  // skip anything else the system sends
    auto n = dev_->Read(bufs, sizes, kOffset);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GE(*n, 1u);
    for (size_t k = 0; k < *n; ++k) {
      for (size_t j = 0; j < kOffset; ++j) ASSERT_EQ(store[k][j], 0xa5) << "byte " << j;
      uint8_t* p = store[k].data() + kOffset;
      if (answered || !IsEchoRequest(p, sizes[k])) continue;
      EXPECT_EQ(sizes[k], 84u);  // 20 IP + 8 ICMP + 56 data
      TurnIntoEchoReply(p, sizes[k]);
      // The reply span starts at the buffer, not at the offset, because Write skips `offset` bytes
      // itself.
      std::span<uint8_t> reply(store[k].data(), kOffset + sizes[k]);
      auto w = dev_->Write(std::span<const std::span<uint8_t>>(&reply, 1), kOffset);
      ASSERT_TRUE(w) << w.error().Text();
      EXPECT_EQ(*w, 1u);
      answered = true;
    }
  }
  ASSERT_TRUE(answered);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  auto res = (*proc)->Wait(ctx);
  cancel();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->status.Success()) << res->output;
}

// Changes are made with ip from outside and through ForceMTU, and each must show up as exactly one
// event from the watcher.
TEST_F(TunTest, ReportsUpDownAndMTUChanges) {
  ASSERT_TRUE(Ip({"link", "set", name_, "up"}));
  EXPECT_EQ(NextEvent(*dev_), static_cast<uint32_t>(TunEvent::kUp));

  // Changed from outside.
  ASSERT_TRUE(Ip({"link", "set", name_, "mtu", "1300"}));
  EXPECT_EQ(NextEvent(*dev_), static_cast<uint32_t>(TunEvent::kMTUUpdate));
  EXPECT_EQ(dev_->MTU(), 1300);

  // Forced: the interface follows, and the change is reported once.
  ASSERT_FALSE(dev_->ForceMTU(1350));
  // MTU() shows the new value at once, from ForceMTU's own store, before the event is popped.
  EXPECT_EQ(dev_->MTU(), 1350);
  // Only one kMTUUpdate, though both ForceMTU and the watcher see the change; the empty wait at
  // the end would catch a second one.
  EXPECT_EQ(NextEvent(*dev_), static_cast<uint32_t>(TunEvent::kMTUUpdate));
  auto link = Ip({"-o", "link", "show", "dev", name_});
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("mtu 1350"), std::string::npos) << *link;
  // Forcing the same MTU again changes nothing.
  ASSERT_FALSE(dev_->ForceMTU(1350));
  // An MTU the system refuses is an error and changes nothing.
  Error bad = dev_->ForceMTU(10);
  // Refused by the kernel, so mtu_ is never exchanged and no event is emitted.
  EXPECT_TRUE(bad);
  EXPECT_EQ(dev_->MTU(), 1350);

  ASSERT_TRUE(Ip({"link", "set", name_, "down"}));
  EXPECT_EQ(NextEvent(*dev_), static_cast<uint32_t>(TunEvent::kDown));
  EXPECT_FALSE(NextEvent(*dev_, 200ms));  // nothing twice
}

// The reader waits in Read for input; Close must wake it with kErrTunClosed, and every later call
// must fail the same way.
TEST_F(TunTest, CloseWakesABlockedReaderAndRemovesTheInterface) {
  std::vector<uint8_t> store(2048);
  std::span<uint8_t> buf(store);
  size_t size = 0;
  std::optional<Result<size_t>> got;
  std::thread reader([&] { got.emplace(dev_->Read(std::span(&buf, 1), std::span(&size, 1), kOffset)); });
  std::this_thread::sleep_for(100ms);  // let it block (the test holds either way)
  ASSERT_FALSE(dev_->Close());
  reader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), kErrTunClosed));

  // Closed for good: reads, writes and MTU changes fail; the event queue ends.
  EXPECT_TRUE(Is(dev_->Read(std::span(&buf, 1), std::span(&size, 1), kOffset).error(), kErrTunClosed));
  EXPECT_TRUE(Is(dev_->Write(std::span(&buf, 1), kOffset).error(), kErrTunClosed));
  EXPECT_TRUE(Is(dev_->ForceMTU(1300), kErrTunClosed));
  // Close also closed the queue, so Pop yields nothing.
  EXPECT_FALSE(dev_->Events().Pop());
  // Closing the tun descriptor removes the interface, so ip no longer finds it.
  EXPECT_FALSE(Ip({"link", "show", "dev", name_}));
}

// MTU 3000 lets a 2528-byte ping leave through the tun; the buffer has only 1500 bytes of room
// behind the offset, so that read comes back cut, Truncated spots it, and the packet is dropped.
TEST_F(TunTest, APacketLongerThanTheRoomIsDroppedAndTheNextOneRead) {
  ASSERT_FALSE(dev_->ForceMTU(3000));
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", name_}));
  ASSERT_TRUE(Ip({"link", "set", name_, "up"}));
  // Two pings: one too long for the buffer, then one that fits.
  ASSERT_TRUE(ns_->Exec({"/usr/bin/ping", "-c", "1", "-W", "0.2", "-s", "2500", "10.77.0.2"}).error());
  ASSERT_TRUE(ns_->Exec({"/usr/bin/ping", "-c", "1", "-W", "0.2", "-s", "100", "10.77.0.2"}).error());
  std::vector<uint8_t> store(kOffset + 1500);
  std::span<uint8_t> buf(store);
  size_t size = 0;
  // Skips whatever else arrives first, for up to ten reads.
  for (int i = 0; i < 10; ++i) {
    auto n = dev_->Read(std::span(&buf, 1), std::span(&size, 1), kOffset);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, 1u);
    if (IsEchoRequest(store.data() + kOffset, size)) break;
  }
  EXPECT_EQ(size, 128u);  // 20 + 8 + 100: the long one never showed, neither cut nor whole
}

// Both names fail. The first fails on its length (23 characters) before any system call; the
// second fails in TUNSETIFF, which refuses the slash with EINVAL.
TEST(TunCreate, RefusesBadNames) {
  NYX_TEST_REQUIRE(HaveNetns(), "network namespaces and /dev/net/tun (run as root)");
  TestNetns ns("tunname");
  ASSERT_FALSE(ns.err());
  EnterNetns in(ns.Path());
  ASSERT_TRUE(in.ok());
  auto long_name = LinuxTun::Create({.name = "a-name-that-is-too-long"});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().Text(), "create tun \"a-name-that-is-too-long\": interface name too long");
  auto slash = LinuxTun::Create({.name = "a/b"});
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().Text(), "create tun \"a/b\": invalid argument");
}

}  // namespace
}  // namespace nyx::platform::linux
