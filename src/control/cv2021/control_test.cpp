// The client against the test coordination server (testing/control) over real Noise channels:
// registration, the server's early payload, and a map long-poll that stays open while other
// requests share its connection.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "control/controlbase/noise.h"
#include "control/cv2021/client.h"
#include "control/cv2021/http2.h"
#include "control/cv2021/test_server.h"
#include "corvcfg/register.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::cv2021 {
namespace {

using testing::ClientInternals;
using testing::PythonServer;

// Plain IPv4 TCP through the platform's native sockets with default dial options.
Result<std::unique_ptr<platform::Conn>> DialTCP(const Context& ctx, const std::string& addr) {
  return platform::Native().sockets->DialTCP(ctx, "tcp4", addr, platform::DialOptions{});
}

// Returns a nil Error on success so callers can write if (Error err = WriteAll(...)) return err.
Error WriteAll(platform::Conn& c, std::string_view s, const Context& ctx) {
  Result<size_t> w = c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), ctx);
  return w.ok() ? Error() : w.error();
}

// Reads an HTTP/1.1 head byte by byte, so nothing after it is consumed.
Result<std::string> ReadHead(platform::Conn& c, const Context& ctx) {
  // Reading one byte at a time keeps the Noise bytes that follow the 101 response in the socket,
  // where hs->cont reads them. The loop stops at the blank line or after 16384 bytes; the caller's
  // 101 check rejects a head cut off that way.
  std::string head;
  while (head.size() < 16384 && (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")) {
    uint8_t ch;
    Result<size_t> n = c.Read(std::span(&ch, 1), ctx);
    if (!n.ok()) return n.error();
    head += static_cast<char>(ch);
  }
  return head;
}

// GET /key?v=131 over plain HTTP/1.1.
Result<key::MachinePublic> FetchServerKey(const std::string& addr, const Context& ctx) {
  Result<std::unique_ptr<platform::Conn>> c = DialTCP(ctx, addr);
  if (!c.ok()) return c.error();
  if (Error err = WriteAll(**c, "GET /key?v=131 HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n", ctx)) {
    return err;
  }
  std::string all;
  for (;;) {
    uint8_t buf[4096];
    Result<size_t> n = (*c)->Read(buf, ctx);
    if (!n.ok()) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  const size_t body = all.find("\r\n\r\n");
  if (body == std::string::npos) return Error::New("no HTTP answer: " + all);
  corvcfg::OverTLSPublicKeyResponse keys;
  if (Error err = JsonDecode(all.substr(body + 4), keys)) return err;
  return keys.PublicKey;
}

// The upgrade to the Noise channel, written out by hand: POST /cv2021 with the initiation.
Result<std::unique_ptr<platform::Conn>> UpgradeDial(const Context& ctx, const std::string& addr,
                                                    const key::MachinePrivate& machine,
                                                    const key::MachinePublic& server) {
  // The handshake initiation (protocol 131) is built before the TCP dial; hs->cont finishes the
  // handshake on the upgraded connection.
  Result<controlbase::ClientHandshake> hs = controlbase::ClientDeferred(131, machine, server);
  if (!hs.ok()) return hs.error();
  Result<std::unique_ptr<platform::Conn>> c = DialTCP(ctx, addr);
  if (!c.ok()) return c.error();
  const std::string req = "POST /cv2021 HTTP/1.1\r\nHost: " + addr +
                          "\r\nUpgrade: corvane-control-protocol\r\nConnection: upgrade\r\n"
                          "X-Corvane-Handshake: " + base64::StdEncoding.EncodeToString(hs->initiation) +
                          "\r\nContent-Length: 0\r\n\r\n";
  if (Error err = WriteAll(**c, req, ctx)) return err;
  Result<std::string> head = ReadHead(**c, ctx);
  if (!head.ok()) return head.error();
  // Anything but 101 is an error that carries the whole head for diagnosis.
  if (head->rfind("HTTP/1.1 101", 0) != 0) return Error::New("upgrade refused: " + *head);
  Result<std::unique_ptr<controlbase::Conn>> conn = hs->cont(ctx, std::move(*c));
  if (!conn.ok()) return conn.error();
  // The finished Noise connection is handed back as the platform::Conn the client's dial hook
  // returns.
  return std::unique_ptr<platform::Conn>(std::move(*conn));
}

struct ControlFixture {
  std::unique_ptr<PythonServer> server;
  std::string addr;
  std::string auth_key;
  key::MachinePrivate machine = key::NewMachine();
  std::unique_ptr<Client> client;
  std::atomic<int> dials{0};
};

// hand_dial: channels come from UpgradeDial; otherwise from the client's own Noise dial.
std::unique_ptr<ControlFixture> StartControl(const std::filesystem::path& state,
                                             bool hand_dial = true) {
  // The server's first line is "<port> <auth key>", split at the first space.
  auto f = std::make_unique<ControlFixture>();
  f->server = PythonServer::Start("control_server.py", {NYX_SOURCE_ROOT, state.string()});
  if (!f->server) return nullptr;
  const std::string& line = f->server->Line();
  const size_t sp = line.find(' ');
  f->addr = "127.0.0.1:" + line.substr(0, sp);
  f->auth_key = line.substr(sp + 1);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  // The server key is fetched over plain HTTP first because New refuses options without
  // ServerPubKey.
  Result<key::MachinePublic> server_key = FetchServerKey(f->addr, cc.ctx);
  if (!server_key.ok()) {
    ADD_FAILURE() << server_key.error().Text();
    return nullptr;
  }
  ClientOpts o;
  o.ServerURL = "http://" + f->addr;
  o.PrivKey = f->machine;
  o.ServerPubKey = *server_key;
  // Counts raw TCP dials, which only happen when hand_dial is false. Otherwise SetDial below
  // counts each hand-made channel, so dials counts channels either way.
  o.Dialer = [p = f.get()](const Context& ctx, std::string_view, std::string_view address) {
    p->dials++;
    return DialTCP(ctx, std::string(address));
  };
  Result<std::unique_ptr<Client>> c = Client::New(std::move(o));
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  f->client = std::move(*c);
  if (!hand_dial) return f;
  ClientInternals::SetDial(*f->client, [p = f.get(), pub = *server_key](const Context& ctx) {
    p->dials++;
    return UpgradeDial(ctx, p->addr, p->machine, pub);
  });
  return f;
}

// Auth is sent only with a non-empty key. A non-200 status becomes an error with the status text.
// The body is read up to 1 MiB before it is decoded.
Result<corvcfg::RegisterResponse> Register(Client& c, const key::NodePublic& node,
                                           const std::string& auth_key, const Context& ctx) {
  corvcfg::RegisterRequest req;
  req.NodeKey = node;
  if (!auth_key.empty()) {
    req.Auth.emplace();
    req.Auth->AuthKey = auth_key;
  }
  Result<std::string> body = JsonEncode(req);
  if (!body.ok()) return body.error();
  Result<Response> resp = c.Post(ctx, "/machine/register", *body, node);
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode != 200) return Error::New("register: " + resp->Status);
  Result<std::string> all = resp->ReadAll(1 << 20, ctx);
  if (!all.ok()) return all.error();
  corvcfg::RegisterResponse out;
  if (Error err = JsonDecode(*all, out)) return err;
  return out;
}

// Without an auth key the server answers with an AuthURL and no authorization. With the key the
// same node is authorized. The early payload and both registrations share one dial.
TEST(ControlTest, RegistersOverTheNoiseChannelWithTheEarlyPayload) {
  NYX_REQUIRE_PYTHON("h2, cryptography, zstandard");
  auto f = StartControl(nyx::testing::UniqueTempDir("cv2021_control"));
  ASSERT_NE(f, nullptr);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);

  Result<std::optional<corvcfg::EarlyNoise>> early = f->client->EarlyPayload(cc.ctx);
  ASSERT_TRUE(early.ok()) << early.error().Text();
  ASSERT_TRUE(early->has_value());
  EXPECT_FALSE((*early)->NodeKeyChallenge.IsZero());

  const key::NodePublic node = key::NewNode().Public();
  Result<corvcfg::RegisterResponse> r = Register(*f->client, node, "", cc.ctx);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->AuthURL, "");
  EXPECT_FALSE(r->MachineAuthorized);
  Result<corvcfg::RegisterResponse> authed = Register(*f->client, node, f->auth_key, cc.ctx);
  ASSERT_TRUE(authed.ok()) << authed.error().Text();
  EXPECT_TRUE(authed->MachineAuthorized) << authed->Error;
  EXPECT_EQ(f->dials.load(), 1);
}

// After Close, Register fails with "noise client closed" and the dial count stays at 1, showing
// that no new channel was attempted.
TEST(ControlTest, TheClientsOwnNoiseDial) {
  NYX_REQUIRE_PYTHON("h2, cryptography, zstandard");
  auto f = StartControl(nyx::testing::UniqueTempDir("cv2021_control"), /*hand_dial=*/false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->client->HTTPSPort(), "none") << "a loopback server is only tried over plain HTTP";
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  Result<std::optional<corvcfg::EarlyNoise>> early = f->client->EarlyPayload(cc.ctx);
  ASSERT_TRUE(early.ok()) << early.error().Text();
  ASSERT_TRUE(early->has_value());
  const key::NodePublic node = key::NewNode().Public();
  Result<corvcfg::RegisterResponse> authed = Register(*f->client, node, f->auth_key, cc.ctx);
  ASSERT_TRUE(authed.ok()) << authed.error().Text();
  EXPECT_TRUE(authed->MachineAuthorized) << authed->Error;
  EXPECT_EQ(f->dials.load(), 1) << "one TCP connection carries the channel";

  // After Close nothing dials again.
  EXPECT_TRUE(f->client->Close().IsNil());
  Result<corvcfg::RegisterResponse> late = Register(*f->client, node, "", cc.ctx);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "noise client closed");
  EXPECT_EQ(f->dials.load(), 1);
}

TEST(ControlTest, MapLongPollSharesTheConnectionAndCancelsAlone) {
  NYX_REQUIRE_PYTHON("h2, cryptography, zstandard");
  auto f = StartControl(nyx::testing::UniqueTempDir("cv2021_control"));
  ASSERT_NE(f, nullptr);
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  const key::NodePublic node = key::NewNode().Public();
  Result<corvcfg::RegisterResponse> authed = Register(*f->client, node, f->auth_key, cc.ctx);
  ASSERT_TRUE(authed.ok()) << authed.error().Text();
  ASSERT_TRUE(authed->MachineAuthorized) << authed->Error;

  // The poll's context derives from cc, so cancelling poll ends only the map stream, not the
  // test's other requests.
  CancelableContext poll = WithCancel(cc.ctx);
  const std::string map_req = R"({"Version":131,"NodeKey":")" + node.String() +
                              R"(","Stream":true,"Compress":"zstd"})";
  Result<Response> map = f->client->Post(poll.ctx, "/machine/map", map_req, node);
  ASSERT_TRUE(map.ok()) << map.error().Text();
  ASSERT_EQ(map->StatusCode, 200);
  // The first message: a 4-byte little-endian length and that many bytes.
  uint8_t len_bytes[4];
  size_t got = 0;
  while (got < 4) {
    Result<size_t> n = map->Body->Read(std::span(len_bytes).subspan(got), cc.ctx);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    got += *n;
  }
  // Little-endian: bytes 0x10 0x02 0x00 0x00 give 0x0210 = 528. The top byte is widened to
  // uint32_t before the 24-bit shift so it cannot overflow int.
  const uint32_t len = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) | (uint32_t{len_bytes[3]} << 24);
  // Bounds the length before allocating the frame buffer.
  ASSERT_GT(len, 0u);
  ASSERT_LT(len, 1u << 20);
  std::vector<uint8_t> frame(len);
  for (got = 0; got < len;) {
    Result<size_t> n = map->Body->Read(std::span(frame).subspan(got), cc.ctx);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    got += *n;
  }

  // While the poll stays open, other requests go over the same connection.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // These registrations carry no auth key yet expect authorization, because the node was
  // authorized above; they run while the poll's stream stays open.
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      Result<corvcfg::RegisterResponse> r = Register(*f->client, node, "", cc.ctx);
      if (r.ok() && r->MachineAuthorized) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);

  // Ending the poll's context ends its read; the connection serves on.
  std::thread reader([&] {
    uint8_t buf[64];
    // The read uses cc.ctx, so the cancellation comes from poll.ctx, which Do bound to the whole
    // request including body reads.
    Result<size_t> n = map->Body->Read(buf, cc.ctx);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), kCanceled)) << n.error().Text();
  });
  poll.cancel();
  reader.join();
  Result<corvcfg::RegisterResponse> after = Register(*f->client, node, "", cc.ctx);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_TRUE(after->MachineAuthorized);
  // One dial for everything shows that the cancelled poll did not end the connection.
  EXPECT_EQ(f->dials.load(), 1);
}

}  // namespace
}  // namespace nyx::cv2021
