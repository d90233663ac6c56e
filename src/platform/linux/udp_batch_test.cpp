/*
 * Tests batched UDP through the native platform's sockets on loopback. They check that one batch
 * can reach several receivers, each reporting the sender's and its own addresses. They also check
 * that an address of the other family is refused with a fixed error text, and that Close wakes a
 * blocked reader and makes later writes fail with kErrNetClosing.
 */
#include "platform/udp_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace nyx::platform {
namespace {

using namespace std::chrono_literals;

// Records a test failure and returns null when listening fails, so callers assert on the pointer.
std::unique_ptr<UdpBatchConn> Listen(UdpFamily f) {
  auto c = Native().sockets->ListenUdpBatch({.family = f});
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The message points into text's bytes without copying them, so text must outlive the message.
UdpMessage To(std::string& text, const AddrPort& to) {
  UdpMessage m;
  m.buf = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
  m.addr = to;
  return m;
}

TEST(UdpBatch, OneBatchReachesSeveralDestinationsWithTheirOwnAddresses) {
  auto sender = Listen(UdpFamily::kIPv4);
  auto r1 = Listen(UdpFamily::kIPv4);
  auto r2 = Listen(UdpFamily::kIPv4);
  ASSERT_TRUE(sender && r1 && r2);
  const Addr lo = MustParseAddr("127.0.0.1");
  std::string a = "to-one", b = "to-two", c = "again-one";
  std::vector<UdpMessage> out = {To(a, {lo, r1->LocalPort()}), To(b, {lo, r2->LocalPort()}),
                                 To(c, {lo, r1->LocalPort()})};
  ASSERT_FALSE(sender->WriteBatch(out));

  // Four 64-byte buffers, enough for every datagram sent here, so none arrive truncated.
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(64));
  std::vector<UdpMessage> in(4);
  for (size_t i = 0; i < in.size(); ++i) in[i].buf = store[i];
  // Collects payloads until want have arrived, checking each datagram's remote and local
  // addresses; it returns early with what it has if a read fails.
  auto texts = [&](UdpBatchConn& r, size_t want) {
    std::vector<std::string> got;
    while (got.size() < want) {
      auto n = r.ReadBatch(in);
      if (!n) return got;
      for (size_t i = 0; i < *n; ++i) {
        got.emplace_back(store[i].begin(), store[i].begin() + static_cast<ptrdiff_t>(in[i].size));
        EXPECT_EQ(in[i].addr, AddrPort(lo, sender->LocalPort()));
        EXPECT_EQ(in[i].local, lo);  // the address it was sent to
        EXPECT_NE(in[i].ifindex, 0u);
        EXPECT_FALSE(in[i].truncated);
      }
    }
    return got;
  };
  // Both of r1's datagrams arrive in the order they were sent, with r2's in between going
  // elsewhere.
  EXPECT_EQ(texts(*r1, 2), (std::vector<std::string>{"to-one", "again-one"}));
  EXPECT_EQ(texts(*r2, 1), (std::vector<std::string>{"to-two"}));
}

TEST(UdpBatch, RefusesAddressesOfTheOtherFamily) {
  auto v4 = Listen(UdpFamily::kIPv4);
  auto v6 = Listen(UdpFamily::kIPv6);
  ASSERT_TRUE(v4 && v6);
  std::string x = "x";
  // Port 9 is never contacted: the family check refuses the message before any send.
  std::vector<UdpMessage> to6 = {To(x, MustParseAddrPort("[::1]:9"))};
  std::vector<UdpMessage> to4 = {To(x, MustParseAddrPort("127.0.0.1:9"))};
  EXPECT_EQ(v4->WriteBatch(to6).Text(), "write udp4 [::1]:9: address of the wrong family");
  EXPECT_EQ(v6->WriteBatch(to4).Text(), "write udp6 127.0.0.1:9: address of the wrong family");
}

TEST(UdpBatch, CloseWakesABlockedReader) {
  auto c = Listen(UdpFamily::kIPv6);
  ASSERT_TRUE(c);
  std::optional<Error> err;
  std::thread reader([&] {
    std::vector<uint8_t> store(64);
    UdpMessage m;
    m.buf = store;
    err = c->ReadBatch(std::span(&m, 1)).error();
  });
  // If Close runs before the reader blocks, ReadBatch still returns kErrNetClosing through the
  // closing check.
  std::this_thread::sleep_for(50ms);  // let it block (the test holds either way)
  ASSERT_FALSE(c->Close());
  reader.join();
  EXPECT_TRUE(Is(*err, kErrNetClosing));
  std::string x = "x";
  // Writes after Close fail in Enter, before any address is used.
  std::vector<UdpMessage> out = {To(x, MustParseAddrPort("[::1]:9"))};
  EXPECT_TRUE(Is(c->WriteBatch(out), kErrNetClosing));
}

}  // namespace
}  // namespace nyx::platform
