/*
 * Tests HTTPClient against a real loopback server running on its own thread, whose script decides
 * each answer and whether to close afterwards. The server records raw requests and counts accepted
 * connections, connections the client closed and connections it finished, all under one mutex, so
 * tests can check pooling from the server's side. The tests cover keeping a connection between
 * requests, replacing one the server closed while idle, bounding and checking what the server
 * sends, rejecting bad requests before any dial, and the Dialer's peer-API client.
 */
#include "net/cvdial/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "net/cvdial/dialer.h"
#include "net/cvdial/test_wait.h"
#include "platform/platform.h"

namespace nyx::cvdial {
namespace {

// What the server does with one request: the bytes it answers with, and whether it then
// closes the connection.
struct Answer {
  std::string bytes;
  bool close = false;
};

// The Content-Length matches the body, e.g. OK("posted") sends "Content-Length: 6", so the client
// can keep the connection afterwards.
std::string OK(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An HTTP server on the loopback interface that serves one connection at a time with a script,
// and records the requests it got and the connections it accepted.
class Server {
 public:
  // Listening on port 0 lets the system pick a free port, which URL reads back from the listener's
  // address.
  explicit Server(std::function<Answer(const std::string& request)> script) : script_(std::move(script)) {
    Result<std::unique_ptr<platform::Listener>> l = platform::Native().sockets->ListenTCP("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this] { Serve(); });
  }
  // Closing the listener ends a blocked Accept, stopping_ stops a connection accepted meanwhile
  // from being served, and closing conn_ ends a blocked Read, so join can return.
  ~Server() {
    (void)l_->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (conn_) (void)conn_->Close();
    }
    t_.join();
  }
  std::string URL(std::string_view path) const { return "http://" + l_->Addr().String() + std::string(path); }
  int Accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  // Connections that the client closed (the server read the end of the stream).
  int ClosedByClient() {
    std::lock_guard lock(mu_);
    return closed_by_client_;
  }
  // Connections the server is done with and has closed.
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time; conn_ is shared so the destructor can close it while
  // ServeConn is reading it.
  void Serve() {
    for (;;) {
      Result<std::unique_ptr<platform::Conn>> a = l_->Accept();
      if (!a) return;
      std::shared_ptr<platform::Conn> c = std::move(*a);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ++accepts_;
        conn_ = c;
      }
      ServeConn(*c);
      (void)c->Close();
      std::lock_guard lock(mu_);
      conn_.reset();
      ++finished_;
    }
  }

  // Handles several requests on one connection in order; bytes past one request stay in in for the
  // next.
  void ServeConn(platform::Conn& c) {
    std::string in;
    uint8_t buf[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        Result<size_t> n = c.Read(buf);
        if (!n) {
          std::lock_guard lock(mu_);
          // Only a clean end of stream counts as the client closing; other read errors are not
          // counted.
          if (Is(n.error(), platform::kErrEOF)) ++closed_by_client_;
          return;
        }
        in.append(reinterpret_cast<char*>(buf), *n);
      }
      size_t body = 0;
      // Matches this exact spelling of the header only within the request head; 16 is the length
      // of "Content-Length: ".
      if (size_t p = in.find("Content-Length: "); p != std::string::npos && p < head_end) {
        body = std::stoul(in.substr(p + 16));
      }
      while (in.size() < head_end + 4 + body) {
        Result<size_t> n = c.Read(buf);
        if (!n) return;
        in.append(reinterpret_cast<char*>(buf), *n);
      }
      // The head, its blank-line terminator of 4 bytes, and the body.
      const std::string request = in.substr(0, head_end + 4 + body);
      in.erase(0, request.size());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const Answer a = script_(request);
      // An empty answer sends nothing, so the client sees only the close.
      if (!a.bytes.empty() && !c.Write(std::span(reinterpret_cast<const uint8_t*>(a.bytes.data()), a.bytes.size()))) return;
      // Closes without a Connection: close header, so the client cannot tell the connection is
      // gone.
      if (a.close) return;
    }
  }

  std::function<Answer(const std::string&)> script_;
  std::unique_ptr<platform::Listener> l_;
  std::thread t_;
  std::mutex mu_;
  bool stopping_ = false;
  std::shared_ptr<platform::Conn> conn_;
  int accepts_ = 0;
  int closed_by_client_ = 0;
  int finished_ = 0;
  std::vector<std::string> requests_;
};

HTTPTransport Loopback() {
  HTTPTransport t;
  // Dials through the real platform sockets with no extra options.
  t.Dial = [](const Context& ctx, std::string_view network, std::string_view address) {
    return platform::Native().sockets->DialTCP(ctx, network, address, {});
  };
  return t;
}

// The POST reuses the connection the GET left idle, so the server accepts only once.
TEST(HTTPClient, KeepsTheConnectionForTheNextRequestUntilIdleConnectionsAreClosed) {
  Server s([](const std::string& req) {
    return Answer{req.starts_with("POST") ? OK("posted") : "HTTP/1.1 200 OK\r\nX-Answer: yes\r\nContent-Length: 5\r\n\r\nhello"};
  });
  HTTPClient c(Loopback());
  Result<HTTPResponse> r = c.Do(Context(), {.URL = s.URL("/dns-query?x=1")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Reason, "OK");
  EXPECT_EQ(r->Body, "hello");
  EXPECT_EQ(r->Get("x-answer"), "yes");
  EXPECT_EQ(c.IdleConnections(), 1u);

  r = c.Do(Context(), {.Method = "POST",
                       .URL = s.URL("/dns-query"),
                       .Headers = {{"Content-Type", "application/dns-message"}},
                       .Body = std::string("\x00\x01q", 3)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "posted");
  EXPECT_EQ(s.Accepts(), 1);
  const std::vector<std::string> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("GET /dns-query?x=1 HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nHost: " + s.URL("").substr(7) + "\r\n"), std::string::npos) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("POST /dns-query HTTP/1.1\r\n")) << reqs[1];
  EXPECT_NE(reqs[1].find("Content-Length: 3\r\n"), std::string::npos) << reqs[1];
  // The body contains a NUL, so the expected strings are built with explicit lengths.
  EXPECT_TRUE(reqs[1].ends_with(std::string("\r\n\r\n\x00\x01q", 7)));

  c.CloseIdleConnections();
  EXPECT_EQ(c.IdleConnections(), 0u);
  // Closing the idle connection reaches the server as an end of stream.
  EXPECT_TRUE(Eventually([&] { return s.ClosedByClient() == 1; }));
}

TEST(HTTPClient, AConnectionTheServerClosedWhileIdleIsReplacedForRepeatableRequests) {
  // Every answer is followed by the server closing the connection, without saying so.
  Server s([](const std::string&) { return Answer{OK("x"), true}; });
  HTTPClient c(Loopback());
  // From the second request on, the pooled connection is dead; the GET is sent again on a new
  // connection, which is why accepts grow by one per request.
  for (int i = 0; i < 3; ++i) {
    Result<HTTPResponse> r = c.Do(Context(), {.URL = s.URL("/")});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    // Wait until the server has closed it, so the next request meets a dead connection.
    ASSERT_TRUE(Eventually([&] { return s.Finished() == i + 1; }));
    // The server's answers carry no close, so each new connection is pooled after use.
    EXPECT_EQ(c.IdleConnections(), 1u);
  }
  EXPECT_EQ(s.Accepts(), 3);
  // A POST is not repeated: it fails on the dead connection.
  Result<HTTPResponse> post = c.Do(Context(), {.Method = "POST", .URL = s.URL("/"), .Body = "b"});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().Text().rfind("Post \"" + s.URL("/") + "\": ", 0), 0u) << post.error().Text();
  EXPECT_EQ(s.Accepts(), 3);
  EXPECT_EQ(c.IdleConnections(), 0u);
}

// Each case gets its own server and a client with a 1000-byte body limit and a 4096-byte header
// limit; every failure must leave no idle connection.
TEST(HTTPClient, WhatTheServerSendsIsBoundedAndCheckedAndTheConnectionIsDropped) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want_error;  // the cause, after `Get "url": `
  } cases[] = {
      {"body beyond the limit", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'),
       "malformed HTTP response: body limit exceeded"},
      {"header beyond the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n",
       "malformed HTTP response: header limit exceeded"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed HTTP response: bad version"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "malformed HTTP response: partial message"},
      {"nothing", "", "EOF"},
      {"endless interim answers", std::string() + "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" +
                                      "HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 100 Continue\r\n\r\n" +
                                      "HTTP/1.1 100 Continue\r\n\r\n" + OK("late"),
       "too many 1xx informational responses"},
  };
  // The "nothing" case fails with EOF rather than being retried, because the connection was
  // freshly dialed, not reused.
  for (const Case& tc : cases) {
    Server s([&](const std::string&) { return Answer{tc.answer, true}; });
    HTTPTransport t = Loopback();
    t.MaxResponseBodyBytes = 1000;
    t.MaxResponseHeaderBytes = 4096;
    HTTPClient c(std::move(t));
    Result<HTTPResponse> r = c.Do(Context(), {.URL = s.URL("/")});
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().Text(), "Get \"" + s.URL("/") + "\": " + tc.want_error) << tc.what;
    EXPECT_EQ(c.IdleConnections(), 0u) << tc.what;
  }
  // A body far larger than one read, within the limit, arrives whole.
  {
    // 300000 bytes is several read chunks but within the default body limit.
    Server big([](const std::string&) { return Answer{OK(std::string(300000, 'b'))}; });
    HTTPClient c(Loopback());
    Result<HTTPResponse> r = c.Do(Context(), {.URL = big.URL("/")});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, std::string(300000, 'b'));
  }
  // Interim answers below the limit are skipped; bytes after the answer make the connection
  // unusable.
  Server s([](const std::string&) { return Answer{"HTTP/1.1 100 Continue\r\n\r\n" + OK("final") + "junk"}; });
  HTTPClient c(Loopback());
  Result<HTTPResponse> r = c.Do(Context(), {.URL = s.URL("/")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "final");
  EXPECT_EQ(c.IdleConnections(), 0u);
}

// Every case is invalid before sending, so the counting dial must never run.
TEST(HTTPClient, RequestsThatCannotBeSentFailBeforeDialing) {
  int dials = 0;
  HTTPTransport t;
  t.Dial = [&](const Context&, std::string_view, std::string_view) -> Result<std::unique_ptr<platform::Conn>> {
    ++dials;
    return Error::New("dial refused");
  };
  HTTPClient c(std::move(t));
  struct Case {
    HTTPRequest req;
    std::string want;
  } cases[] = {
      {{.URL = "https://100.64.0.2:443/"}, "Get \"https://100.64.0.2:443/\": unsupported protocol scheme \"https\""},
      {{.URL = "http:///x"}, "Get \"http:///x\": http: no Host in request URL"},
      {{.URL = "http://u@100.64.0.2/"}, "Get \"http://u@100.64.0.2/\": invalid URL \"http://u@100.64.0.2/\": user information is not supported"},
      {{.URL = "http://100.64.0.2/a\r\nX: y"}, "Get \"http://100.64.0.2/a\\r\\nX: y\": invalid URL \"http://100.64.0.2/a\\r\\nX: y\""},
      {{.Method = "GE T", .URL = "http://100.64.0.2/"}, "Ge t \"http://100.64.0.2/\": invalid method \"GE T\""},
      {{.URL = "http://100.64.0.2/", .Headers = {{"X-A", "1\r\nX-B: 2"}}},
       "Get \"http://100.64.0.2/\": invalid header field \"X-A\""},
  };
  for (const Case& tc : cases) {
    Result<HTTPResponse> r = c.Do(Context(), tc.req);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().Text(), tc.want);
  }
  EXPECT_EQ(dials, 0);
  // The dial's error comes back; a URL without a port dials port 80, a bracketed IPv6 host too.
  std::vector<std::string> addresses;
  // A second transport records each dialed address to check how ports are filled in.
  HTTPTransport t2;
  t2.Dial = [&](const Context&, std::string_view, std::string_view address) -> Result<std::unique_ptr<platform::Conn>> {
    addresses.emplace_back(address);
    return Error::New("dial refused");
  };
  HTTPClient c2(std::move(t2));
  // No port and a query right after the host: the dial goes to port 80.
  Result<HTTPResponse> r = c2.Do(Context(), {.URL = "http://100.64.0.2?q"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"http://100.64.0.2?q\": dial refused");
  (void)c2.Do(Context(), {.URL = "http://[fd7a:115c:a1e0::2]/"});
  (void)c2.Do(Context(), {.URL = "http://[fd7a:115c:a1e0::2]:8080/"});
  EXPECT_EQ(addresses, (std::vector<std::string>{"100.64.0.2:80", "[fd7a:115c:a1e0::2]:80", "[fd7a:115c:a1e0::2]:8080"}));
}

// The Dialer is bare, with no sockets or monitor set, yet its peer-API client reaches the loopback
// server, and Close on the dialer closes that client's idle connections.
TEST(Dialer, PeerAPIHTTPClientDialsPeersByAddressAndClosesWithTheDialer) {
  Server s([](const std::string&) { return Answer{OK("peer")}; });
  Dialer d;
  std::shared_ptr<HTTPClient> c = d.PeerAPIHTTPClient();
  ASSERT_NE(c, nullptr);
  // Repeated calls return the same client, so its pool is shared by all callers.
  EXPECT_EQ(d.PeerAPIHTTPClient(), c);  // made once
  Result<HTTPResponse> r = c->Do(Context(), {.URL = s.URL("/v0/x")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "peer");
  EXPECT_EQ(c->IdleConnections(), 1u);
  // Peers are dialed by address, never by name.
  Result<HTTPResponse> byName = c->Do(Context(), {.URL = "http://peer.example:8080/"});
  ASSERT_FALSE(byName);
  EXPECT_NE(byName.error().Text().find(": peerAPI dial requires ip:port, not name resolution: "), std::string::npos)
      << byName.error().Text();

  (void)d.Close();
  EXPECT_EQ(c->IdleConnections(), 0u);
  EXPECT_TRUE(Eventually([&] { return s.ClosedByClient() == 1; }));
}

}  // namespace
}  // namespace nyx::cvdial
