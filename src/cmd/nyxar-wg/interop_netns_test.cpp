// nyxar-wg against the WireGuard implementation Debian ships (wireguard-go) and against itself,
// each side in a network namespace of its own, joined by a veth pair. Both sides are configured
// with `wg`; traffic is real ping and iperf3, and a TCP transfer whose bytes are checked at the
// far end (the tunnel cuts and joins TCP segments itself, and computes their checksums, so
// TCP's own check alone would not see bytes put in the wrong place). Every scenario is bounded
// by time limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "platform/linux/netns_testing.h"
#include "platform/linux/process.h"

namespace nyx::platform::linux {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWg = "/usr/bin/wg";
constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kPing = "/usr/bin/ping";
constexpr const char* kIperf3 = "/usr/bin/iperf3";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr uint16_t kPort = 51820;
// Short enough that the rekey scenario sees several handshakes of one session.
constexpr const char* kRekeyAfter = "3s";

bool HaveTools() {
  for (const char* p : {kWg, kWireguardGo, kPing, kIperf3}) {
    if (::access(p, X_OK) != 0) return false;
  }
  return true;
}

enum class Impl {
  kNyxarWg,            // with the batching UDP bind
  kNyxarWgOnePerCall,  // with the bind that moves one datagram per call, like the agent's
  kNyxarWgWrapped,     // batching bind, behind the TUN wrapper with a filter (NYX_WG_FILTER_RULES)
  kWireguardGo,
};

struct PeerDump {
  int64_t latest_handshake = 0;  // unix seconds; 0: never
  uint64_t rx = 0, tx = 0;
};

// One end: a namespace with its half of the veth pair and a WireGuard interface in it.
struct Side {
  Side(std::string tag, int n) : ns(tag), index(n) {}
  TestNetns ns;
  int index;  // 1 or 2: the last byte of its addresses
  std::string ifname;
  std::string key_file;
  std::string public_key;
  std::unique_ptr<Process> proc;

  std::string Underlay() const { return Sprintf("10.200.0.%d", index); }
  std::string Tunnel() const { return Sprintf("10.201.0.%d", index); }

  Result<std::string> Wg(std::vector<std::string> args, Duration timeout = 20s) const {
    args.insert(args.begin(), kWg);
    return ns.Exec(std::move(args), timeout);
  }
  Result<std::string> Ping(const Side& to, int count, const std::string& wait = "2",
                           const std::string& interval = "0.2") const {
    return ns.Exec({kPing, "-n", "-c", std::to_string(count), "-i", interval, "-W", wait, to.Tunnel()}, 60s);
  }
  Result<PeerDump> Dump(const std::string& peer_key) const {
    auto out = Wg({"show", ifname, "dump"});
    if (!out) return out.error();
    std::istringstream lines(*out);
    std::string line;
    std::getline(lines, line);  // the interface
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() < 8 || f[0] != peer_key) continue;
      return PeerDump{std::stoll(f[4]), std::stoull(f[5]), std::stoull(f[6])};
    }
    return Error::New(Sprintf("peer %s not in: %s", peer_key, *out));
  }
};

Result<std::string> RunWithInput(const std::string& path, std::vector<std::string> args, std::string in) {
  LinuxProcessLauncher launcher;
  ProcessOptions o;
  o.path = path;
  o.args = std::move(args);
  o.stdin_data = std::move(in);
  o.output = OutputMode::kSeparate;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto r = launcher.Run(ctx, o);
  cancel();
  if (!r) return r.error();
  if (!r->status.Success()) return Error::New(Sprintf("%s: %s: %s", path, r->status.String(), r->error_output));
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The receiver's byte count from iperf3's JSON report ("sum_received": {... "bytes": N ...}).
int64_t ReceivedBytes(const std::string& json) {
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return -1;
  const size_t bytes = json.find("\"bytes\":", sum);
  if (bytes == std::string::npos) return -1;
  return std::strtoll(json.c_str() + bytes + 8, nullptr, 10);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NYX_TEST_REQUIRE(HaveNetns(), "network namespaces and /dev/net/tun (run as root)");
    NYX_TEST_REQUIRE(HaveTools(), "wg, wireguard-go, ping and iperf3 (scripts/setup)");
    dir_ = testing::UniqueTempDir("interop");
    a_ = std::make_unique<Side>("wga", 1);
    b_ = std::make_unique<Side>("wgb", 2);
    ASSERT_FALSE(a_->ns.err()) << a_->ns.err().Text();
    ASSERT_FALSE(b_->ns.err()) << b_->ns.err().Text();
    const int id = ::getpid() % 100000;
    a_->ifname = Sprintf("nwa%d", id);
    b_->ifname = Sprintf("nwb%d", id);
    // The veth pair, one end in each namespace.
    ASSERT_TRUE(RunTool({kIp, "link", "add", Sprintf("va%d", id), "netns", a_->ns.name(), "type", "veth",
                         "peer", "name", Sprintf("vb%d", id), "netns", b_->ns.name()}));
    for (Side* s : {a_.get(), b_.get()}) {
      const std::string veth = Sprintf("v%c%d", s == a_.get() ? 'a' : 'b', id);
      ASSERT_TRUE(s->ns.Exec({kIp, "addr", "add", s->Underlay() + "/24", "dev", veth}));
      ASSERT_TRUE(s->ns.Exec({kIp, "link", "set", veth, "up"}));
      auto priv = RunTool({kWg, "genkey"});
      ASSERT_TRUE(priv) << priv.error().Text();
      std::string key = *priv;
      while (!key.empty() && key.back() == '\n') key.pop_back();
      s->key_file = (dir_ / (s->ifname + ".key")).string();
      ASSERT_TRUE(std::filesystem::exists(dir_));
      FILE* f = std::fopen(s->key_file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs((key + "\n").c_str(), f);
      std::fclose(f);
      std::filesystem::permissions(s->key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      auto pub = RunWithInput(kWg, {"pubkey"}, key + "\n");
      ASSERT_TRUE(pub) << pub.error().Text();
      s->public_key = *pub;
    }
  }

  void TearDown() override {
    // Processes first (the Process objects kill and reap what still runs), then the namespaces.
    for (Side* s : {a_.get(), b_.get()}) {
      if (s == nullptr || !s->proc) continue;
      (void)s->proc->Signal(ProcessSignal::kKill);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      auto r = s->proc->Wait(ctx);
      cancel();
      if (r && HasFailure()) {
        const std::string& out = r->output;
        std::printf("--- output of %s (last 6000 bytes) ---\n%s\n", s->ifname.c_str(),
                    out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
      }
      s->proc.reset();
      std::filesystem::remove(Sprintf("/var/run/wireguard/%s.sock", s->ifname));
    }
    iperf_.reset();
    a_.reset();
    b_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Start(Side& s, Impl impl) {
    ProcessOptions o;
    o.path = kIp;
    o.args = {"netns", "exec", s.ns.name()};
    if (impl != Impl::kWireguardGo) {
      o.args.insert(o.args.end(), {NYX_WG_EXE, s.ifname});
      o.env_set = {Sprintf("NYX_WG_TEST_REKEY_AFTER_TIME=%s", kRekeyAfter), "LOG_LEVEL=verbose",
                   impl == Impl::kNyxarWgOnePerCall ? "NYX_WG_BIND=one-per-call" : "NYX_WG_BIND=batch"};
      if (impl == Impl::kNyxarWgWrapped) {
        // A rule that never matches this traffic, then one that lets every peer in.
        const std::string rules = (dir_ / (s.ifname + ".rules.json")).string();
        FILE* f = std::fopen(rules.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"([{"SrcIPs":["10.9.9.9"],"DstPorts":[{"IP":"192.168.9.9","Ports":{"First":22,"Last":22}}]},)"
                   R"({"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])",
                   f);
        std::fclose(f);
        o.env_set.push_back("NYX_WG_FILTER_RULES=" + rules);
      }
    } else {
      o.args.insert(o.args.end(), {kWireguardGo, "-f", s.ifname});
      o.env_set = {"LOG_LEVEL=verbose"};
    }
    o.output = OutputMode::kCombined;
    o.max_output = 4 << 20;
    auto p = launcher_.Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    s.proc = std::move(*p);
    // Ready once `wg` reaches it.
    Result<std::string> shown = Error::New("never tried");
    for (int i = 0; i < 100; ++i) {
      shown = s.Wg({"show", s.ifname});
      if (shown) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shown) << shown.error().Text();
  }

  // `wg set` with the peer on the other side, then the address and the link up.
  void Configure(Side& s, const Side& peer, bool setconf = false) {
    if (setconf) {
      auto priv = platform::linux::RunTool({"/bin/cat", s.key_file});
      ASSERT_TRUE(priv);
      const std::string conf = (dir_ / (s.ifname + ".conf")).string();
      FILE* f = std::fopen(conf.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(Sprintf("[Interface]\nPrivateKey = %sListenPort = %d\n\n[Peer]\nPublicKey = %s\n"
                         "AllowedIPs = %s/32\nEndpoint = %s:%d\n",
                         *priv, kPort, peer.public_key, peer.Tunnel(), peer.Underlay(), kPort)
                     .c_str(),
                 f);
      std::fclose(f);
      auto r = s.Wg({"setconf", s.ifname, conf});
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      auto r = s.Wg({"set", s.ifname, "listen-port", std::to_string(kPort), "private-key", s.key_file,
                     "peer", peer.public_key, "allowed-ips", peer.Tunnel() + "/32", "endpoint",
                     Sprintf("%s:%d", peer.Underlay(), kPort)});
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_TRUE(s.ns.Exec({kIp, "addr", "add", s.Tunnel() + "/24", "dev", s.ifname}));
    ASSERT_TRUE(s.ns.Exec({kIp, "link", "set", s.ifname, "up"}));
  }

  // The first packets from `from` make the handshake: allow a few tries.
  void PingUntilUp(const Side& from, const Side& to) {
    Result<std::string> r = Error::New("never tried");
    for (int i = 0; i < 5 && !r; ++i) r = from.Ping(to, 1, "3");
    ASSERT_TRUE(r) << r.error().Text();
  }

  void Iperf(const Side& client, const Side& server, bool reverse) {
    ProcessOptions o;
    o.path = kIp;
    o.args = {"netns", "exec", server.ns.name(), kIperf3, "-s", "-B", server.Tunnel(), "-p", "5201"};
    auto p = launcher_.Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    iperf_ = std::move(*p);
    // iperf3 counts what the sender wrote, and the test may end before the last bytes in the
    // socket buffers arrive: write 24 MiB so that at least 20 MB reach the receiver.
    std::vector<std::string> args = {kIperf3, "-c", server.Tunnel(), "-p", "5201", "-n", "24M",
                                     "--connect-timeout", "2000", "-J"};
    if (reverse) args.push_back("-R");
    Result<std::string> r = Error::New("never tried");
    for (int i = 0; i < 10 && !r; ++i) {  // until the server listens
      r = client.ns.Exec(args, 240s);
      // With -J an error may come as a report with an "error" entry.
      if (r && r->find("\"error\":") != std::string::npos) r = Error::New(*r);
      if (!r && r.error().Text().find("onnection refused") == std::string::npos) break;
      if (!r) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_GE(ReceivedBytes(*r), 20'000'000) << *r;
    (void)iperf_->Signal(ProcessSignal::kKill);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    (void)iperf_->Wait(ctx);
    cancel();
    iperf_.reset();
  }

  // The byte at position i of a checked transfer.
  static uint8_t PatternByte(uint64_t i) {
    uint64_t z = (i / 8 + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    z ^= z >> 29;
    return static_cast<uint8_t>(z >> (8 * (i % 8)));
  }

  // Sends `bytes` of the pattern over TCP from `from` to `to` through the tunnel and checks
  // every byte that arrives. Sockets are made in the sides' namespaces.
  void CheckedTransfer(const Side& from, const Side& to, size_t bytes) {
    auto socket_in = [](const Side& s, int type) {
      EnterNetns in(s.ns.Path());
      EXPECT_TRUE(in.ok());
      return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    };
    auto addr_of = [](const Side& s, uint16_t port) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      EXPECT_EQ(::inet_pton(AF_INET, s.Tunnel().c_str(), &sa.sin_addr), 1);
      return sa;
    };
    const int lis = socket_in(to, SOCK_STREAM);
    ASSERT_GE(lis, 0);
    const int one = 1;
    (void)::setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in la = addr_of(to, 5301);
    ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0) << "errno " << errno;
    ASSERT_EQ(::listen(lis, 1), 0);
    const int cli = socket_in(from, SOCK_STREAM);
    ASSERT_GE(cli, 0);
    // Bounded: a stalled transfer fails the test instead of hanging it.
    timeval tv{30, 0};
    (void)::setsockopt(cli, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::thread sender([&] {
      sockaddr_in ca = addr_of(to, 5301);
      if (::connect(cli, reinterpret_cast<sockaddr*>(&ca), sizeof(ca)) != 0) return;
      std::vector<uint8_t> chunk(64 * 1024);
      for (size_t off = 0; off < bytes;) {
        const size_t n = std::min(chunk.size(), bytes - off);
        for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(off + i);
        const ssize_t w = ::send(cli, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
        // A short send: the rest of the chunk again from its new offset.
      }
      ::shutdown(cli, SHUT_WR);
    });
    pollfd pl{lis, POLLIN, 0};
    int conn = -1;
    if (::poll(&pl, 1, 20000) == 1) conn = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    size_t got = 0, wrong = 0;
    if (conn >= 0) {
      (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        const ssize_t r = ::recv(conn, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) wrong += buf[static_cast<size_t>(i)] != PatternByte(got + static_cast<size_t>(i));
        got += static_cast<size_t>(r);
      }
      ::close(conn);
    }
    ::shutdown(cli, SHUT_RDWR);
    sender.join();
    ::close(cli);
    ::close(lis);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(wrong, 0u);
  }

  void Scenario(Impl impl_a, Impl impl_b) {
    Side& a = *a_;
    Side& b = *b_;
    ASSERT_NO_FATAL_FAILURE(Start(a, impl_a));
    ASSERT_NO_FATAL_FAILURE(Start(b, impl_b));
    ASSERT_NO_FATAL_FAILURE(Configure(a, b, /*setconf=*/impl_b != Impl::kWireguardGo));
    ASSERT_NO_FATAL_FAILURE(Configure(b, a));

    // Ping both ways; A goes first, so the session is A's (its rekey timer is the short one).
    ASSERT_NO_FATAL_FAILURE(PingUntilUp(a, b));
    auto ab = a.Ping(b, 5);
    EXPECT_TRUE(ab) << ab.error().Text();
    auto ba = b.Ping(a, 5);
    EXPECT_TRUE(ba) << ba.error().Text();

    // 20 MB each way.
    ASSERT_NO_FATAL_FAILURE(Iperf(a, b, /*reverse=*/false));
    ASSERT_NO_FATAL_FAILURE(Iperf(a, b, /*reverse=*/true));
    // 16 MiB each way, every byte checked.
    ASSERT_NO_FATAL_FAILURE(CheckedTransfer(a, b, 16 << 20));
    ASSERT_NO_FATAL_FAILURE(CheckedTransfer(b, a, 16 << 20));

    // `wg show` on our side: the peer with its handshake and byte counts.
    auto shown = a.Wg({"show", a.ifname});
    ASSERT_TRUE(shown) << shown.error().Text();
    EXPECT_NE(shown->find("peer: " + b.public_key), std::string::npos) << *shown;
    EXPECT_NE(shown->find("latest handshake:"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("transfer:"), std::string::npos) << *shown;
    auto dump = a.Dump(b.public_key);
    ASSERT_TRUE(dump) << dump.error().Text();
    EXPECT_GT(dump->latest_handshake, 0);
    EXPECT_GT(dump->rx, 20'000'000u);
    EXPECT_GT(dump->tx, 20'000'000u);

    // Forced rekey: steady traffic across several rekey periods loses nothing, and the
    // handshake time moves on.
    auto before = a.Dump(b.public_key);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(1100ms);  // handshake times are in whole seconds
    auto steady = a.Ping(b, 40, "2", "0.25");
    EXPECT_TRUE(steady) << steady.error().Text();
    if (steady) {
      EXPECT_NE(steady->find(" 0% packet loss"), std::string::npos) << *steady;
    }
    auto after = a.Dump(b.public_key);
    ASSERT_TRUE(after);
    EXPECT_GT(after->latest_handshake, before->latest_handshake);

    // The peer removed: nothing gets through; re-added: traffic resumes both ways.
    ASSERT_TRUE(a.Wg({"set", a.ifname, "peer", b.public_key, "remove"}));
    auto gone = a.Wg({"show", a.ifname, "peers"});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->find(b.public_key), std::string::npos) << *gone;
    EXPECT_FALSE(a.Ping(b, 1, "1"));
    ASSERT_TRUE(a.Wg({"set", a.ifname, "peer", b.public_key, "allowed-ips", b.Tunnel() + "/32", "endpoint",
                      Sprintf("%s:%d", b.Underlay(), kPort)}));
    ASSERT_NO_FATAL_FAILURE(PingUntilUp(a, b));
    auto again = b.Ping(a, 3);
    EXPECT_TRUE(again) << again.error().Text();

    // The link taken down and up again: the device follows it, and traffic resumes.
    ASSERT_TRUE(a.ns.Exec({kIp, "link", "set", a.ifname, "down"}));
    ASSERT_TRUE(a.ns.Exec({kIp, "link", "set", a.ifname, "up"}));
    ASSERT_TRUE(a.ns.Exec({kIp, "addr", "replace", a.Tunnel() + "/24", "dev", a.ifname}));
    ASSERT_NO_FATAL_FAILURE(PingUntilUp(a, b));

    // Our side ends cleanly on SIGTERM: socket removed, interface gone.
    ASSERT_FALSE(a.proc->Signal(ProcessSignal::kTerminate));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto ended = a.proc->Wait(ctx);
    cancel();
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_TRUE(ended->status.Success()) << ended->status.String() << "\n" << ended->output;
    a.proc.reset();
    EXPECT_FALSE(std::filesystem::exists(Sprintf("/var/run/wireguard/%s.sock", a.ifname)));
    EXPECT_FALSE(a.ns.Exec({kIp, "link", "show", a.ifname}));
  }

  LinuxProcessLauncher launcher_;
  std::filesystem::path dir_;
  std::unique_ptr<Side> a_, b_;
  std::unique_ptr<Process> iperf_;
};

TEST_F(InteropTest, WithWireguardGo) { Scenario(Impl::kNyxarWg, Impl::kWireguardGo); }

TEST_F(InteropTest, OnePacketPerCallWithWireguardGo) {
  Scenario(Impl::kNyxarWgOnePerCall, Impl::kWireguardGo);
}

TEST_F(InteropTest, WithItself) { Scenario(Impl::kNyxarWg, Impl::kNyxarWgOnePerCall); }

TEST_F(InteropTest, BehindTheTunWrapperWithWireguardGo) {
  Scenario(Impl::kNyxarWgWrapped, Impl::kWireguardGo);
}

}  // namespace
}  // namespace nyx::platform::linux
