/*
 * Checks the Wrapper over an in-memory fake adapter. Packets injected into the fake come out of
 * Wrapper::Read as outbound traffic, and packets handed to Wrapper::Write land in the fake's
 * written list as inbound traffic. The WrapperTest fixture builds each wrapper with a captured
 * log, a metrics registry and an event bus. ReadOnce and WriteIn place packets at the offsets the
 * device side uses. Verdicts are checked by reading the process-wide counters before and after
 * each step and subtracting, and by per-reason metrics from the fixture's registry. Read blocks
 * until Start, so most tests call Start first.
 */
#include "net/cvtun/cvtun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/cvtun/testing/cvtun_testing.h"
#include "platform/fake/tun.h"
#include "util/eventbus/subscriber.h"
#include "wgengine/wgcfg/config.h"

namespace nyx::cvtun {
namespace {

using namespace std::chrono_literals;
using filter::Response;
using packet::Proto;
using testing::AllowAll;
using testing::ChecksumsValid;
using testing::EchoRequest;
using testing::TransportPacket;
using ::testing::HasSubstr;

// ReadOnce passes this offset to Read and also slices each packet out from it, so the two uses
// must agree.
constexpr size_t kWGOffset = 24;  // what the WireGuard device passes to Read

const Addr kSelf4 = MustParseAddr("100.64.0.1");
const Addr kPeer4 = MustParseAddr("100.64.0.2");
const Addr kSelf6 = MustParseAddr("fd7a:115c:a1e0::1");
const Addr kPeer6 = MustParseAddr("fd7a:115c:a1e0::2");

AddrPort AP(const Addr& a, uint16_t port) { return AddrPort(a, port); }

// The process-wide counters, read at one moment.
struct Counts {
  // The counters are shared by the whole process and only grow. A test therefore takes Now()
  // before and after a step and subtracts: out going from 10 to 11 gives a delta of 1.
  int64_t in, inDrop, inDropFilter, inDropSelfDisco, out, outDrop, outDropFilter,
      outDropSelfDisco;
  static Counts Now() {
    const auto& c = Wrapper::counters();
    return {c.inFromWG.Value(),        c.inFromWGDrop.Value(),  c.inFromWGDropFilter.Value(),
            c.inFromWGDropSelfDisco.Value(), c.outToWG.Value(), c.outToWGDrop.Value(),
            c.outToWGDropFilter.Value(), c.outToWGDropSelfDisco.Value()};
  }
  Counts operator-(const Counts& o) const {
    return {in - o.in, inDrop - o.inDrop, inDropFilter - o.inDropFilter,
            inDropSelfDisco - o.inDropSelfDisco, out - o.out, outDrop - o.outDrop,
            outDropFilter - o.outDropFilter, outDropSelfDisco - o.outDropSelfDisco};
  }
};

// Collects every line the wrapper logs, under mu. WaitFor blocks up to 10 seconds for a line
// holding the needle. Count counts the matching lines, each line at most once.
struct Logs {
  Mutex mu;
  CondVar cv;
  std::vector<std::string> lines NYX_GUARDED_BY(mu);

  // The returned function captures this, so a Logs must outlive every wrapper it was handed to.
  Logf logf() {
    return Logf([this](const SourceLocation&, std::string_view m) {
      MutexLock lock(mu);
      lines.emplace_back(m);
      cv.NotifyAll();
    });
  }
  int Count(std::string_view needle) {
    MutexLock lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool WaitFor(std::string_view needle) {
    MutexLock lock(mu);
    return cv.WaitFor(lock, 10s, [&]() NYX_REQUIRES(mu) {
      for (const auto& l : lines) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// A wrapper over a fake adapter, started with no filter unless a test installs one.
class WrapperTest : public ::testing::Test {
 protected:
  // tun keeps a raw pointer to the fake before ownership moves into the wrapper. The pointer is
  // usable only while the wrapper still holds that adapter.
  explicit WrapperTest(size_t batch = 8) {
    auto t = std::make_unique<platform::fake::FakeTun>(platform::TunOptions{.name = "cv0"}, batch);
    tun = t.get();
    w = Wrapper::Wrap(logs.logf(), std::move(t), &userMetrics, &bus);
  }
  // Closing wakes any Read still blocked. The result is ignored because several tests have already
  // closed the wrapper themselves.
  ~WrapperTest() override { (void)w->Close(); }

  // One Read by the WireGuard device: the packets it got.
  Result<std::vector<std::vector<uint8_t>>> ReadOnce(size_t bufSize = 2048, size_t nbufs = 8) {
    // bufSize includes the offset: ReadOnce(kWGOffset + 1000) leaves 1000 bytes for each packet.
    // The 0xEE fill makes bytes the wrapper did not write stand out. Packet i is sizes[i] bytes
    // starting at kWGOffset, and a Read error is passed through unchanged.
    std::vector<std::vector<uint8_t>> storage(nbufs, std::vector<uint8_t>(bufSize, 0xEE));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(nbufs);
    Result<size_t> n = w->Read(bufs, sizes, kWGOffset);
    if (!n.ok()) return n.error();
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < *n; ++i) {
      out.emplace_back(storage[i].begin() + kWGOffset, storage[i].begin() + kWGOffset + sizes[i]);
    }
    return out;
  }
  // Hands the packets to Write at the device's offset; returns Write's result.
  Result<size_t> WriteIn(const std::vector<std::vector<uint8_t>>& pkts) {
    // Each packet gets 16 zero bytes of headroom, and Write is told offset 16. storage keeps the
    // bytes alive until Write returns.
    std::vector<std::vector<uint8_t>> storage;
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(16, 0);
      b.insert(b.end(), p.begin(), p.end());
      storage.push_back(std::move(b));
    }
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    return w->Write(bufs, 16);
  }
  std::optional<std::vector<uint8_t>> NextWritten() {
    // Waits up to 10 seconds for the next packet the wrapper wrote to the fake, and returns
    // nullopt if none arrives.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto p = tun->NextWritten(ctx);
    cancel();
    return p;
  }
  int64_t InDropped(std::string_view reason) {
    // Finds the metric by its full name including the reason label. A reason that has never
    // dropped anything has no entry yet and reads 0.
    for (const auto& s : userMetrics.Snapshot()) {
      if (s.name == Sprintf("corvaned_inbound_dropped_packets_total{reason=\"%s\"}", reason)) {
        return s.value;
      }
    }
    return 0;
  }
  int64_t OutDropped(std::string_view reason) {
    for (const auto& s : userMetrics.Snapshot()) {
      if (s.name == Sprintf("corvaned_outbound_dropped_packets_total{reason=\"%s\"}", reason)) {
        return s.value;
      }
    }
    return 0;
  }

  // These members are declared before w, so they are destroyed after it. The wrapper's log
  // function, registry and bus pointers therefore stay valid for its whole life.
  Logs logs;
  metrics::Registry userMetrics;
  eventbus::Bus bus;
  platform::fake::FakeTun* tun = nullptr;
  std::shared_ptr<Wrapper> w;
};

// A disco packet (UDP) whose sender key is k.
std::vector<uint8_t> DiscoPacket(const Addr& src, const Addr& dst, const key::DiscoPublic& k) {
  // The payload is six fixed bytes, then the 32 key bytes, then 0x11 padding: 6 + 32 = 38 bytes,
  // padded by 42 to reach 80. Both ports are 41641.
  std::vector<uint8_t> payload = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
  payload.insert(payload.end(), k.Raw32().begin(), k.Raw32().end());
  payload.resize(80, 0x11);
  return TransportPacket(Proto::UDP, AP(src, 41641), AP(dst, 41641), 0, payload);
}

std::vector<uint8_t> CVMPPing(const Addr& src, const Addr& dst,
                              const std::array<uint8_t, 8>& data) {
  // The payload is 'p' followed by the 8 data bytes, nine bytes in all. It goes under an IPv4
  // header with a fixed IPID when src is IPv4, and under an IPv6 header otherwise.
  std::vector<uint8_t> payload = {'p'};
  payload.insert(payload.end(), data.begin(), data.end());
  if (src.Is4()) {
    packet::IP4Header h;
    h.IPProto = Proto::CVMP;
    h.IPID = 0x4242;
    h.Src = src;
    h.Dst = dst;
    return packet::Generate(h, payload);
  }
  packet::IP6Header h;
  h.IPProto = Proto::CVMP;
  h.Src = src;
  h.Dst = dst;
  return packet::Generate(h, payload);
}

// ---- the start gate and Close ----

TEST_F(WrapperTest, ReadWaitsForStartThenDeliversTheQueuedBatch) {
  w->SetFilter(AllowAll());
  const auto pkt = TransportPacket(Proto::TCP, AP(kSelf4, 1000), AP(kPeer4, 80));
  tun->Inject(pkt);
  auto reader = std::async(std::launch::async, [&] { return ReadOnce(); });
  // The packet is queued before anyone reads. The log line shows Read is held at the start gate,
  // and wait_for(0s) returning timeout shows it has not returned early.
  ASSERT_TRUE(logs.WaitFor("cvtun: awaiting Wrapper.Start call"));
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  w->Start();
  auto got = reader.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], pkt);
}

TEST_F(WrapperTest, CloseWakesABlockedReaderBeforeAndAfterStart) {
  // The first pass uses the fixture's unstarted wrapper and waits for the log line, so Close hits
  // a reader that is already blocked. The second pass swaps in a fresh adapter and wrapper,
  // updating tun before the move, and starts the new wrapper.
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "started" : "not started");
    if (start) {
      // A second wrapper for the started case, so both cases run on a fresh one.
      auto t = std::make_unique<platform::fake::FakeTun>(platform::TunOptions{.name = "cv1"});
      tun = t.get();
      (void)w->Close();
      w = Wrapper::Wrap(logs.logf(), std::move(t), &userMetrics, &bus);
      w->Start();
    }
    auto reader = std::async(std::launch::async, [&] { return ReadOnce(); });
    if (!start) {
      ASSERT_TRUE(logs.WaitFor("awaiting Wrapper.Start call"));
    }
    EXPECT_FALSE(w->Close());
    auto got = reader.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), kErrTunClosed));
    EXPECT_TRUE(tun->IsClosed());
    // Afterwards reads end at once and injections towards WireGuard are dropped quietly.
    EXPECT_FALSE(w->InjectOutbound(TransportPacket(Proto::UDP, AP(kPeer4, 1), AP(kSelf4, 2))));
    EXPECT_FALSE(ReadOnce().ok());
    EXPECT_FALSE(w->Close());
  }
}

TEST_F(WrapperTest, EventsAreSplitIntoUpDownAndOthers) {
  // Up and down go only to EventsUpDown, and the MTU change goes only to Events; each queue keeps
  // its own order. After Close, a Pop without a context returns nullopt on both queues.
  tun->SetUp(true);
  tun->SetMTUFromOutside(1400);
  tun->SetUp(false);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_EQ(w->EventsUpDown().Pop(ctx), TunEventBits(TunEvent::kUp));
  EXPECT_EQ(w->Events().Pop(ctx), TunEventBits(TunEvent::kMTUUpdate));
  EXPECT_EQ(w->EventsUpDown().Pop(ctx), TunEventBits(TunEvent::kDown));
  cancel();
  EXPECT_FALSE(w->Close());
  // Both queues end with the wrapper.
  EXPECT_EQ(w->Events().Pop(), std::nullopt);
  EXPECT_EQ(w->EventsUpDown().Pop(), std::nullopt);
}

// ---- outbound ----

TEST_F(WrapperTest, OutboundVerdicts) {
  const key::DiscoPublic self = key::NewDisco().Public();
  const key::DiscoPublic other = key::NewDisco().Public();
  w->SetDiscoKey(self);
  w->Start();
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool withFilter;
    FilterFunc preHook;
    bool delivered;
    int64_t dropFilter, dropSelfDisco;
  };
  const auto tcp = TransportPacket(Proto::TCP, AP(kSelf4, 1000), AP(kPeer4, 80), packet::TCPSyn);
  const FilterFunc dropper = [](packet::Parsed&, Wrapper&) { return Response::Drop; };
  const FilterFunc accepter = [](packet::Parsed&, Wrapper&) { return Response::Accept; };
  // Every packet raises out by one, whether dropped or not, and any drop also raises outDrop. Only
  // filter and self-disco drops raise their own counters. A pre-filter hook's Drop counts under
  // neither. An Accept from that hook still leaves a missing filter to drop the packet, and that
  // drop counts as a filter drop.
  const std::vector<Case> cases = {
      {"no filter drops", tcp, false, nullptr, false, 1, 0},
      {"filter accepts", tcp, true, nullptr, true, 0, 0},
      {"filter accepts IPv6",
       TransportPacket(Proto::UDP, AP(kSelf6, 1000), AP(kPeer6, 53), 0), true, nullptr, true, 0, 0},
      {"multicast dropped by the filter",
       TransportPacket(Proto::UDP, AP(kSelf4, 1000), AP(MustParseAddr("224.0.0.251"), 5353), 0),
       true, nullptr, false, 1, 0},
      {"own disco key dropped", DiscoPacket(kSelf4, kPeer4, self), true, nullptr, false, 0, 1},
      {"another disco key passes", DiscoPacket(kSelf4, kPeer4, other), true, nullptr, true, 0, 0},
      {"pre-filter hook drop is final", tcp, true, dropper, false, 0, 0},
      {"pre-filter hook accept still meets the filter", tcp, false, accepter, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w->SetFilter(c.withFilter ? AllowAll() : nullptr);
    w->PreFilterPacketOutboundToWireGuardEngineIntercept = c.preHook;
    const Counts before = Counts::Now();
    tun->Inject(c.pkt);
    // When every packet of a batch is dropped, Read still succeeds, returning zero packets.
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const Counts d = Counts::Now() - before;
    EXPECT_EQ(got->size(), c.delivered ? 1u : 0u);
    if (c.delivered && got->size() == 1) {
      EXPECT_EQ((*got)[0], c.pkt);
    }
    EXPECT_EQ(d.out, 1);
    EXPECT_EQ(d.outDrop, c.delivered ? 0 : 1);
    EXPECT_EQ(d.outDropFilter, c.dropFilter);
    EXPECT_EQ(d.outDropSelfDisco, c.dropSelfDisco);
  }
  // Only the multicast case is expected under the multicast reason, and only the own-key disco
  // case writes the log line, so both totals are 1.
  EXPECT_EQ(OutDropped("multicast"), 1);
  EXPECT_EQ(logs.Count("[unexpected] received self disco out packet over cvtun; dropping"), 1);
}

TEST_F(WrapperTest, PostFilterHookSeesOnlyAcceptedPacketsAndMayDrop) {
  w->Start();
  int seen = 0;
  w->PostFilterPacketOutboundToWireGuard = [&](packet::Parsed& p, Wrapper&) {
    ++seen;
    return p.Dst.Port() == 81 ? Response::DropSilently : Response::Accept;
  };
  w->SetFilter(AllowAll());
  tun->Inject(TransportPacket(Proto::TCP, AP(kSelf4, 1000), AP(kPeer4, 80)));
  tun->Inject(TransportPacket(Proto::TCP, AP(kSelf4, 1000), AP(kPeer4, 81)));
  size_t delivered = 0;
  // The two packets may arrive in separate reads, so reading goes on until the hook has seen both.
  // The filter accepts both and the hook silently drops port 81, leaving one delivered packet
  // across all reads.
  while (seen < 2) {
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    for (const auto& p : *got) EXPECT_EQ(p[23], 80);  // low byte of the destination port
    delivered += got->size();
  }
  EXPECT_EQ(delivered, 1u);
}

TEST_F(WrapperTest, EchoToServiceAddressIsAnsweredLocally) {
  w->Start();
  w->SetFilter(AllowAll());
  const std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  // For each address family, the wrapper writes the echo reply to the adapter itself. Read returns
  // nothing for the request, and no filter drop is counted.
  for (const auto& [src, svc] : {std::pair{kSelf4, cvaddr::CorvaneServiceIP()},
                                 std::pair{kSelf6, cvaddr::CorvaneServiceIPv6()}}) {
    SCOPED_TRACE(svc.String());
    const Counts before = Counts::Now();
    tun->Inject(EchoRequest(src, svc, 0x1234, 7, data));
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());  // never reaches WireGuard
    EXPECT_EQ((Counts::Now() - before).outDropFilter, 0);
    auto reply = NextWritten();
    ASSERT_TRUE(reply);
    packet::Parsed p;
    p.Decode(*reply);
    EXPECT_TRUE(p.IsEchoResponse());
    EXPECT_EQ(p.Src.Addr(), svc);
    EXPECT_EQ(p.Dst.Addr(), src);
    EXPECT_EQ(p.EchoIDSeq(), std::make_pair(uint16_t{0x1234}, uint16_t{7}));
    const auto t = p.Transport();
    // The echoed data starts after the 8-byte ICMP header.
    ASSERT_GE(t.size(), 8 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.begin() + 8));
    EXPECT_TRUE(ChecksumsValid(*reply));
  }
  // An echo to any other address is the filter's business.
  tun->Inject(EchoRequest(kSelf4, kPeer4, 1, 1, data));
  auto got = ReadOnce();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(WrapperTest, ActivityFunctionsAndConnectionCounterSeeOutboundPackets) {
  w->Start();
  w->SetFilter(AllowAll());
  int peerHits = 0, otherHits = 0, counted = 0;
  // The activity functions are keyed by destination address. Only kPeer4's function fires: once
  // for the adapter packet and once for the injected one. The connection counter sees both as
  // sent, with recv false.
  w->SetDestIPActivityFuncs({{kPeer4, [&] { ++peerHits; }},
                             {MustParseAddr("100.64.0.9"), [&] { ++otherHits; }}});
  w->SetConnectionCounter([&](Proto, AddrPort, AddrPort dst, size_t, size_t, bool recv) {
    EXPECT_FALSE(recv);
    EXPECT_EQ(dst.Addr(), kPeer4);
    ++counted;
  });
  tun->Inject(TransportPacket(Proto::TCP, AP(kSelf4, 1000), AP(kPeer4, 80)));
  ASSERT_TRUE(ReadOnce().ok());
  ASSERT_FALSE(w->InjectOutbound(TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0)));
  ASSERT_TRUE(ReadOnce().ok());
  EXPECT_EQ(peerHits, 2);
  EXPECT_EQ(otherHits, 0);
  EXPECT_EQ(counted, 2);
}

// ---- inbound ----

TEST_F(WrapperTest, InboundVerdictsAndRejectNotices) {
  w->Start();
  // Every case writes one packet, so in rises by one each time. A refusal counts as a filter drop
  // and under the acl reason. A notice goes back only for a refused IPv4 TCP SYN; a refused IPv6
  // SYN or UDP packet gets none.
  IPSet local = testing::Everything();
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    std::shared_ptr<filter::Filter> filter;
    bool delivered;
    std::optional<packet::CorvaneRejectReason> notice;
  };
  const auto syn4 = TransportPacket(Proto::TCP, AP(kPeer4, 5555), AP(kSelf4, 22), packet::TCPSyn);
  const auto syn6 = TransportPacket(Proto::TCP, AP(kPeer6, 5555), AP(kSelf6, 22), packet::TCPSyn);
  const auto udp4 = TransportPacket(Proto::UDP, AP(kPeer4, 5555), AP(kSelf4, 53), 0);
  const auto noRules = filter::Filter::New({}, nullptr, &local, nullptr, nullptr, Logf());
  const auto shields = filter::Filter::NewShieldsUpFilter(&local, nullptr, nullptr, Logf());
  const std::vector<Case> cases = {
      {"no filter", syn4, nullptr, false, packet::CorvaneRejectReason::RejectedDueToACLs},
      {"refused IPv4 SYN", syn4, noRules, false, packet::CorvaneRejectReason::RejectedDueToACLs},
      {"shields up", syn4, shields, false, packet::CorvaneRejectReason::RejectedDueToShieldsUp},
      {"refused IPv6 SYN: no notice", syn6, noRules, false, std::nullopt},
      {"refused UDP: no notice", udp4, noRules, false, std::nullopt},
      {"allowed SYN", syn4, AllowAll(), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w->SetFilter(c.filter);
    const Counts before = Counts::Now();
    const int64_t acl = InDropped("acl");
    auto n = WriteIn({c.pkt});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.delivered ? 1u : 0u);
    const Counts d = Counts::Now() - before;
    EXPECT_EQ(d.in, 1);
    EXPECT_EQ(d.inDrop, c.delivered ? 0 : 1);
    EXPECT_EQ(d.inDropFilter, c.delivered ? 0 : 1);
    EXPECT_EQ(InDropped("acl") - acl, c.delivered ? 0 : 1);
    if (c.delivered) {
      auto got = NextWritten();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.pkt);
    }
    if (c.notice) {
      // The notice goes back towards the sender, through WireGuard.
      auto got = ReadOnce();
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), 1u);
      const auto& notice = (*got)[0];
      EXPECT_EQ(notice.size(), 27u);
      packet::Parsed p;
      std::vector<uint8_t> copy = notice;
      p.Decode(copy);
      // The notice travels from our address to the peer and quotes the refused flow: peer port
      // 5555 to our port 22.
      auto rj = p.AsCorvaneRejectedHeader();
      ASSERT_TRUE(rj);
      EXPECT_EQ(rj->Reason, *c.notice);
      EXPECT_EQ(rj->IPSrc, kSelf4);
      EXPECT_EQ(rj->IPDst, kPeer4);
      EXPECT_EQ(rj->Src, AP(kPeer4, 5555));
      EXPECT_EQ(rj->Dst, AP(kSelf4, 22));
    }
  }
  // No stray notice is left queued: an injected marker is the next thing read.
  const auto marker = TransportPacket(Proto::UDP, AP(kSelf4, 9), AP(kPeer4, 9), 0);
  // InjectOutbound returns an empty Error on success.
  ASSERT_FALSE(w->InjectOutbound(marker));
  auto got = ReadOnce();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], marker);
}

TEST_F(WrapperTest, PeerAPIPortIsReachableWhateverTheRules) {
  w->Start();
  w->SetFilter(nullptr);
  // With no filter at all, only the port PeerAPIPort returns for the destination passes. A SYN to
  // 45678 is delivered, while one to 45679 next to it is dropped.
  w->PeerAPIPort = [](const Addr& a) -> std::optional<uint16_t> {
    if (a == kSelf4) return uint16_t{45678};
    return std::nullopt;
  };
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::TCP, AP(kPeer4, 5555), AP(kSelf4, 45678),
                                      packet::TCPSyn)}),
            1u);
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::TCP, AP(kPeer4, 5555), AP(kSelf4, 45679),
                                      packet::TCPSyn)}),
            0u);
}

TEST_F(WrapperTest, CVMPPingIsAnsweredWithAPong) {
  w->Start();
  w->SetFilter(AllowAll());
  w->PeerAPIPort = [](const Addr&) -> std::optional<uint16_t> { return uint16_t{4242}; };
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& [peer, self] : {std::pair{kPeer4, kSelf4}, std::pair{kPeer6, kSelf6}}) {
    SCOPED_TRACE(self.String());
    // The wrapper consumes each ping, so Write delivers nothing. The pong goes back through Read
    // carrying the same 8 bytes and the port from PeerAPIPort, and the adapter never sees either
    // packet.
    auto n = WriteIn({CVMPPing(peer, self, data)});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);  // the ping itself stays here
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    std::vector<uint8_t> pong = (*got)[0];
    packet::Parsed p;
    p.Decode(pong);
    EXPECT_EQ(p.Src.Addr(), self);
    EXPECT_EQ(p.Dst.Addr(), peer);
    auto reply = p.AsCVMPPong();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Data, data);
    EXPECT_EQ(reply->PeerAPIPort, 4242);
  }
  EXPECT_TRUE(tun->Written().empty());
}

TEST_F(WrapperTest, CVMPPongAndDiscoAdvertisementGoToTheEngine) {
  w->Start();
  w->SetFilter(AllowAll());
  std::vector<packet::CVMPPongReply> pongs;
  w->OnCVMPPongReceived = [&](const packet::CVMPPongReply& r) { pongs.push_back(r); };

  packet::CVMPPongReply pong;
  packet::IP4Header h;
  h.IPProto = Proto::CVMP;
  h.Src = kPeer4;
  h.Dst = kSelf4;
  pong.IP4 = h;
  pong.Data = {9, 9, 9, 9, 9, 9, 9, 9};
  pong.PeerAPIPort = 77;
  ASSERT_TRUE(WriteIn({packet::Generate(pong, {})}).ok());
  // This is checked straight after WriteIn, so the callback has run within Write.
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].Data, pong.Data);

  eventbus::Client client = bus.Client("test");
  std::promise<DiscoKeyAdvertisement> got;
  // The subscriber exists before the advertisement is written. Delivery is awaited through the
  // promise for up to 10 seconds, while Write itself delivers nothing for the packet.
  auto sub = eventbus::SubscribeFunc<DiscoKeyAdvertisement>(
      client, [&](const DiscoKeyAdvertisement& a) { got.set_value(a); });
  packet::CVMPDiscoKeyAdvertisement adv;
  adv.Src = kPeer4;
  adv.Dst = kSelf4;
  adv.Key = key::NewDisco().Public();
  auto n = WriteIn({packet::Generate(adv, {})});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const DiscoKeyAdvertisement a = fut.get();
  EXPECT_EQ(a.Src, kPeer4);
  EXPECT_EQ(a.Key, adv.Key);
  client.Close();
}

TEST_F(WrapperTest, InboundHooksAndSelfDisco) {
  w->Start();
  w->SetFilter(AllowAll());
  const key::DiscoPublic self = key::NewDisco().Public();
  w->SetDiscoKey(self);
  bool consumeEcho = true;
  // The echo-response hook decides delivery: returning true keeps the reply from the adapter, and
  // returning false lets it through.
  w->OnICMPEchoResponseReceived = [&](const packet::Parsed&) { return consumeEcho; };
  w->PreFilterPacketInboundFromWireGuard = [](packet::Parsed& p, Wrapper&) {
    return p.Dst.Port() == 666 ? Response::Drop : Response::Accept;
  };
  std::vector<uint8_t> echoReply = EchoRequest(kPeer4, kSelf4, 1, 2, {});
  // Offset 20 is the first byte after a 20-byte IPv4 header, which is the ICMP type.
  echoReply[20] = 0;  // echo reply; the checksum does not matter here
  const Counts before = Counts::Now();
  EXPECT_EQ(*WriteIn({echoReply}), 0u);
  consumeEcho = false;
  EXPECT_EQ(*WriteIn({echoReply}), 1u);
  // Our own disco key arriving inbound is dropped, counted as a self-disco drop and logged once.
  // The packet to port 666 is dropped by the pre-filter hook.
  EXPECT_EQ(*WriteIn({DiscoPacket(kPeer4, kSelf4, self)}), 0u);
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::UDP, AP(kPeer4, 1), AP(kSelf4, 666), 0)}), 0u);
  const Counts d = Counts::Now() - before;
  EXPECT_EQ(d.inDropSelfDisco, 1);
  EXPECT_EQ(d.inDropFilter, 0);  // the early steps and the hook are not filter drops
  EXPECT_EQ(logs.Count("[unexpected] received self disco in packet over cvtun; dropping"), 1);
}

TEST_F(WrapperTest, WriteKeepsOrderOfPassingPacketsAndCountsDeviceErrors) {
  w->Start();
  w->SetFilter(AllowAll(nullptr));
  const auto a = TransportPacket(Proto::UDP, AP(kPeer4, 1), AP(kSelf4, 1), 0);
  const auto bad = TransportPacket(Proto::UDP, AP(kPeer4, 1), AP(MustParseAddr("224.0.0.1"), 1), 0);
  const auto b = TransportPacket(Proto::UDP, AP(kPeer4, 2), AP(kSelf4, 2), 0);
  // The multicast packet in the middle is dropped, while a and b reach the adapter in their
  // original order. Write's count of 2 covers only those two.
  auto n = WriteIn({a, bad, b});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(tun->Written(), (std::vector<std::vector<uint8_t>>{a, b}));

  // A failed adapter write fails the whole Write, and both packets of that batch are counted under
  // the error reason.
  tun->FailNextWrite(Error::New("adapter refused"));
  auto failed = WriteIn({a, b});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(InDropped("error"), 2);
}

// ---- address translation and jailing ----

TEST_F(WrapperTest, MasqueradeRewritesAddressesWithValidChecksums) {
  w->Start();
  w->SetFilter(AllowAll());
  const Addr masq4 = MustParseAddr("10.9.9.9");
  const Addr masq6 = MustParseAddr("fd00::99");
  // The engine's own configuration record.
  wgcfg::Config cfg;
  // Peer 0 masquerades in both address families. Peer 1 has no masquerade, which the plain case at
  // the end relies on.
  cfg.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")};
  cfg.Peers.resize(2);
  cfg.Peers[0].AllowedIPs = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")};
  cfg.Peers[0].V4MasqAddr = masq4;
  cfg.Peers[0].V6MasqAddr = masq6;
  cfg.Peers[1].AllowedIPs = {MustParsePrefix("100.64.0.3/32")};
  w->SetWGConfig(cfg);
  w->SetWGConfig(cfg);  // the same table again is not logged again
  EXPECT_EQ(logs.Count("peer config: "), 1);
  struct Case {
    Proto proto;
    Addr self, peer, masq;
  };
  for (const Case& c : {Case{Proto::TCP, kSelf4, kPeer4, masq4}, Case{Proto::UDP, kSelf4, kPeer4, masq4},
                        Case{Proto::TCP, kSelf6, kPeer6, masq6}, Case{Proto::UDP, kSelf6, kPeer6, masq6}}) {
    SCOPED_TRACE(Sprintf("%v %v", c.proto, c.self));
    // Outbound: our source becomes the masquerade address.
    tun->Inject(TransportPacket(c.proto, AP(c.self, 1000), AP(c.peer, 80), packet::TCPAck, std::vector<uint8_t>(33, 7)));
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    packet::Parsed p;
    std::vector<uint8_t> out = (*got)[0];
    p.Decode(out);
    EXPECT_EQ(p.Src.Addr(), c.masq);
    EXPECT_EQ(p.Dst.Addr(), c.peer);
    EXPECT_TRUE(ChecksumsValid(out));
    // Inbound: the reply to the masquerade address reaches our own address.
    ASSERT_EQ(*WriteIn({TransportPacket(c.proto, AP(c.peer, 80), AP(c.masq, 1000))}), 1u);
    auto in = NextWritten();
    ASSERT_TRUE(in);
    p.Decode(*in);
    EXPECT_EQ(p.Dst.Addr(), c.self);
    EXPECT_EQ(p.Src.Addr(), c.peer);
    EXPECT_TRUE(ChecksumsValid(*in));
  }
  // A peer without masquerading, and a source other than our own, are left alone.
  const auto plain = TransportPacket(Proto::TCP, AP(kSelf4, 1), AP(MustParseAddr("100.64.0.3"), 2));
  const auto foreign = TransportPacket(Proto::TCP, AP(MustParseAddr("100.64.0.7"), 1), AP(kPeer4, 2));
  for (const auto& pkt : {plain, foreign}) {
    tun->Inject(pkt);
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], pkt);
  }
}

TEST_F(WrapperTest, PeerTableConstruction) {
  const Prefix exitAll = MustParsePrefix("0.0.0.0/0");
  const Addr m = MustParseAddr("10.1.1.1");
  struct Case {
    const char* name;
    testing::Config cfg;
    bool table;
    std::optional<Addr> peerMasq4;  // of the entry holding 100.64.0.5
    bool peerJailed;
  };
  // The cases expect no table when we hold no mesh address or when no peer needs masquerading or
  // jailing. Each table that is built is checked for kSelf4 as the native IPv4 address, and for
  // the entry Lookup returns for 100.64.0.5.
  const std::vector<Case> cases = {
      {"no mesh address: no table",
       {{MustParsePrefix("192.168.1.1/32")}, {{{MustParsePrefix("100.64.0.5/32")}, m}}}, false, {}, false},
      {"no peer needs anything: no table",
       {{MustParsePrefix("100.64.0.1/32")}, {{{MustParsePrefix("100.64.0.5/32")}}}}, false, {}, false},
      {"jailed peer without masquerade",
       {{MustParsePrefix("100.64.0.1/32")}, {{{MustParsePrefix("100.64.0.5/32")}, {}, {}, true}}},
       true, {}, true},
      {"exit node with masquerade: every peer masquerades with our address",
       {{MustParsePrefix("100.64.0.1/32")},
        {{{exitAll}, m}, {{MustParsePrefix("100.64.0.5/32")}}}},
       true, kSelf4, false},
      {"the first exit node decides",
       {{MustParsePrefix("100.64.0.1/32")},
        {{{exitAll}}, {{exitAll}, m}, {{MustParsePrefix("100.64.0.5/32")}}}},
       true, m, false},  // 100.64.0.5 is covered by the exit's 0.0.0.0/0 of the second peer only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w->SetWGConfig(c.cfg);
    const auto t = w->PeerTable();
    // Presence is compared first, and cases without a table stop there.
    ASSERT_EQ(t != nullptr, c.table);
    if (!t) continue;
    EXPECT_EQ(t->nativeAddr4, kSelf4);
    const PeerConfig* pc = t->Lookup(MustParseAddr("100.64.0.5"));
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->dstMasqAddr4, c.peerMasq4);
    EXPECT_EQ(pc->jailed, c.peerJailed);
  }
}

TEST_F(WrapperTest, JailedPeersAreJudgedByTheJailedFilter) {
  w->Start();
  IPSet local = testing::Everything();
  w->SetFilter(AllowAll());
  w->SetJailedFilter(filter::Filter::NewShieldsUpFilter(&local, nullptr, nullptr, Logf()));
  const Addr jailed = MustParseAddr("100.64.0.66");
  w->SetWGConfig(testing::Config{{MustParsePrefix("100.64.0.1/32")},
                            {{{PrefixFrom(jailed, 32)}, {}, {}, true}, {{PrefixFrom(kPeer4, 32)}}}});
  // kPeer4 is judged by the normal filter and passes. The jailed peer's SYN meets the shields-up
  // filter, so Write delivers nothing and a notice is queued.
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::TCP, AP(kPeer4, 1), AP(kSelf4, 22), packet::TCPSyn)}), 1u);
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::TCP, AP(jailed, 1), AP(kSelf4, 22), packet::TCPSyn)}), 0u);
  // The refusal names shields up.
  auto got = ReadOnce();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  packet::Parsed p;
  p.Decode((*got)[0]);
  EXPECT_EQ(p.AsCorvaneRejectedHeader()->Reason, packet::CorvaneRejectReason::RejectedDueToShieldsUp);
  // Outbound to the jailed peer opens the UDP flow in the jailed filter, so the reply passes.
  tun->Inject(TransportPacket(Proto::UDP, AP(kSelf4, 5000), AP(jailed, 53), 0));
  got = ReadOnce();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(*WriteIn({TransportPacket(Proto::UDP, AP(jailed, 53), AP(kSelf4, 5000), 0)}), 1u);
}

// ---- injection ----

TEST_F(WrapperTest, InjectInboundChecksItsArguments) {
  // The test never calls Start, so inbound injection does not wait at the start gate. A buffer
  // larger than MaxPacketSize is refused. So is an offset below PacketStartOffset or beyond the
  // buffer's end.
  std::vector<uint8_t> big(MaxPacketSize + 1);
  std::vector<uint8_t> ok(PacketStartOffset + 40);
  struct Case {
    const char* name;
    std::span<uint8_t> buf;
    size_t offset;
    const ErrorKind* want;
  };
  const std::vector<Case> cases = {
      {"too big", big, PacketStartOffset, &kErrPacketTooBig},
      {"offset past the end", ok, ok.size() + 1, &kErrOffsetTooLarge},
      {"offset without headroom", ok, PacketStartOffset - 1, &kErrOffsetTooSmall},
      {"fine", ok, PacketStartOffset, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = w->InjectInboundDirect(c.buf, c.offset);
    if (c.want) {
      EXPECT_TRUE(Is(err, *c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  EXPECT_TRUE(Is(w->InjectInboundCopy(std::vector<uint8_t>(MaxPacketSize + 1)), kErrPacketTooBig));
  EXPECT_TRUE(Is(w->InjectOutbound(std::vector<uint8_t>(MaxPacketSize + 1)), kErrPacketTooBig));
  // Empty packets are accepted without error. The written count of 2 below shows the empty copy
  // never reached the adapter.
  EXPECT_FALSE(w->InjectInboundCopy({}));
  EXPECT_FALSE(w->InjectOutbound({}));
  const auto pkt = TransportPacket(Proto::UDP, AP(kPeer4, 1), AP(kSelf4, 2), 0);
  EXPECT_FALSE(w->InjectInboundCopy(pkt));
  // Only the direct injection of "fine" and the copy reached the adapter.
  const auto written = tun->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], pkt);
}

TEST_F(WrapperTest, InjectedOutboundPacketBypassesFilterAndIsNeverTruncated) {
  w->Start();
  w->SetFilter(nullptr);  // would drop everything it judged
  const auto small = TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0);
  const auto large = TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0,
                                     std::vector<uint8_t>(1500, 0x5A));
  const Counts before = Counts::Now();
  // The large one does not fit the reader's buffers: it is dropped and counted, never cut;
  // the reader goes on to the next packet.
  std::thread injector([&] {
    EXPECT_FALSE(w->InjectOutbound(large));
    EXPECT_FALSE(w->InjectOutbound(small));
  });
  // This leaves 1000 bytes of room after the offset: the 1500-byte payload cannot fit, but the
  // small packet can.
  auto got = ReadOnce(kWGOffset + 1000);
  injector.join();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], small);
  const Counts d = Counts::Now() - before;
  // The test expects out to rise only for the delivered small packet, and outDrop only for the
  // dropped large one. Neither injection counts as a filter drop, even with no filter installed.
  EXPECT_EQ(d.outDrop, 1);
  EXPECT_EQ(d.out, 1);
  EXPECT_EQ(d.outDropFilter, 0);
}

TEST_F(WrapperTest, AdapterPacketLargerThanTheReadersBufferIsDroppedNotFatal) {
  w->Start();
  w->SetFilter(AllowAll());
  const auto large = TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0,
                                     std::vector<uint8_t>(1400, 1));
  const auto small = TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0);
  tun->Inject(large);
  tun->Inject(small);
  const Counts before = Counts::Now();
  size_t got = 0;
  // Reading goes on until both adapter packets are counted in out, since they may arrive in
  // separate batches. 200 bytes of room keep out the 1400-byte payload, so one packet is delivered
  // and one is dropped.
  while ((Counts::Now() - before).out < 2) {
    auto r = ReadOnce(kWGOffset + 200);
    ASSERT_TRUE(r.ok());
    for (const auto& p : *r) EXPECT_EQ(p, small);
    got += r->size();
  }
  EXPECT_EQ(got, 1u);
  EXPECT_EQ((Counts::Now() - before).outDrop, 1);
}

// An adapter that claims more bytes than the buffer it was given.
class LyingTun final : public platform::TunDevice {
 public:
  Result<std::string> Name() override { return std::string("liar"); }
  uint64_t LUID() const override { return 7; }
  int MTU() const override { return 1280; }
  Error ForceMTU(int) override { return Error(); }
  size_t BatchSize() const override { return 2; }
  // The first Read puts one real packet in bufs[1], claims four times the buffer's size for
  // bufs[0], and reports five packets for two buffers. reads_ lets only that one Read through;
  // every later Read blocks until Close.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    MutexLock lock(mu_);
    cv_.Wait(lock, [this]() NYX_REQUIRES(mu_) { return closed_ || reads_ < 1; });
    if (closed_) return Error::Of(kErrTunClosed);
    ++reads_;
    const auto pkt = TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0);
    std::memcpy(bufs[1].data() + offset, pkt.data(), pkt.size());
    sizes[0] = bufs[0].size() * 4;  // a lie
    sizes[1] = pkt.size();
    return size_t{5};  // another lie: more packets than buffers
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    return bufs.size();
  }
  UnboundedQueue<uint32_t>& Events() override { return events_; }
  // Close wakes a blocked Read and ends the event queue.
  Error Close() override {
    MutexLock lock(mu_);
    closed_ = true;
    events_.Close();
    cv_.NotifyAll();
    return Error();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int reads_ NYX_GUARDED_BY(mu_) = 0;
  bool closed_ NYX_GUARDED_BY(mu_) = false;
  UnboundedQueue<uint32_t> events_;
};

TEST(WrapperHostileAdapter, ImpossibleSizesAreDroppedNotFatal) {
  auto w = Wrapper::Wrap(Logf(), std::make_unique<LyingTun>(), nullptr, nullptr);
  w->Start();
  w->SetFilter(AllowAll());
  std::vector<std::vector<uint8_t>> storage(2, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(2);
  const Counts before = Counts::Now();
  // Only two buffers are given, so the claimed count of 5 cannot be taken as is. The first
  // buffer's impossible size is dropped and counted, and the real packet in the second is
  // delivered: n is 1, out rises by 2 and outDrop by 1.
  Result<size_t> n = w->Read(bufs, sizes, kWGOffset);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ((Counts::Now() - before).outDrop, 1);
  EXPECT_EQ((Counts::Now() - before).out, 2);
  EXPECT_FALSE(w->Close());
}

TEST_F(WrapperTest, AdapterReadErrorReachesTheReader) {
  w->Start();
  // The adapter's error reaches the caller with its text kept. The wrapper stays usable
  // afterwards: the next Read returns the injected packet.
  tun->FailNextRead(Error::New("adapter broke"));
  auto got = ReadOnce();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), HasSubstr("adapter broke"));
  // The next batch still comes.
  w->SetFilter(AllowAll());
  tun->Inject(TransportPacket(Proto::UDP, AP(kSelf4, 1), AP(kPeer4, 2), 0));
  got = ReadOnce();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(WrapperTest, BatchesAreReadWhole) {
  w->Start();
  w->SetFilter(AllowAll());
  // Source ports 0 to 4 mark the order. total + i is each packet's place across all reads, however
  // the packets are split into batches.
  for (uint16_t i = 0; i < 5; ++i) {
    tun->Inject(TransportPacket(Proto::UDP, AP(kSelf4, i), AP(kPeer4, 2), 0));
  }
  size_t total = 0;
  while (total < 5) {
    auto got = ReadOnce();
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < got->size(); ++i) {
      packet::Parsed p;
      p.Decode((*got)[i]);
      EXPECT_EQ(p.Src.Port(), total + i);  // in order
    }
    total += got->size();
  }
  EXPECT_EQ(total, 5u);
}

TEST(DefaultTUNMTU, FromTheKnob) {
  struct Case {
    std::optional<std::string> value;
    uint32_t want;
  };
  // Unset, overflowing and negative values all give 1280; 1500 is taken as is, and 9000 is
  // expected as 1976. ForgetForTest afterwards clears the knob, so later tests see it unset.
  for (const Case& c : {Case{std::nullopt, 1280}, Case{"1500", 1500}, Case{"9000", 1976},
                        Case{"99999999999", 1280}, Case{"-5", 1280}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    envknob::SetForTest("CV_DEBUG_MTU", c.value);
    EXPECT_EQ(DefaultTUNMTU(), c.want);
  }
  envknob::ForgetForTest("CV_DEBUG_MTU");
}

}  // namespace
}  // namespace nyx::cvtun
