// The upgrade exchange and the key answer, over scripted streams and canned loopback servers.

#include "control/controlhttp/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/fmt.h"
#include "control/controlbase/noise.h"
#include "control/controlbase/testing/responder.h"
#include "control/controlhttp/dialer.h"
#include "control/controlhttp/testing/loopback.h"
#include "platform/platform.h"

namespace nyx::controlhttp {
namespace {

using controlbase::testing::Script;
using controlbase::testing::ScriptedConn;

// A view over s without copying it, so s must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A complete 101 head naming the protocol that UpgradeConn requires.
constexpr std::string_view kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvane-control-protocol\r\nConnection: upgrade\r\n\r\n";

// The server's 101 answer, its Noise answer and a first record arrive in one piece: the bytes
// after the head must reach the handshake and the channel, and the request carries the
// initiation as the server expects it.
TEST(UpgradeTest, BytesAfterTheAnswerReachTheChannel) {
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  Result<controlbase::ClientHandshake> hs = controlbase::ClientDeferred(131, client, server.Public());
  ASSERT_TRUE(hs.ok());
  Result<controlbase::testing::Responded> r =
      controlbase::testing::Respond(hs->initiation, server, key::NewMachine());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  controlbase::testing::RecordCipher server_tx(r->client_rx);
  const std::vector<uint8_t> record = server_tx.Seal(Bytes("hello from the server"));

  // The head, the handshake answer and the record go in a single Feed, so they can come back in
  // one read. That forces UpgradeConn to pass along the bytes after the head.
  auto script = std::make_shared<Script>();
  std::string answer(kSwitch);
  answer.append(r->response.begin(), r->response.end());
  answer.append(record.begin(), record.end());
  script->Feed(Bytes(answer));

  Result<std::unique_ptr<platform::Conn>> stream = UpgradeConn(Context(), ScriptedConn(script), "ctl.example:80",
                                                               hs->initiation);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // The handshake can only complete if the prefix bytes reach it first.
  Result<std::unique_ptr<controlbase::Conn>> conn = hs->cont(Context(), std::move(*stream));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  std::vector<uint8_t> got(64);
  Result<size_t> n = (*conn)->Read(got);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<ptrdiff_t>(*n)), "hello from the server");

  std::string written;
  for (const auto& w : script->Writes()) written.append(w.begin(), w.end());
  // rfind with position 0 returning 0 means the written bytes start with the request line.
  EXPECT_EQ(written.rfind("POST /cv2021 HTTP/1.1\r\n", 0), 0u) << written;
  for (const std::string& h :
       {std::string("Host: ctl.example:80\r\n"), std::string("Upgrade: corvane-control-protocol\r\n"),
        std::string("Connection: upgrade\r\n"),
        "X-Corvane-Handshake: " + base64::StdEncoding.EncodeToString(hs->initiation) + "\r\n"}) {
    EXPECT_NE(written.find(h), std::string::npos) << h << " missing in\n" << written;
  }
  // The upgrade request has an empty body, and no length header may be sent.
  EXPECT_EQ(written.find("Content-Length"), std::string::npos) << written;
}

// Every way the answer can refuse the switch, split at awkward places, fails with its reason
// and closes the connection.
TEST(UpgradeTest, RefusedAnswers) {
  // The X-Big value alone is kMaxResponseHeaderBytes long, so the head cannot fit.
  const std::string big_header = "HTTP/1.1 101 Switching Protocols\r\nX-Big: " +
                                 std::string(kMaxResponseHeaderBytes, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool eof;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, "unexpected HTTP response: 200 OK"},
      {"reason as sent", {"HTTP/1.1 404 Nothing Here\r\n", "\r\n"}, false,
       "unexpected HTTP response: 404 Nothing Here"},
      {"no reason", {"HTTP/1.1 503 \r\n\r\n"}, false, "unexpected HTTP response: 503"},
      {"other protocol", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}, false,
       "server switched to unexpected protocol \"websocket\""},
      {"no upgrade header", {"HTTP/1.1 101 Switching Protocols\r\n\r\n"}, false,
       "server switched to unexpected protocol \"\""},
      {"head too large", {big_header}, false, "server response headers exceeded 32768 bytes; aborted"},
      {"closed mid head", {"HTTP/1.1 101 Swi"}, true, "EOF"},
      {"not http", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, false, "malformed HTTP response"},
      {"endless 100s", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"},
       false, "malformed HTTP response"},
  };
  // Filler of the right length. The scripted server never inspects it.
  const std::vector<uint8_t> initiation(controlbase::kInitiationMessageLen, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    for (const auto& chunk : c.chunks) script->Feed(Bytes(chunk));
    // Only cases marked eof end the input, so the others fail on what was fed.
    if (c.eof) script->EndInput();
    Result<std::unique_ptr<platform::Conn>> stream = UpgradeConn(Context(), ScriptedConn(script), "h:80", initiation);
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().Text().find(c.want), std::string::npos) << stream.error().Text();
    // Every refusal must leave the scripted connection closed.
    EXPECT_TRUE(script->Closed());
  }
}

// An interim "100 Continue" before the switch is passed over.
TEST(UpgradeTest, InterimAnswerBeforeTheSwitch) {
  auto script = std::make_shared<Script>();
  // One 100 Continue before the switch, then "xyz" as the prefix bytes.
  script->Feed(Bytes("HTTP/1.1 100 Continue\r\n\r\n" + std::string(kSwitch) + "xyz"));
  const std::vector<uint8_t> initiation(controlbase::kInitiationMessageLen, 7);
  Result<std::unique_ptr<platform::Conn>> stream = UpgradeConn(Context(), ScriptedConn(script), "h:80", initiation);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  uint8_t buf[8];
  Result<size_t> n = (*stream)->Read(buf);
  ASSERT_TRUE(n.ok());
  // The first read returns only the three prefix bytes, even though buf holds eight.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "xyz");
}

TEST(ServerPubKeysTest, Forms) {
  const key::MachinePublic a = key::NewMachine().Public(), b = key::NewMachine().Public();
  // a_hex is the text form without its first five characters, which the legacy parse accepts.
  const std::string a_hex = a.String().substr(5), b_text = b.String();

  Result<corvcfg::OverTLSPublicKeyResponse> json =
      ParseServerPubKeys(Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})", a.String(), b_text));
  ASSERT_TRUE(json.ok()) << json.error().Text();
  EXPECT_EQ(json->LegacyPublicKey, a);
  EXPECT_EQ(json->PublicKey, b);

  Result<corvcfg::OverTLSPublicKeyResponse> legacy = ParseServerPubKeys(a_hex);
  ASSERT_TRUE(legacy.ok()) << legacy.error().Text();
  EXPECT_EQ(legacy->LegacyPublicKey, a);
  EXPECT_TRUE(legacy->PublicKey.IsZero());

  // Neither form: both reasons are given.
  for (const std::string& bad : {a_hex + "\n", a_hex.substr(1), std::string("<html>"), std::string("")}) {
    Result<corvcfg::OverTLSPublicKeyResponse> r = ParseServerPubKeys(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Causes().size(), 2u) << r.error().Text();
  }
}

// ---- The ordinary client and the key fetch against canned servers ----

DialFunc NativeDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    // Real TCP over loopback, with no TLS involved.
    return platform::Native().sockets->DialTCP(ctx, network, address, {});
  };
}

std::string Answer(std::string_view status, std::string_view body) {
  // Content-Length delimits the body, so a fully read answer leaves the connection poolable.
  return Sprintf("HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s", status, body.size(), body);
}

TEST(HTTPClientTest, BodyBoundAndKeptConnection) {
  const std::string body(100000, 'x');
  testing::CannedServer srv(Answer("200 OK", body));
  HTTPClient client(NativeDial(), TLSConfig());
  HTTPRequest req;
  req.URL = "http://" + srv.Addr().String() + "/big?a=1";

  // Cut at the caller's bound; the rest is not read, so that connection is not kept.
  Result<HTTPResponse> cut = client.Do(Context(), req, 65536);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  EXPECT_EQ(cut->StatusCode, 200);
  EXPECT_EQ(cut->Status, "200 OK");
  EXPECT_EQ(cut->Body, body.substr(0, 65536));
  // The lookup ignores case, so "content-type" finds Content-Type.
  EXPECT_EQ(cut->Get("content-type"), "text/plain");

  // Read whole: the connection is kept and serves the next request.
  for (int i = 0; i < 2; ++i) {
    Result<HTTPResponse> whole = client.Do(Context(), req, 1 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error().Text();
    EXPECT_EQ(whole->Body, body);
  }
  // Two accepts for three requests: the cut request used one connection, and the two whole reads
  // shared the second.
  EXPECT_EQ(srv.Accepted(), 2);
  ASSERT_EQ(srv.Requests().size(), 3u);
  EXPECT_EQ(srv.Requests()[0].rfind("GET /big?a=1 HTTP/1.1\r\n", 0), 0u) << srv.Requests()[0];
  EXPECT_NE(srv.Requests()[0].find("Host: " + srv.Addr().String() + "\r\n"), std::string::npos);
}

TEST(HTTPClientTest, Errors) {
  HTTPClient client(NativeDial(), TLSConfig());
  HTTPRequest req;
  req.URL = "ftp://example.com/x";
  Result<HTTPResponse> r = client.Do(Context(), req, 100);
  ASSERT_FALSE(r.ok());
  // The "Get" prefix comes from MethodTitle applied to the request's method.
  EXPECT_EQ(r.error().Text(), "Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\"");

  req.URL = "http://" + testing::RefusedPort().String() + "/";
  r = client.Do(Context(), req, 100);
  ASSERT_FALSE(r.ok());
  // The dial error is passed up inside the wrapped message.
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
}

TEST(KeyFetchTest, StatusBoundAndBrokenBody) {
  const key::MachinePublic k = key::NewMachine().Public();
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // empty: success
  };
  // The 70000 padding bytes push the body past kMaxKeyBodyBytes (65536), so the JSON arrives
  // truncated.
  const std::string over_bound = Sprintf(R"({"publicKey":"%s","pad":"%s"})", k.String(), std::string(70000, 'p'));
  const std::vector<Case> cases = {
      {"json", Answer("200 OK", Sprintf(R"({"publicKey":"%s"})", k.String())), ""},
      {"not 200", Answer("503 Service Unavailable", "{}"), "fetch control key: 503 Service Unavailable"},
      {"over the bound", Answer("200 OK", over_bound), "unexpected end of JSON input"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"publicKey\"", "fetch control key response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and client, so no pooled connection carries over between
    // cases.
    testing::CannedServer srv(c.reply, /*close_after=*/true);
    HTTPClient client(NativeDial(), TLSConfig());
    Result<corvcfg::OverTLSPublicKeyResponse> keys = LoadServerPubKeys(Context(), client, "http://" + srv.Addr().String());
    ASSERT_EQ(srv.Requests().size(), 1u);
    // Each case checks that the client sent exactly one request, to /key with the version query.
    EXPECT_EQ(srv.Requests()[0].rfind("GET /key?v=131 HTTP/1.1\r\n", 0), 0u) << srv.Requests()[0];
    if (c.want.empty()) {
      ASSERT_TRUE(keys.ok()) << keys.error().Text();
      EXPECT_EQ(keys->PublicKey, k);
      continue;
    }
    ASSERT_FALSE(keys.ok());
    EXPECT_NE(keys.error().Text().find(c.want), std::string::npos) << keys.error().Text();
  }

  HTTPClient client(NativeDial(), TLSConfig());
  // An unterminated bracket fails URL parsing before any request is sent.
  Result<corvcfg::OverTLSPublicKeyResponse> bad = LoadServerPubKeys(Context(), client, "http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("create control key request: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace nyx::controlhttp
