// The system's TUN adapter as the device's Tun, with the platform's in-memory adapter standing
// in for the system: packets, link events and the adapter's closing reach the device as the
// device's own Tun would report them.
#include "wireguard/os/platform_tun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "platform/fake/tun.h"
#include "wireguard/testing/test_pair.h"

namespace nyx::wireguard {
namespace {

// Device A over the fake adapter, device B over an in-memory Tun, on one in-memory network.
struct AdapterPair {
  VirtualClock clock;
  std::shared_ptr<MemNetwork> net = std::make_shared<MemNetwork>();
  platform::fake::FakeTun* adapter = nullptr;  // owned by tun_a
  std::shared_ptr<PlatformTun> tun_a;
  std::shared_ptr<MemTun> tun_b = std::make_shared<MemTun>();
  std::atomic<int> errors{0};
  std::unique_ptr<Device> a, b;
  NoisePrivateKey key_a = NoisePrivateKey::Generate(), key_b = NoisePrivateKey::Generate();

  AdapterPair() {
    auto fake = std::make_unique<platform::fake::FakeTun>(platform::TunOptions{.name = "wg0", .mtu = 1380});
    adapter = fake.get();
    tun_a = std::make_shared<PlatformTun>(std::move(fake));
    const Logf count_errors([this](const SourceLocation&, std::string_view) { ++errors; });
    a = std::make_unique<Device>(tun_a, std::make_shared<MemBind>(net),
                                 DeviceOptions{.log = {.error = count_errors}, .clock = &clock});
    b = std::make_unique<Device>(tun_b, std::make_shared<MemBind>(net), DeviceOptions{.clock = &clock});
    EXPECT_FALSE(a->IpcSet(Sprintf("private_key=%s\nlisten_port=51001\npublic_key=%s\n"
                                   "endpoint=127.0.0.1:51002\nallowed_ip=10.0.0.2/32\n",
                                   key_a.Hex(), key_b.PublicKey().Hex())));
    EXPECT_FALSE(b->IpcSet(Sprintf("private_key=%s\nlisten_port=51002\npublic_key=%s\n"
                                   "endpoint=127.0.0.1:51001\nallowed_ip=10.0.0.1/32\n",
                                   key_b.Hex(), key_a.PublicKey().Hex())));
    EXPECT_FALSE(b->Up());
  }
  ~AdapterPair() {
    a->Close();
    b->Close();
  }
};

TEST(PlatformTun, CarriesPacketsAndFollowsTheAdaptersLink) {
  AdapterPair t;
  // The adapter's link coming up brings the device up; its MTU is the adapter's.
  EXPECT_EQ(t.a->ListenPort(), 0);
  t.adapter->SetUp(true);
  ASSERT_TRUE(WaitUntil([&] { return t.a->ListenPort() == 51001; }));
  EXPECT_EQ(DeviceTestAccess::Impl(*t.a).mtu.load(), 1380);

  const auto out = Ipv4Packet("10.0.0.1", "10.0.0.2", "from the system");
  t.adapter->Inject(out);
  EXPECT_EQ(t.tun_b->TakeWritten(kWait), out);
  const auto back = Ipv4Packet("10.0.0.2", "10.0.0.1", "to the system");
  t.tun_b->Inject(back);
  const CancelableContext wait = WithTimeout(Context::Background(), kWait);
  EXPECT_EQ(t.adapter->NextWritten(wait.ctx), back);

  t.adapter->SetMTUFromOutside(1300);
  EXPECT_TRUE(WaitUntil([&] { return DeviceTestAccess::Impl(*t.a).mtu.load() == 1300; }));
  t.adapter->SetUp(false);
  EXPECT_TRUE(WaitUntil([&] { return t.a->ListenPort() == 0; }));
  EXPECT_EQ(t.errors.load(), 0);
}

// The adapter closing is the device's Tun going away: the device is done, and says so without
// taking the adapter's closed error for a failed read.
TEST(PlatformTun, TheAdapterClosingEndsTheDevice) {
  AdapterPair t;
  ASSERT_FALSE(t.a->Done().Done());
  EXPECT_FALSE(t.adapter->Close());
  EXPECT_TRUE(t.a->Done().WaitFor(kWait));
  EXPECT_EQ(t.errors.load(), 0);
}

}  // namespace
}  // namespace nyx::wireguard
