// Sockets over loopback, through the running system's platform: reads and writes, the end of
// the stream, cancellation, closing under a blocked call, dial errors.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"

namespace nyx::platform {
namespace {

// Keeps the listener alive alongside both ends, so Accept can be tried again later and the port
// stays bound.
struct Pair {
  std::unique_ptr<Listener> l;
  std::unique_ptr<Conn> client, server;
};

Pair Connect(Sockets& s) {
  Pair p;
  // Port 0 lets the system pick a free port; Addr() then gives the bound port to dial.
  Result<std::unique_ptr<Listener>> l = s.ListenTCP("tcp", "127.0.0.1:0", {});
  // EXPECT is used here, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_TRUE(l) << l.error().Text();
  p.l = std::move(*l);
  Result<std::unique_ptr<Conn>> c = s.DialTCP(Context(), "tcp", p.l->Addr().String(), DialOptions{});
  EXPECT_TRUE(c) << c.error().Text();
  p.client = std::move(*c);
  Result<std::unique_ptr<Conn>> a = p.l->Accept();
  EXPECT_TRUE(a);
  p.server = std::move(*a);
  return p;
}

TEST(Sockets, ReadsWritesAndSeesTheEndOfTheStream) {
  Sockets& s = *Native().sockets;
  Pair p = Connect(s);
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE(p.client->Write(msg));
  uint8_t buf[8];
  Result<size_t> n = p.server->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  // The server's view of its peer must equal the client's local address, including the ephemeral
  // port.
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  ASSERT_FALSE(p.client->Close());
  Result<size_t> eof = p.server->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), kErrEOF));
}

TEST(Sockets, CloseWakesABlockedReadWithTheClosedError) {
  Sockets& s = *Native().sockets;
  Pair p = Connect(s);
  Error got;
  std::thread reader([&] {
    uint8_t buf[8];
    Result<size_t> r = p.client->Read(buf);
    got = r ? Error() : r.error();
  });
  // The pause gives the reader time to block in Read, so Close tests waking a blocked call rather
  // than a read on an already closed socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(p.client->Close());
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Is(got, kErrNetClosing)) << got.Text();
  // Later calls fail the same way; the peer sees the end of the stream.
  uint8_t buf[8];
  Result<size_t> again = p.client->Write(std::span<const uint8_t>(buf, 1));
  EXPECT_TRUE(!again && Is(again.error(), kErrNetClosing));
  Result<size_t> eof = p.server->Read(buf);
  EXPECT_TRUE(!eof && Is(eof.error(), kErrEOF));
}

TEST(Sockets, ContextCancelsReadsAndAccepts) {
  Sockets& s = *Native().sockets;
  Pair p = Connect(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Cancels from another thread about 30 ms later, while the Read below is blocked on a
    // connection with no data.
    c();
  });
  uint8_t buf[8];
  Result<size_t> r = p.client->Read(buf, ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Text();
  // The connection itself is still usable.
  const uint8_t msg[] = {9};
  // Shows that a cancelled Read leaves the connection open for later reads in both directions.
  ASSERT_TRUE(p.server->Write(msg));
  ASSERT_TRUE(p.client->Read(buf));

  // A deadline rather than a cancel, so the error kind must be kDeadlineExceeded; no second client
  // dials, so Accept can end only by the timeout.
  auto [actx, acancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  Result<std::unique_ptr<Conn>> a = p.l->Accept(actx);
  acancel();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), kDeadlineExceeded)) << a.error().Text();
}

TEST(Sockets, DialErrorsNameTheAddress) {
  Sockets& s = *Native().sockets;
  Result<std::unique_ptr<Listener>> l = s.ListenTCP("tcp4", "127.0.0.1:0", {});
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr().String();
  // Closing the listener frees the port, so dialing it afterwards is refused, which fixes the
  // whole expected error text.
  ASSERT_FALSE((*l)->Close());
  Result<std::unique_ptr<Conn>> c = s.DialTCP(Context(), "tcp4", addr, DialOptions{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp4 " + addr + ": connect: connection refused");
  // A hook error takes the place of the connect step in the text: no "connect:" prefix, only the
  // network, the address and the hook's own message.
  Result<std::unique_ptr<Conn>> hook = s.DialTCP(Context(), "tcp", addr, DialOptions{[](auto, auto, RawSocket&) {
                                                   return Error::New("hook says no");
                                                 }});
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().Text(), "dial tcp " + addr + ": hook says no");
}

}  // namespace
}  // namespace nyx::platform
