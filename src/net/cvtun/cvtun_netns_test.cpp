// The wrapper over a real TUN interface in a network namespace of its own: the kernel sends and
// receives through it, so addresses and checksums the wrapper writes are checked by the kernel.
// Namespaces are a Linux facility: elsewhere this file is empty.
#if defined(__linux__)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/test_require.h"
#include "net/cvaddr/cvaddr.h"
#include "net/cvtun/cvtun.h"
#include "net/cvtun/testing/cvtun_testing.h"
#include "platform/linux/netns_testing.h"
#include "platform/linux/tun.h"

namespace nyx::cvtun {
namespace {

using namespace std::chrono_literals;
using platform::linux::EnterNetns;
using platform::linux::HaveNetns;
using platform::linux::TestNetns;

const Addr kSelf = MustParseAddr("100.64.0.1");
const Addr kPeer = MustParseAddr("100.64.0.2");
const Addr kMasq = MustParseAddr("10.55.0.1");

// A UDP socket in the namespace, with a receive time limit.
class Udp {
 public:
  // Binds the wildcard address on the given port. A failed socket or bind is recorded for ok()
  // instead of stopping the constructor. The 10-second receive limit makes Recv give up rather
  // than hang a test.
  explicit Udp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && bound_; }
  // IPv4 only: exactly the four bytes of As4 are copied into the address. Returns true only when
  // the whole datagram was sent.
  bool SendTo(const Addr& a, uint16_t port, std::string_view data) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const auto b = a.As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(data.size());
  }
  // Yields nullopt on any receive error, expiry of the time limit included. A datagram longer than
  // the 2048-byte buffer comes back cut to that length.
  std::optional<std::string> Recv() {
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NetnsWrapperTest : public ::testing::Test {
 protected:
  // Order matters. The device is created while the thread is inside the namespace, so the
  // interface lives there. Its address and link state are then set through ns_->Exec. Start is
  // called once the interface is up, and the reader begins after it.
  void SetUp() override {
    NYX_TEST_REQUIRE(HaveNetns(), "network namespaces and /dev/net/tun (run as root)");
    ns_.emplace("cvtun");
    ASSERT_FALSE(ns_->err()) << ns_->err().Text();
    // The pid modulo 100000 has at most five digits, which keeps the name short: pid 1234567 gives
    // "cvt34567".
    name_ = Sprintf("cvt%d", ::getpid() % 100000);
    {
      EnterNetns in(ns_->Path());
      ASSERT_TRUE(in.ok());
      auto dev = platform::linux::LinuxTun::Create({.name = name_, .mtu = 1280});
      ASSERT_TRUE(dev) << dev.error().Text();
      w_ = Wrapper::Wrap(Logf(), std::move(*dev), nullptr, nullptr);
    }
    ASSERT_TRUE(ns_->Exec({"/usr/sbin/ip", "addr", "add", "100.64.0.1/10", "dev", name_}));
    ASSERT_TRUE(ns_->Exec({"/usr/sbin/ip", "link", "set", name_, "up"}));
    w_->Start();
    // The WireGuard device's part: read everything, keep the UDP packets.
    reader_ = std::thread([this] {
      // The reader runs until Read fails, then hands that error to readEnd_ once and returns. One
      // 2048-byte buffer is kept per batch slot, and each packet lands 24 bytes in, occupying
      // bytes 24 to 24 + sizes[i]. Only UDP packets are stored, so anything else the kernel emits
      // on the interface is ignored.
      std::vector<std::vector<uint8_t>> store(w_->BatchSize(), std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(bufs.size());
      for (;;) {
        Result<size_t> n = w_->Read(bufs, sizes, 24);
        if (!n.ok()) {
          readEnd_.set_value(n.error());
          return;
        }
        for (size_t i = 0; i < *n; ++i) {
          std::vector<uint8_t> p(store[i].begin() + 24, store[i].begin() + 24 + sizes[i]);
          packet::Parsed q;
          q.Decode(p);
          if (q.IPProto == packet::Proto::UDP) {
            // udp_ is only touched under mu_, and each stored packet wakes every ReadUdpTo waiter.
            MutexLock lock(mu_);
            udp_.push_back(std::move(p));
            cv_.NotifyAll();
          }
        }
      }
    });
  }
  // Close must come before join, because Close is what ends the reader's blocked Read. w_ is null
  // only when SetUp stopped before Wrap, and in that case no reader was started either.
  void TearDown() override {
    if (w_) {
      EXPECT_FALSE(w_->Close());
      if (reader_.joinable()) reader_.join();
    }
    ns_.reset();
  }
  // The first UDP packet the reader got for the port.
  std::optional<std::vector<uint8_t>> ReadUdpTo(uint16_t port) {
    // Rescans every stored packet on each wake and returns the first whose destination port
    // matches, or nullopt after 10 seconds. Packets are never removed, so a second call finds the
    // same one again.
    MutexLock lock(mu_);
    std::optional<std::vector<uint8_t>> found;
    cv_.WaitFor(lock, 10s, [&]() NYX_REQUIRES(mu_) {
      for (const auto& p : udp_) {
        packet::Parsed q;
        std::vector<uint8_t> c = p;
        q.Decode(c);
        if (q.Dst.Port() == port) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<TestNetns> ns_;
  std::string name_;
  std::shared_ptr<Wrapper> w_;
  std::thread reader_;
  // Set by the reader with the error that ended its loop; CloseEndsTheBlockedReader waits on it.
  std::promise<Error> readEnd_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::vector<uint8_t>> udp_ NYX_GUARDED_BY(mu_);
};

TEST_F(NetnsWrapperTest, PingToTheServiceAddressIsAnsweredByTheWrapper) {
  auto out = ns_->Exec({"/usr/bin/ping", "-n", "-c", "1", "-W", "10", "100.100.100.100"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_NE(out->find("1 received"), std::string::npos) << *out;
}

TEST_F(NetnsWrapperTest, OutboundMasqueradedAndInboundDelivered) {
  EnterNetns in(ns_->Path());
  ASSERT_TRUE(in.ok());
  // Built after EnterNetns, so the socket is bound to port 5300 inside the test's namespace.
  Udp sock(5300);
  ASSERT_TRUE(sock.ok());

  w_->SetFilter(testing::AllowAll());
  w_->SetWGConfig(testing::Config{{MustParsePrefix("100.64.0.1/32")},
                         {{{MustParsePrefix("100.64.0.2/32")}, kMasq}}});
  ASSERT_TRUE(sock.SendTo(kPeer, 9002, "passes"));
  auto got = ReadUdpTo(9002);
  ASSERT_TRUE(got);
  packet::Parsed q;
  q.Decode(*got);
  EXPECT_EQ(q.Src.Addr(), kMasq);  // our source towards the peer is the masquerade address
  EXPECT_TRUE(testing::ChecksumsValid(*got));

  // The peer's reply to the masquerade address reaches our socket: the kernel accepted the
  // rewritten destination and checksums.
  const std::string text = "reply through the wrapper";
  // The reply targets kMasq and the source port the outbound packet carried. The kernel delivers
  // it to sock only if the wrapper maps kMasq back to kSelf and leaves valid checksums.
  std::vector<uint8_t> reply = testing::TransportPacket(
      packet::Proto::UDP, AddrPort(kPeer, 9002), AddrPort(kMasq, q.Src.Port()), 0,
      std::vector<uint8_t>(text.begin(), text.end()));
  // 16 bytes of headroom ahead of the packet, matching the offset given to Write.
  std::vector<uint8_t> buf(16);
  buf.insert(buf.end(), reply.begin(), reply.end());
  std::span<uint8_t> one[] = {buf};
  auto n = w_->Write(one, 16);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1u);
  auto r = sock.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text);
}

TEST_F(NetnsWrapperTest, CloseEndsTheBlockedReader) {
  // The reader, blocked in Read, must end with kErrTunClosed within 10 seconds of Close.
  auto end = readEnd_.get_future();
  EXPECT_FALSE(w_->Close());
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(end.get(), kErrTunClosed));
}

}  // namespace
}  // namespace nyx::cvtun
#endif  // __linux__
