// The HTTP/2 connection against an independent server (Python h2) over loopback TCP, and over
// a Noise channel relayed to that server.

#include "control/cv2021/http2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_require.h"
#include "control/controlbase/testing/responder.h"
#include "control/cv2021/test_server.h"
#include "types/key/machine.h"

namespace nyx::cv2021 {
namespace {

using testing::H2TestServer;

// Per-test state: the Python server, the connection under test, and a count of how often the
// connection's end callback has run. The tests expect that count to be exactly one once the
// connection has ended.
struct Fixture {
  std::unique_ptr<H2TestServer> server;
  std::shared_ptr<Http2Conn> conn;
  std::atomic<int> dead_calls{0};
};

// Starts the server in the given early-payload mode, dials it over TCP and starts the HTTP/2
// connection. Any failure is recorded and gives null, so callers need only ASSERT_NE. The end
// callback keeps a raw pointer to the fixture and increments dead_calls each time it runs.
std::unique_ptr<Fixture> Connect(const std::string& early = "none") {
  auto f = std::make_unique<Fixture>();
  f->server = H2TestServer::Start(early);
  // H2TestServer::Start has already recorded why it failed.
  if (!f->server) return nullptr;
  Result<std::unique_ptr<platform::Conn>> raw = f->server->Dial(Context());
  if (!raw.ok()) {
    ADD_FAILURE() << raw.error().Text();
    return nullptr;
  }
  Result<std::shared_ptr<Http2Conn>> c =
      Http2Conn::Start(std::move(*raw), [p = f.get()] { p->dead_calls++; });
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  f->conn = *c;
  return f;
}

// The method is not set here, so it stays at Http2Request's default; Echo overrides it with POST.
Http2Request Get(std::string path) {
  Http2Request r;
  r.authority = "control.test";
  r.path = std::move(path);
  return r;
}

// POSTs to /echo, which answers with the body unchanged and, as the first test checks, an X-Method
// header naming the method it saw.
Http2Request Echo(std::string body) {
  Http2Request r = Get("/echo");
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Stores the cancel handle in the caller's CancelableContext so it lives as long as the test. The
// returned context has a 60-second deadline, so a stream that never finishes fails the test
// instead of hanging it.
Context Bounded(CancelableContext& cc) {
  cc = WithTimeout(Context(), 60 * kSecond);
  return cc.ctx;
}

// A number field of a small JSON answer.
int64_t JsonField(Response& resp, const std::string& field) {
  // Returns -1 for a failed read, undecodable JSON or a missing field; the first two are also
  // recorded as failures.
  Result<std::string> body = resp.ReadAll(4096);
  if (!body.ok()) {
    ADD_FAILURE() << body.error().Text();
    return -1;
  }
  std::map<std::string, int64_t> m;
  if (Error err = JsonDecode(*body, m)) {
    ADD_FAILURE() << err.Text() << " in " << *body;
    return -1;
  }
  return m.contains(field) ? m[field] : -1;
}

// Reads exactly n bytes in as many reads as needed, each capped at both the 1024-byte buffer and
// what is still missing; for n = 5 the first read asks for at most 5. On an error it records a
// failure and returns what it has, so the comparison that follows also fails.
std::string ReadN(Body& body, size_t n, const Context& ctx = Context()) {
  std::string out;
  while (out.size() < n) {
    uint8_t buf[1024];
    Result<size_t> r = body.Read(std::span(buf, std::min(sizeof buf, n - out.size())), ctx);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Text();
      break;
    }
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}


TEST(Http2Test, ConcurrentRequestsWhileALongPollStaysOpen) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  CancelableContext cc;
  const Context ctx = Bounded(cc);

  // /hold answers 200 and "hello" at once and then keeps the stream open, so it stays in flight
  // through the concurrent requests below.
  Result<Response> hold = f->conn->RoundTrip(ctx, Get("/hold"));
  ASSERT_TRUE(hold.ok()) << hold.error().Text();
  EXPECT_EQ(hold->Status, "200 OK");
  EXPECT_EQ(ReadN(*hold->Body, 5, ctx), "hello");

  // Eight threads share one connection, five echoes each. Body sizes grow with the thread number,
  // from a few bytes for thread 0 to over 21000 for thread 7, so requests of many sizes
  // interleave.
  constexpr int kClients = 8, kEach = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string body = "request " + std::to_string(t) + "/" + std::to_string(i) +
                                 std::string(static_cast<size_t>(t * 3000), 'x');
        Result<Response> r = f->conn->RoundTrip(ctx, Echo(body));
        if (!r.ok()) {
          ADD_FAILURE() << r.error().Text();
          continue;
        }
        Result<std::string> got = r->ReadAll(1 << 20, ctx);
        // Counted only when the echoed body matches exactly and the server saw POST; a failed
        // request just goes uncounted and shows in the final total.
        if (got.ok() && *got == body && r->Get("X-Method") == "POST") good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
  EXPECT_EQ(f->conn->OpenStreams(), 1u) << "only the long poll is left";

  // Closing its body resets the long poll, and only it.
  hold->Body->Close();
  // /resets reports the stream resets the server has received and their error codes.
  Result<Response> resets = f->conn->RoundTrip(ctx, Get("/resets"));
  ASSERT_TRUE(resets.ok()) << resets.error().Text();
  Result<std::string> seen = resets->ReadAll(4096, ctx);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, R"({"resets": 1, "codes": [8]})");  // 8: CANCEL
  EXPECT_FALSE(f->conn->Dead());
}

TEST(Http2Test, SlowReaderHoldsTheServerAtTheStreamWindow) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  CancelableContext cc;
  const Context ctx = Bounded(cc);
  constexpr size_t kTotal = 4 << 20;

  // The server streams kTotal bytes (4 MiB) whose byte i is i mod 251, as checked below.
  Result<Response> big = f->conn->RoundTrip(ctx, Get("/big?n=" + std::to_string(kTotal)));
  ASSERT_TRUE(big.ok()) << big.error().Text();
  // Nothing read yet: the server stalls once it has filled the stream's window, and not later.
  Result<Response> sent = f->conn->RoundTrip(ctx, Get("/sent"));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  // /sent asks the server how many body bytes it has sent on the big stream so far.
  EXPECT_EQ(JsonField(*sent, "sent"), kStreamWindow);

  // Reading some opens the window by that much (in window updates of at least half of it).
  std::string got = ReadN(*big->Body, kStreamWindow, ctx);
  Result<Response> sent2 = f->conn->RoundTrip(ctx, Get("/sent"));
  ASSERT_TRUE(sent2.ok());
  // Reading one window's worth lets the server send exactly one window more, so the count doubles.
  EXPECT_EQ(JsonField(*sent2, "sent"), 2 * kStreamWindow);

  // ReadAll's limit of kTotal covers what remains, which is less than kTotal after the first read.
  Result<std::string> rest = big->ReadAll(kTotal, ctx);
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  got += *rest;
  ASSERT_EQ(got.size(), kTotal);
  for (size_t i = 0; i < got.size(); i++) {
    if (static_cast<uint8_t>(got[i]) != i % 251) {
      FAIL() << "byte " << i << " is corrupted";
    }
  }
  uint8_t b;
  // After the last byte, a further read reports EOF rather than zero bytes.
  Result<size_t> end = big->Body->Read(std::span(&b, 1), ctx);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), platform::kErrEOF));
}

TEST(Http2Test, EndingTheRequestContextResetsOnlyThatStream) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  CancelableContext cc;
  const Context ctx = Bounded(cc);

  // req derives from ctx, so cancelling req ends only the first /hold request; the second one uses
  // ctx directly.
  CancelableContext req = WithCancel(ctx);
  Result<Response> hold = f->conn->RoundTrip(req.ctx, Get("/hold"));
  ASSERT_TRUE(hold.ok()) << hold.error().Text();
  Result<Response> other = f->conn->RoundTrip(ctx, Get("/hold"));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(ReadN(*hold->Body, 5, ctx), "hello");

  // A read blocked on the stream wakes with the context's error.
  std::thread reader([&] {
    uint8_t buf[16];
    // The read passes ctx, not req.ctx, yet fails with kCanceled: the stream ends because the
    // context of its request did.
    Result<size_t> r = hold->Body->Read(buf, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Text();
  });
  req.cancel();
  reader.join();

  Result<Response> resets = f->conn->RoundTrip(ctx, Get("/resets"));
  ASSERT_TRUE(resets.ok());
  // Exactly one reset, with code 8, so the other stream and the connection were left alone.
  EXPECT_EQ(*resets->ReadAll(4096, ctx), R"({"resets": 1, "codes": [8]})");
  // The other stream and new ones go on.
  EXPECT_EQ(ReadN(*other->Body, 5, ctx), "hello");
  Result<Response> echo = f->conn->RoundTrip(ctx, Echo("still here"));
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(*echo->ReadAll(100, ctx), "still here");

  // A context that has already ended sends nothing.
  Result<Response> late = f->conn->RoundTrip(req.ctx, Get("/hold"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), kCanceled));
}

TEST(Http2Test, ADroppedConnectionFailsItsOpenStreams) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  CancelableContext cc;
  const Context ctx = Bounded(cc);

  // This echo completes before the drop, to show below that a finished response survives it.
  Result<Response> done = f->conn->RoundTrip(ctx, Echo("complete before the drop"));
  ASSERT_TRUE(done.ok());
  Result<Response> hold = f->conn->RoundTrip(ctx, Get("/hold"));
  ASSERT_TRUE(hold.ok());
  EXPECT_EQ(ReadN(*hold->Body, 5, ctx), "hello");

  // /drop makes the server cut the TCP connection, so this request itself fails with
  // kErrConnectionLost.
  Result<Response> drop = f->conn->RoundTrip(ctx, Get("/drop"));
  ASSERT_FALSE(drop.ok());
  EXPECT_TRUE(Is(drop.error(), kErrConnectionLost)) << drop.error().Text();
  uint8_t buf[16];
  // The long poll still open at the drop fails the same way instead of blocking.
  Result<size_t> r = hold->Body->Read(buf, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrConnectionLost)) << r.error().Text();
  // A response that had fully arrived still reads to its end.
  EXPECT_EQ(*done->ReadAll(100, ctx), "complete before the drop");

  EXPECT_TRUE(f->conn->Dead());
  // A dead connection refuses new requests with the same error.
  Result<Response> after = f->conn->RoundTrip(ctx, Get("/conns"));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), kErrConnectionLost));
  f->conn->Close(Error::New("closed after the drop"));  // joins the threads
  EXPECT_EQ(f->dead_calls.load(), 1) << "the end is reported once";
}

TEST(Http2Test, OversizedResponseHeadersFailThatStreamOnly) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  CancelableContext cc;
  const Context ctx = Bounded(cc);
  // /many-headers answers with more header data than the connection accepts; only that request
  // fails.
  Result<Response> many = f->conn->RoundTrip(ctx, Get("/many-headers"));
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().Text().find("response headers exceed"), std::string::npos)
      << many.error().Text();
  Result<Response> echo = f->conn->RoundTrip(ctx, Echo("fine"));
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo->ReadAll(100, ctx), "fine");
}

TEST(Http2Test, RequestHeadersAreCheckedBeforeSending) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  Http2Request r = Echo("x");
  // A value holding CR LF is refused with this exact error before anything is sent, and the
  // connection stays usable.
  r.headers.emplace_back("X-Bad", "line\r\nInjected: yes");
  Result<Response> resp = f->conn->RoundTrip(Context(), r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "http2: invalid header field \"X-Bad\"");
  EXPECT_FALSE(f->conn->Dead());
}

TEST(Http2Test, CloseWakesABlockedBodyRead) {
  NYX_REQUIRE_PYTHON("h2");
  auto f = Connect();
  ASSERT_NE(f, nullptr);
  Result<Response> hold = f->conn->RoundTrip(Context(), Get("/hold"));
  ASSERT_TRUE(hold.ok());
  EXPECT_EQ(ReadN(*hold->Body, 5), "hello");
  std::thread reader([&] {
    uint8_t buf[16];
    Result<size_t> r = hold->Body->Read(buf);  // no deadline: only Close ends it
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "shutting down");
  });
  // The reason given to Close is the error the blocked reader gets, word for word, and the end
  // callback runs once.
  f->conn->Close(Error::New("shutting down"));
  reader.join();
  EXPECT_EQ(f->dead_calls.load(), 1);
}

TEST(Http2Test, EarlyPayloadBeforeTheFrames) {
  NYX_REQUIRE_PYTHON("h2");
  struct Case {
    std::string mode;
    bool has_payload;
    std::string err;  // "" when requests work
  };
  // Each mode is passed to the server as --early. With the last two, both EarlyPayload and the
  // first request fail with an error containing err, and the connection is left dead.
  const std::vector<Case> cases = {
      {"none", false, ""},
      {"payload", true, ""},
      {"toolong", false, "invalid early payload length"},
      {"badjson", false, "decoding early payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto f = Connect(c.mode);
    ASSERT_NE(f, nullptr);
    CancelableContext cc;
    const Context ctx = Bounded(cc);
    Result<std::optional<corvcfg::EarlyNoise>> p = f->conn->EarlyPayload(ctx);
    // The request is made even when the payload failed, to check that it fails with the same
    // error.
    Result<Response> r = f->conn->RoundTrip(ctx, Echo("after the payload"));
    if (c.err.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(p->has_value(), c.has_payload);
      if (c.has_payload) {
        // The challenge key expected in payload mode: "chalpub:" followed by 64 hex digits.
        std::string want = "chalpub:";
        for (int i = 0; i < 32; i++) want += "ab";
        EXPECT_EQ((*p)->NodeKeyChallenge.String(), want);
      }
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r->ReadAll(100, ctx), "after the payload");
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_NE(p.error().Text().find(c.err), std::string::npos) << p.error().Text();
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
      EXPECT_TRUE(f->conn->Dead());
    }
  }
}

// The same requests over a Noise channel: records split and join HTTP/2 frames at other
// boundaries than TCP does. The channel's server end is relayed to the Python server.
TEST(Http2Test, OverTheNoiseChannel) {
  NYX_REQUIRE_PYTHON("h2");
  auto server = H2TestServer::Start();
  ASSERT_NE(server, nullptr);
  Result<controlbase::testing::LoopbackPair> pair =
      controlbase::testing::MakeLoopbackPair(key::NewMachine(), key::NewMachine());
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  Result<std::unique_ptr<platform::Conn>> tcp = server->Dial(Context());
  ASSERT_TRUE(tcp.ok());
  platform::Conn* a = pair->server.get();
  platform::Conn* b = tcp->get();
  // Copies bytes one way until a read or write fails, then closes both ends. That lets the
  // opposite pump's blocked read end too, so both threads can be joined.
  auto pump = [](platform::Conn* from, platform::Conn* to) {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      Result<size_t> n = from->Read(buf);
      if (!n.ok() || !to->Write(std::span(buf.data(), *n)).ok()) break;
    }
    (void)to->Close();
    (void)from->Close();
  };
  // up relays what the client sends over the Noise channel to the Python server, and down relays
  // the answers back.
  std::thread up(pump, a, b), down(pump, b, a);

  Result<std::shared_ptr<Http2Conn>> conn = Http2Conn::Start(std::move(pair->client));
  ASSERT_TRUE(conn.ok());
  CancelableContext cc;
  const Context ctx = Bounded(cc);
  // A 20000-byte echo and a 1,000,000-byte download make HTTP/2 frames and Noise records cross
  // each other's boundaries.
  const std::string body(20000, 'n');
  Result<Response> echo = (*conn)->RoundTrip(ctx, Echo(body));
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(*echo->ReadAll(1 << 20, ctx), body);
  Result<Response> big = (*conn)->RoundTrip(ctx, Get("/big?n=1000000"));
  ASSERT_TRUE(big.ok());
  Result<std::string> all = big->ReadAll(2000000, ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1000000u);
  (*conn)->Close(Error::New("done"));
  up.join();
  down.join();
}

}  // namespace
}  // namespace nyx::cv2021
