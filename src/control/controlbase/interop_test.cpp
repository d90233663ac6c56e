// The handshake and records against the Python test coordination server's responder, written
// independently from the same protocol description, over a real loopback TCP connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/test_require.h"
#include "control/controlbase/noise.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace nyx::controlbase {
namespace {

#ifndef _WIN32
// The exit status is 0 only when python3 exists at that path and can import the cryptography
// package.
bool HavePythonResponder() {
  return std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
}
#endif

// The Python peer, started to connect to a listener of ours.
struct PythonPeer {
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::Conn> stream;

  // Listens on port 0 of the loopback address, so the system picks a free port. It passes the peer
  // script, the source root, that port, the server's private key in hex and the extra arguments.
  // On any failure it records the failure and returns with a null stream, which is why callers
  // assert the stream before using it.
  static PythonPeer Start(const key::MachinePrivate& server, std::vector<std::string> args) {
    PythonPeer p;
    platform::Sockets& sockets = *platform::Native().sockets;
    Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
    if (!l.ok()) {
      ADD_FAILURE() << l.error().Text();
      return p;
    }
    platform::ProcessOptions opts;
    opts.path = "/usr/bin/python3";
    opts.args = {NYX_CONTROLBASE_TESTDATA "/noise_peer.py", NYX_SOURCE_ROOT,
                 std::to_string((*l)->Addr().Port()), hex::EncodeToString(server.UntypedBytes())};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.output = platform::OutputMode::kSeparate;
    Result<std::unique_ptr<platform::Process>> proc = platform::Native().process_launcher->Start(opts);
    if (!proc.ok()) {
      ADD_FAILURE() << proc.error().Text();
      return p;
    }
    p.process = std::move(*proc);
    // The 60-second bound on Accept keeps a peer that never connects from hanging the test.
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<std::unique_ptr<platform::Conn>> c = (*l)->Accept(cc.ctx);
    cc.cancel();
    if (!c.ok()) {
      ADD_FAILURE() << "the python peer did not connect: " << c.error().Text();
      return p;
    }
    p.stream = std::move(*c);
    return p;
  }

  // Waits up to 60 seconds for the peer to exit and kills it if it doesn't. A non-zero exit fails
  // the test and prints the peer's stderr.
  platform::ProcessResult Finish() {
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<platform::ProcessResult> r = process->Wait(cc.ctx);
    cc.cancel();
    if (!r.ok()) {
      (void)process->Signal(platform::ProcessSignal::kKill);
      ADD_FAILURE() << "the python peer did not end: " << r.error().Text();
      return {};
    }
    EXPECT_TRUE(r->status.Success()) << r->status.String() << "\n" << r->error_output;
    return *r;
  }
};

TEST(InteropTest, HandshakeAndRecordsBothWays) {
#ifdef _WIN32
  GTEST_SKIP() << "the Python peer runs on Linux";
#else
  NYX_TEST_REQUIRE(HavePythonResponder(), "/usr/bin/python3 with python3-cryptography");
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  PythonPeer peer = PythonPeer::Start(server, {"echo"});
  ASSERT_NE(peer.stream, nullptr);

  Result<ClientHandshake> hs = ClientDeferred(131, client, server.Public());
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  // The initiation goes out on the raw TCP stream before the continuation takes ownership of it.
  // The initiation is always sent by the caller's own means.
  ASSERT_TRUE(peer.stream->Write(hs->initiation).ok());
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  Result<std::unique_ptr<Conn>> conn = hs->cont(cc.ctx, std::move(peer.stream));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  std::vector<uint8_t> data(10000);
  // The pattern changes with every index, so a byte that is lost, duplicated or reordered breaks
  // the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 256);
  Result<size_t> w = (*conn)->Write(data, cc.ctx);
  ASSERT_TRUE(w.ok()) << w.error().Text();

  std::vector<uint8_t> back(data.size());
  // Read may return fewer bytes than asked, so the loop reads until all 10000 have arrived.
  for (size_t got = 0; got < back.size();) {
    Result<size_t> r = (*conn)->Read(std::span(back).subspan(got), cc.ctx);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    got += *r;
  }
  // In echo mode the peer returns the bytes in reverse order, so reversing them again must give
  // back the original data.
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, data);
  (void)(*conn)->Close();
  cc.cancel();

  platform::ProcessResult res = peer.Finish();
  // What the Python side saw: our machine key, the version, the same handshake hash, and
  // records of 4077, 4077 and 1846 bytes.
  EXPECT_EQ(res.output, "machine=" + hex::EncodeToString(client.Public().UntypedBytes()) +
                            " version=131 hash=" + hex::EncodeToString((*conn)->HandshakeHash()) +
                            " sizes=4077,4077,1846\n")
      << res.error_output;
#endif
}

TEST(InteropTest, ServerErrorTextIsQuoted) {
#ifdef _WIN32
  GTEST_SKIP() << "the Python peer runs on Linux";
#else
  NYX_TEST_REQUIRE(HavePythonResponder(), "/usr/bin/python3 with python3-cryptography");
  const key::MachinePrivate server = key::NewMachine();
  // The error text contains quotes and a newline, so the expected message shows both escaped
  // inside the quoting.
  PythonPeer peer = PythonPeer::Start(server, {"error", "node \"x\" not allowed\n"});
  ASSERT_NE(peer.stream, nullptr);
  Result<ClientHandshake> hs = ClientDeferred(131, key::NewMachine(), server.Public());
  ASSERT_TRUE(hs.ok());
  ASSERT_TRUE(peer.stream->Write(hs->initiation).ok());
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  Result<std::unique_ptr<Conn>> conn = hs->cont(cc.ctx, std::move(peer.stream));
  cc.cancel();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), R"(server error: "node \"x\" not allowed\n")");
  peer.Finish();
#endif
}

}  // namespace
}  // namespace nyx::controlbase
