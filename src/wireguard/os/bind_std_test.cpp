// The UDP bind over real sockets on the loopback interface.
#include "wireguard/os/bind_std.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "platform/platform.h"

namespace nyx::wireguard {
namespace {

using namespace std::chrono_literals;

// Buffers for one receive call.
struct RecvBufs {
  // Each of the n buffers holds size bytes. The spans in bufs point into the inner vectors of
  // store, which are sized here and never resized.
  explicit RecvBufs(size_t n, size_t size = 2048)
      : store(n, std::vector<uint8_t>(size)), sizes(n), eps(n) {
    for (auto& s : store) bufs.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<EndpointPtr> eps;

  // Hands every buffer to the receive function at once. It returns how many were filled; for each
  // i below that count, sizes[i] is the datagram's length and eps[i] its sender.
  Result<size_t> From(const ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
  // Only the first sizes[i] bytes of buffer i count, so a size of zero gives an empty string.
  std::string Text(size_t i) const {
    return std::string(store[i].begin(), store[i].begin() + static_cast<ptrdiff_t>(sizes[i]));
  }
};

// Messages with kBindHeadroom free bytes in front, as the device hands them.
struct SendBufs {
  // Every buffer starts with kBindHeadroom filler bytes of 0xee, then the text. Sending with
  // offset kBindHeadroom puts only the text on the wire. The spans are taken only after store has
  // all its buffers.
  explicit SendBufs(std::vector<std::string> texts) {
    for (const auto& t : texts) {
      std::vector<uint8_t> b(kBindHeadroom, 0xee);
      b.insert(b.end(), t.begin(), t.end());
      store.push_back(std::move(b));
    }
    for (auto& s : store) bufs.emplace_back(s);
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
};

// The receive function for `family` (IPv4 comes first).
const ReceiveFunc& Fn(const BindOpenResult& r, bool v6) { return r.fns.at(v6 ? 1 : 0); }

// Records a failure instead of aborting and returns null, so the caller's ASSERT_TRUE on the
// result ends the test.
EndpointPtr Endpoint(Bind& b, const std::string& text) {
  auto ep = b.ParseEndpoint(text);
  if (!ep) ADD_FAILURE() << ep.error().Text();
  return ep ? *ep : nullptr;
}

// Port 0 lets the system choose. Listening again on that port fails with address-in-use for both
// IPv4 and IPv6, which shows one Open took both families on the same port.
TEST(BindStd, OpensIPv4AndIPv6OnOnePort) {
  BindStd bind(platform::Native().sockets);
  auto open = bind.Open(0);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->fns.size(), 2u);
  ASSERT_NE(open->port, 0);
  for (auto family : {platform::UdpFamily::kIPv4, platform::UdpFamily::kIPv6}) {
    auto again = platform::Native().sockets->ListenUdpBatch({.family = family, .port = open->port});
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), platform::kErrAddrInUse)) << again.error().Text();
  }
  EXPECT_EQ(bind.Open(0).error().Text(), "bind: already open");

  // The port is free again after Close, and a given port is taken as asked.
  ASSERT_FALSE(bind.Close());
  // Asking for the port the first Open got must give exactly that port back.
  auto reopen = bind.Open(open->port);
  ASSERT_TRUE(reopen) << reopen.error().Text();
  EXPECT_EQ(reopen->port, open->port);
}

// One pair of binds is used for both families. Each round sends three datagrams from a to b,
// checks the sender b sees, then answers through the endpoint b received.
TEST(BindStd, CarriesBatchesBothWaysOverIPv4AndIPv6) {
  BindStd a(platform::Native().sockets), b(platform::Native().sockets);
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string host = v6 ? "[::1]" : "127.0.0.1";
    EndpointPtr to_b = Endpoint(a, Sprintf("%s:%d", host, ob->port));
    ASSERT_TRUE(to_b);
    SendBufs out({"one", "two", "three"});
    ASSERT_FALSE(a.Send(out.bufs, *to_b, kBindHeadroom));

    RecvBufs in(8);
    std::vector<std::string> got;
    // A single receive call may return fewer than three datagrams, so this keeps calling until all
    // three have arrived.
    while (got.size() < 3) {
      auto n = in.From(Fn(*ob, v6));
      ASSERT_TRUE(n) << n.error().Text();
      for (size_t i = 0; i < *n; ++i) {
        got.push_back(in.Text(i));
        // The sender, with the local address it reached us at.
        EXPECT_EQ(in.eps[i]->DstToString(), Sprintf("%s:%d", host, oa->port));
        // src() is the local address the datagram arrived at, not the sender's. On loopback both
        // are the same host address.
        EXPECT_EQ(std::dynamic_pointer_cast<StdEndpoint>(in.eps[i])->src().String(),
                  v6 ? "::1" : "127.0.0.1");
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

    // The answer goes back through the endpoint the datagram came with.
    SendBufs reply({"back"});
    // The endpoint that came with the datagram carries a's port and the local address, so the
    // reply needs no parsing.
    ASSERT_FALSE(b.Send(reply.bufs, *in.eps[0], kBindHeadroom));
    RecvBufs back(4);
    auto n = back.From(Fn(*oa, v6));
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(back.Text(0), "back");
  }
}

// The same sender across three receives must come back as the very same EndpointPtr object. The
// check compares pointers, not text.
TEST(BindStd, ReusesTheEndpointOfAPeerAcrossReceives) {
  BindStd a(platform::Native().sockets), b(platform::Native().sockets);
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  EndpointPtr to_b = Endpoint(a, Sprintf("127.0.0.1:%d", ob->port));
  EndpointPtr first;
  for (int i = 0; i < 3; ++i) {
    SendBufs out({"x"});
    ASSERT_FALSE(a.Send(out.bufs, *to_b, kBindHeadroom));
    RecvBufs in(1);
    ASSERT_TRUE(in.From(Fn(*ob, false)));
    if (!first) first = in.eps[0];
    EXPECT_EQ(in.eps[0], first);
  }
}

// The reader thread blocks in receive. Close must wake it with kErrBindClosed, and a second Close
// must return no error.
TEST(BindStd, CloseEndsBlockedReceivesAndOldGenerationsStayClosed) {
  BindStd bind(platform::Native().sockets);
  auto first = bind.Open(0);
  ASSERT_TRUE(first);
  std::optional<Result<size_t>> got;
  std::thread reader([&] {
    RecvBufs in(4);
    got.emplace(in.From(Fn(*first, false)));
  });
  std::this_thread::sleep_for(50ms);  // let it block (the test holds either way)
  ASSERT_FALSE(bind.Close());
  reader.join();
  // got is read only after join, so the thread's write is complete.
  ASSERT_FALSE(*got);
  EXPECT_TRUE(Is(got->error(), kErrBindClosed)) << got->error().Text();
  EXPECT_FALSE(bind.Close());  // harmless twice

  // The endpoint only needs to parse; Send on the closed bind fails with kErrBindClosed without
  // sending anything.
  EndpointPtr self = Endpoint(bind, "127.0.0.1:9");
  SendBufs out({"x"});
  EXPECT_TRUE(Is(bind.Send(out.bufs, *self, kBindHeadroom), kErrBindClosed));

  // Opened again on the same port: the new generation receives, the old one stays closed.
  auto second = bind.Open(first->port);
  ASSERT_TRUE(second) << second.error().Text();
  // The bind sends to its own new port, so the second generation has a datagram waiting.
  EndpointPtr to_self = Endpoint(bind, Sprintf("127.0.0.1:%d", second->port));
  ASSERT_FALSE(bind.Send(out.bufs, *to_self, kBindHeadroom));
  RecvBufs in(4);
  // The first Open's receive function still reports closed, even though the bind is open again on
  // the same port.
  EXPECT_TRUE(Is(in.From(Fn(*first, false)).error(), kErrBindClosed));
  auto n = in.From(Fn(*second, false));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(in.Text(0), "x");
}

// An empty want means parsing must fail. The failing cases cover a missing port, a host name, a
// port above 65535 and empty text.
TEST(BindStd, ParsesEndpoints) {
  BindStd bind(platform::Native().sockets);
  struct Case {
    std::string text, want;  // want empty: an error
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:1", "192.0.2.1:1"},  // IPv4-mapped goes out as IPv4
      {"192.0.2.1", ""},
      {"[2001:db8::1]", ""},
      {"example.com:51820", ""},
      {"192.0.2.1:65536", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ep = bind.ParseEndpoint(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.want);
  }
  auto ep = bind.ParseEndpoint("192.0.2.1:51820");
  // The four address bytes come first, then the port low byte first: 51820 is 0xCA6C, giving 0x6c
  // then 0xca.
  EXPECT_EQ((*ep)->DstToBytes(), (std::vector<uint8_t>{192, 0, 2, 1, 0x6c, 0xca}));
}

TEST(BindStd, AnAddressThatIsNotOursAnyMoreFallsBackToTheSystemsChoice) {
  BindStd a(platform::Native().sockets), b(platform::Native().sockets);
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  // As if the peer had reached us at an address this host no longer has.
  StdEndpoint stale(AddrPort(MustParseAddr("127.0.0.1"), ob->port), MustParseAddr("192.0.2.77"));
  SendBufs out({"still"});
  ASSERT_FALSE(a.Send(out.bufs, stale, kBindHeadroom));
  RecvBufs in(1);
  auto n = in.From(Fn(*ob, false));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(in.Text(0), "still");
}

// A 100-byte datagram is sent into 64-byte buffers. It is reported with size 0 rather than cut
// short, and the following 5-byte datagram still arrives in order.
TEST(BindStd, ADatagramLongerThanTheBufferIsReportedEmpty) {
  BindStd a(platform::Native().sockets), b(platform::Native().sockets);
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  EndpointPtr to_b = Endpoint(a, Sprintf("127.0.0.1:%d", ob->port));
  SendBufs out({std::string(100, 'l'), "short"});
  ASSERT_FALSE(a.Send(out.bufs, *to_b, kBindHeadroom));
  // Two buffers of 64 bytes each.
  RecvBufs in(2, 64);
  size_t seen = 0;
  std::vector<size_t> sizes;
  while (seen < 2) {
    auto n = in.From(Fn(*ob, false));
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) sizes.push_back(in.sizes[i]);
    seen += *n;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 5}));
}

// A bind that sends one packet per call reports a batch size of 1. Its Send rejects any offset
// other than kBindHeadroom, with an error text naming both offsets.
TEST(BindStd, OnePacketPerCallTakesOnlyTheHeadroomOffset) {
  auto a = BindStd::OnePacketPerCall(platform::Native().sockets);
  BindStd b(platform::Native().sockets);
  EXPECT_EQ(a->BatchSize(), 1u);
  auto oa = a->Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  EndpointPtr to_b = Endpoint(*a, Sprintf("127.0.0.1:%d", ob->port));
  SendBufs out({"a", "b", "c"});
  EXPECT_EQ(a->Send(out.bufs, *to_b, 16).Text(), "bind: offset 16, want 8");
  // The three buffers go out in one Send call, and the receiver collects them over as many calls
  // as it takes.
  ASSERT_FALSE(a->Send(out.bufs, *to_b, kBindHeadroom));
  RecvBufs in(8);
  std::string got;
  while (got.size() < 3) {
    auto n = in.From(Fn(*ob, false));
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) got += in.Text(i);
  }
  EXPECT_EQ(got, "abc");

  // Its receive functions hand over one datagram per call, however many buffers they get.
  EndpointPtr to_a = Endpoint(b, Sprintf("127.0.0.1:%d", oa->port));
  ASSERT_FALSE(b.Send(out.bufs, *to_a, kBindHeadroom));
  // The pause gives all three datagrams time to arrive, so a count of 1 shows the per-call limit
  // and not just slow delivery.
  std::this_thread::sleep_for(20ms);
  auto n = in.From(Fn(*oa, false));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

}  // namespace
}  // namespace nyx::wireguard
