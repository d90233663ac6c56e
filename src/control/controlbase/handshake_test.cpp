// The handshake from the initiator's side, against the test responder: the initiation's layout,
// the agreed keys, and every way the server's answer can be refused.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/crypto/x25519.h"
#include "control/controlbase/noise.h"
#include "control/controlbase/testing/responder.h"

namespace nyx::controlbase {
namespace {

using testing::Responded;
using testing::Script;

// The initiation's header is checked byte by byte, then the test responder's answer is replayed to
// the continuation. The version 0x1234 was chosen so that its two bytes differ, which shows
// big-endian order: 0x12 comes first, then 0x34.
TEST(HandshakeTest, InitiationAndAgreement) {
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  Result<ClientHandshake> hs = ClientDeferred(0x1234, client, server.Public());
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  const auto& init = hs->initiation;
  EXPECT_EQ(init[0], 0x12);
  EXPECT_EQ(init[1], 0x34);
  EXPECT_EQ(init[2], kMsgTypeInitiation);
  // Bytes 3 and 4 hold the payload length in big-endian order: 0 and 96, which is the 101-byte
  // initiation less its 5-byte header.
  EXPECT_EQ(init[3], 0);
  EXPECT_EQ(init[4], 96);

  Result<Responded> r = testing::Respond(init, server, key::NewMachine());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->client, client.Public());
  EXPECT_EQ(r->version, 0x1234);

  auto script = std::make_shared<Script>();
  script->Feed(r->response);
  Result<std::unique_ptr<Conn>> c = hs->cont(Context(), testing::ScriptedConn(script));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Equal hashes mean that both sides mixed the same transcript, in the same order, into their
  // symmetric state.
  EXPECT_EQ((*c)->HandshakeHash(), r->handshake_hash);
  EXPECT_EQ((*c)->Peer(), server.Public());
  EXPECT_EQ((*c)->ProtocolVersion(), 0x1234);
  // A successful continuation keeps the stream it was given open for the records that follow.
  EXPECT_FALSE(script->Closed());

  // A fresh ephemeral key each time: two initiations never share bytes 5..36.
  Result<ClientHandshake> again = ClientDeferred(0x1234, client, server.Public());
  ASSERT_TRUE(again.ok());
  // Bytes 5 to 36 follow the 5-byte header and hold the ephemeral public key.
  EXPECT_FALSE(std::equal(init.begin() + 5, init.begin() + 37, again->initiation.begin() + 5));

  // The initiation proves the machine key only to the holder of the server key.
  EXPECT_FALSE(testing::Respond(init, key::NewMachine(), key::NewMachine()).ok());
}

// The error chain shows that the es step fails inside ClientDeferred itself, so no continuation or
// stream ever comes into being.
TEST(HandshakeTest, LowOrderServerKeyIsRefused) {
  Result<ClientHandshake> hs =
      ClientDeferred(131, key::NewMachine(), key::MachinePublicFromRaw32(std::array<uint8_t, 32>{}));
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().Text(), "computing es: computing X25519: x25519: low-order peer public key");
  EXPECT_TRUE(Is(hs.error(), crypto::kErrLowOrderPoint));
}

// Each int is narrowed to uint8_t, so literals such as 0xff and character codes can be written
// directly.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Answers the continuation must refuse, with the exact error each gives; the stream is closed
// every time.
TEST(HandshakeTest, RefusedAnswers) {
  // Each case gets a fresh handshake, so no case can affect the outcome of another.
  struct Case {
    const char* name;
    // Builds the bytes the server sends, given its genuine response.
    std::vector<uint8_t> (*answer)(const Responded&);
    std::string want;
  };
  // In the oversized error case the header announces 0x0ffe = 4094 bytes, which with the 3-byte
  // header makes the 4097 that the error reports. The server's quote and its 0xff byte come back
  // escaped as \" and \xff.
  const Case cases[] = {
      {"server error text", [](const Responded&) { return Bytes({3, 0, 3, 'a', '"', 0xff}); },
       R"(server error: "a\"\xff")"},
      {"empty server error", [](const Responded&) { return Bytes({3, 0, 0}); }, R"(server error: "")"},
      {"server error longer than a frame", [](const Responded&) { return Bytes({3, 0x0f, 0xfe}); },
       "requested read of 4097 bytes exceeds max allowed Noise frame size"},
      {"server error cut short", [](const Responded&) { return Bytes({3, 0, 9, 'x'}); },
       "reading server error: EOF"},
      {"wrong length",
       [](const Responded&) {
         // A type-2 header announcing 47 bytes, one short of the required 48. The resize pads the
         // payload with zeros, so the failure is the length check and not EOF.
         std::vector<uint8_t> v = Bytes({2, 0, 47});
         v.resize(3 + 47);
         return v;
       },
       "wrong length 47 received for handshake response"},
      {"unknown type", [](const Responded&) { return Bytes({5, 0, 48}); },
       "unexpected response message type 5"},
      {"record instead of response", [](const Responded&) { return Bytes({4, 0, 48}); },
       "unexpected response message type 4"},
      {"header cut short", [](const Responded&) { return Bytes({2, 0}); },
       "reading response header: EOF"},
      {"payload cut short",
       [](const Responded& r) { return std::vector<uint8_t>(r.response.begin(), r.response.end() - 1); },
       "reading response payload: EOF"},
      {"corrupted tag",
       [](const Responded& r) {
         std::vector<uint8_t> v(r.response.begin(), r.response.end());
         // Flipping the last bit of the 16-byte tag leaves the length and the key intact, so only
         // authentication can fail.
         v.back() ^= 1;
         return v;
       },
       "decrypting payload: chacha20poly1305: message authentication failed"},
      {"other ephemeral key",
       [](const Responded& r) {
         std::vector<uint8_t> v(r.response.begin(), r.response.end());
         // Byte 3 is the first byte of the server's ephemeral key. Changing it makes the derived
         // keys differ, and the tag check fails.
         v[3] ^= 0x40;
         return v;
       },
       "decrypting payload: chacha20poly1305: message authentication failed"},
      {"low-order ephemeral key",
       [](const Responded& r) {
         std::vector<uint8_t> v(r.response.begin(), r.response.end());
         // This zeroes the 32 bytes of the server's ephemeral key, so the refusal comes from the
         // ee Diffie-Hellman step before any tag is checked.
         std::fill(v.begin() + 3, v.begin() + 35, 0);
         return v;
       },
       "computing ee: computing X25519: x25519: low-order peer public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const key::MachinePrivate server = key::NewMachine();
    Result<ClientHandshake> hs = ClientDeferred(131, key::NewMachine(), server.Public());
    ASSERT_TRUE(hs.ok());
    Result<Responded> r = testing::Respond(hs->initiation, server, key::NewMachine());
    ASSERT_TRUE(r.ok());
    auto script = std::make_shared<Script>();
    script->Feed(c.answer(*r));
    // Without EndInput, a short answer would leave Read waiting on the empty Script forever
    // instead of returning EOF.
    script->EndInput();
    Result<std::unique_ptr<Conn>> conn = hs->cont(Context(), testing::ScriptedConn(script));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), c.want);
    // Every refused answer must close the stream, as the continuation's contract requires.
    EXPECT_TRUE(script->Closed());
  }
}

TEST(HandshakeTest, ContextDeadlineEndsTheWaitForAnAnswer) {
  const key::MachinePrivate server = key::NewMachine();
  Result<ClientHandshake> hs = ClientDeferred(131, key::NewMachine(), server.Public());
  ASSERT_TRUE(hs.ok());
  auto script = std::make_shared<Script>();  // the server never answers
  // The Script is never fed and never ended, so only this 20 ms deadline can end the
  // continuation's first header read.
  CancelableContext cc = WithTimeout(Context(), 20 * kMillisecond);
  Result<std::unique_ptr<Conn>> conn = hs->cont(cc.ctx, testing::ScriptedConn(script));
  // The cancel call comes after the continuation has returned; it only releases the timeout
  // context.
  cc.cancel();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), kDeadlineExceeded)) << conn.error().Text();
  EXPECT_EQ(conn.error().Text(), "reading response header: context deadline exceeded");
  EXPECT_TRUE(script->Closed());
}

}  // namespace
}  // namespace nyx::controlbase
