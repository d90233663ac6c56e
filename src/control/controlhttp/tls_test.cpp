// The TLS stream against a real TLS server that is not ours (python3's ssl module), with a test
// CA and server certificates made at test time by the openssl command, and against hostile
// servers of our own making. The test CA is trusted through SSL_CERT_FILE, set once for the
// process before the first handshake.

#include "control/controlhttp/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_env.h"
#include "base/test_require.h"
#include "base/test_temp_dir.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace nyx::controlhttp {
namespace {

namespace fs = std::filesystem;

// The TLS server: connects to the test's listener, then serves TLS on that connection.
constexpr const char* kPythonPeer = R"py(
import os, socket, ssl, sys
port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
raw = socket.create_connection(("127.0.0.1", port))
raw.settimeout(60)
try:
    s = ctx.wrap_socket(raw, server_side=True)
except (ssl.SSLError, OSError):
    sys.exit(0)  # the client refused the certificate
if mode == "echo":
    while True:
        try:
            data = s.recv(65536)
            if not data:
                break
            s.sendall(data)
        except (ssl.SSLError, OSError):
            break
elif mode == "hello-close-notify":
    s.sendall(b"hello")
    try:
        s.unwrap()
    except (ssl.SSLError, OSError):
        pass
elif mode == "hello-close":
    s.sendall(b"hello")
    s.shutdown(socket.SHUT_RDWR)  # no close_notify
elif mode == "hello-garbage":
    s.sendall(b"hello")
    os.write(s.fileno(), b"\x17\x03\x03\xff\xff" + b"A" * 1000)  # beside the TLS layer
    try:
        s.recv(1)  # until the client gives up (with an alert)
    except (ssl.SSLError, OSError):
        pass
elif mode == "hello-cut":
    s.sendall(b"hello")
    os.write(s.fileno(), b"\x17\x03\x03\x00\x40" + b"A" * 10)  # a record cut short
    s.shutdown(socket.SHUT_RDWR)
s.close()
)py";

// Fixture for the tests against the python3 server. Certificates are made once for the suite;
// StartPeer starts one server process per case; TearDown waits for that process and expects it to
// exit with success.
class TLSTest : public ::testing::Test {
 protected:
  // Makes a trusted P-256 CA and a second CA, then three leaves: "localhost" and "address" signed
  // by the trusted CA, and "untrusted" signed by the other. A missing tool or a failed openssl run
  // returns early with ready_ still false, which SetUp then reports.
  static void SetUpTestSuite() {
#ifndef _WIN32
    // A nonzero exit status means python3 is missing, lacks its ssl module, or openssl cannot run.
    if (std::system("/usr/bin/python3 -c 'import ssl' >/dev/null 2>&1") != 0 ||
        std::system("openssl version >/dev/null 2>&1") != 0) {
      return;
    }
    // A pointer, so that TearDownTestSuite can tell by null whether the directory was ever made.
    dir_ = new fs::path(nyx::testing::UniqueTempDir("tls"));
    // An empty distinguished-name section in a private config keeps openssl req away from the
    // system's config file; the subject comes only from -subj.
    std::ofstream(*dir_ / "req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
    const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // Runs "openssl req -x509" for a two-day certificate with a fresh unencrypted P-256 key, plus
    // the given arguments; Openssl records any failure.
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> all = {"req", "-config", (*dir_ / "req.cnf").string(), "-x509",
                                      "-days", "2"};
      all.insert(all.end(), std::begin(ec), std::end(ec));
      all.insert(all.end(), args.begin(), args.end());
      return Openssl(all);
    };
    // Without the CA basic constraint and keyCertSign, the verifier would refuse these roots as
    // issuers of the leaves.
    const std::string ca_ext[] = {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign"};
    // With -CA and -CAkey, req signs the new certificate with that CA instead of self-signing it.
    // The subjectAltName is what the host name or address check matches against.
    auto leaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
      return req({"-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-subj",
                  "/CN=" + name, "-CA", Path(ca + ".pem"), "-CAkey", Path(ca + ".key"), "-addext",
                  "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE"});
    };
    // The roots are made first, because the leaves are signed with their keys.
    for (const char* ca : {"trusted-ca", "other-ca"}) {
      std::vector<std::string> args = {"-keyout", Path(std::string(ca) + ".key"), "-out",
                                       Path(std::string(ca) + ".pem"), "-subj",
                                       std::string("/CN=") + ca};
      args.insert(args.end(), std::begin(ca_ext), std::end(ca_ext));
      if (!req(args)) return;
    }
    // "untrusted" names localhost just like the trusted leaf, so its issuer is the only reason to
    // refuse it.
    if (!leaf("localhost", "trusted-ca", "DNS:localhost") ||
        !leaf("address", "trusted-ca", "IP:127.0.0.1") ||
        !leaf("untrusted", "other-ca", "DNS:localhost")) {
      return;
    }
    // Only the trusted CA becomes the client's root set; this is set before any handshake in the
    // process.
    nyx::testing::SetEnv("SSL_CERT_FILE", Path("trusted-ca.pem"));
    ready_ = true;
#endif
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing during teardown.
      fs::remove_all(*dir_, ec);
    }
  }

  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }

  // Output is combined so the failure message shows everything openssl printed; each run is
  // bounded at 60 seconds.
  static bool Openssl(const std::vector<std::string>& args) {
    platform::ProcessOptions opts;
    opts.path = "/usr/bin/openssl";
    opts.args = args;
    opts.output = platform::OutputMode::kCombined;
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<platform::ProcessResult> r = platform::Native().process_launcher->Run(cc.ctx, opts);
    cc.cancel();
    if (!r.ok() || !r->status.Success()) {
      ADD_FAILURE() << "openssl failed: " << (r.ok() ? r->output : r.error().Text());
      return false;
    }
    return true;
  }

  // Outside Windows every test requires ready_, which is set only when every certificate was made.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the TLS server runs on Linux";
#else
    NYX_TEST_REQUIRE(ready_, "/usr/bin/python3 (ssl) and the openssl command");
#endif
  }

  // The Python server with this certificate ("localhost", "address", "untrusted") in a mode;
  // returns our end of its connection.
  std::unique_ptr<platform::Conn> StartPeer(const std::string& cert, const std::string& mode) {
    // Listens on an ephemeral loopback port and lets the Python server connect in. The server
    // still plays the TLS server role, and the accepted socket is the raw stream handed to
    // TLSClient.
    platform::Sockets& sockets = *platform::Native().sockets;
    Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
    if (!l.ok()) {
      ADD_FAILURE() << l.error().Text();
      return nullptr;
    }
    platform::ProcessOptions opts;
    opts.path = "/usr/bin/python3";
    opts.args = {"-c", kPythonPeer, std::to_string((*l)->Addr().Port()), Path(cert + ".pem"),
                 Path(cert + ".key"), mode};
    // stderr is kept apart so TearDown can print it when the server exits badly.
    opts.output = platform::OutputMode::kSeparate;
    Result<std::unique_ptr<platform::Process>> proc =
        platform::Native().process_launcher->Start(opts);
    if (!proc.ok()) {
      ADD_FAILURE() << proc.error().Text();
      return nullptr;
    }
    // peer_ is stored before Accept, so TearDown still waits for the process if the accept fails.
    peer_ = std::move(*proc);
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<std::unique_ptr<platform::Conn>> c = (*l)->Accept(cc.ctx);
    cc.cancel();
    if (!c.ok()) {
      ADD_FAILURE() << "the TLS server did not connect: " << c.error().Text();
      return nullptr;
    }
    return std::move(*c);
  }

  // Waits up to 60 s for the server and kills it if it has not ended. The script exits 0 even
  // after the client refuses its certificate, so a failed exit always means a real server error.
  // Looping tests call this themselves and reset peer_ between cases.
  void TearDown() override {
    if (!peer_) return;
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<platform::ProcessResult> r = peer_->Wait(cc.ctx);
    cc.cancel();
    if (!r.ok()) {
      (void)peer_->Signal(platform::ProcessSignal::kKill);
      ADD_FAILURE() << "the TLS server did not end: " << r.error().Text();
      return;
    }
    EXPECT_TRUE(r->status.Success()) << r->status.String() << "\n" << r->error_output;
  }

  // Uses a 30-second handshake limit instead of the 5-second default, under a context that never
  // ends. verify_errors collects each OnVerifyError call.
  static Result<std::unique_ptr<platform::Conn>> Client(std::unique_ptr<platform::Conn> raw,
                                                        std::string name,
                                                        std::vector<Error>* verify_errors = nullptr) {
    TLSConfig cfg;
    cfg.ServerName = std::move(name);
    cfg.HandshakeTimeout = 30 * kSecond;
    if (verify_errors != nullptr) {
      cfg.OnVerifyError = [verify_errors](const Error& e) { verify_errors->push_back(e); };
    }
    return TLSClient(Context(), std::move(raw), cfg);
  }

  // Loops because a Read may return fewer bytes than asked. It returns the first error, or an
  // empty Error once buf is full.
  static Error ReadFull(platform::Conn& c, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      Result<size_t> n = c.Read(buf.subspan(got));
      if (!n) return n.error();
      got += *n;
    }
    return {};
  }

  static inline fs::path* dir_ = nullptr;
  // Only read in the non-Windows branch of SetUp.
  [[maybe_unused]] static inline bool ready_ = false;
  // The Python server of the current case; null when no server is running.
  std::unique_ptr<platform::Process> peer_;
};

// Sends 8 MiB through the echo server while a second thread reads it back. The echo only continues
// while someone reads, so a Write that kept the reader from reading would stall both sides.
TEST_F(TLSTest, LargeTransferBothWaysAtOnce) {
  std::unique_ptr<platform::Conn> raw = StartPeer("localhost", "echo");
  ASSERT_TRUE(raw);
  Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), "localhost");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  platform::Conn& conn = **c;

  // 8 << 20 = 8,388,608 bytes.
  constexpr size_t kTotal = 8 << 20;
  std::vector<uint8_t> sent(kTotal);
  // Adding i >> 12 shifts the pattern every 4096 bytes: byte 0 is 0 but byte 4096 is (4096*131 +
  // 1) mod 256 = 1, so a chunk that is misplaced by a multiple of 4096 shows up in the comparison.
  for (size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  std::vector<uint8_t> received(kTotal);
  Error read_err;
  std::thread reader([&] {
    // Odd-sized reads, so records are split across calls.
    size_t got = 0;
    while (got < kTotal) {
      Result<size_t> n = conn.Read(std::span<uint8_t>(received).subspan(got, std::min<size_t>(7777, kTotal - got)));
      if (!n) {
        read_err = n.error();
        return;
      }
      got += *n;
    }
  });
  // Writes of varying sizes, some larger than a record.
  size_t off = 0;
  for (size_t i = 0; off < kTotal; ++i) {
    // Sizes are 1 + (i*7919) mod 100000: 1, 7920, and so on (i = 13 gives 2948). Writes of up to
    // 100,000 bytes exceed the 16 KiB limit on a TLS record's plaintext.
    const size_t n = std::min(kTotal - off, size_t{1} + (i * 7919) % 100000);
    Result<size_t> w = conn.Write(std::span<const uint8_t>(sent).subspan(off, n));
    ASSERT_TRUE(w.ok()) << w.error().Text();
    // Each Write must report the whole span as written, never a partial count.
    ASSERT_EQ(*w, n);
    off += n;
  }
  reader.join();
  ASSERT_FALSE(read_err) << read_err.Text();
  EXPECT_TRUE(received == sent);
  // Close returns an empty Error both times.
  EXPECT_FALSE(conn.Close());
  EXPECT_FALSE(conn.Close());  // harmless when repeated
}

// Each case must fail with kErrTLSCertificate, and the error must name the verifier's reason and
// the ServerName. OnVerifyError must be called exactly once, with the same text.
TEST_F(TLSTest, RefusedCertificates) {
  struct Case {
    const char* name;
    const char* cert;
    const char* server_name;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong host name", "localhost", "other.example", "hostname mismatch"},
      {"untrusted CA", "untrusted", "localhost", "unable to get local issuer certificate"},
      {"address not in the certificate", "localhost", "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<platform::Conn> raw = StartPeer(tc.cert, "echo");
    ASSERT_TRUE(raw);
    std::vector<Error> verify_errors;
    Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), tc.server_name, &verify_errors);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), kErrTLSCertificate)) << c.error().Text();
    EXPECT_NE(c.error().Text().find(tc.reason), std::string::npos) << c.error().Text();
    EXPECT_NE(c.error().Text().find(tc.server_name), std::string::npos) << c.error().Text();
    ASSERT_EQ(verify_errors.size(), 1u);
    EXPECT_EQ(verify_errors[0].Text(), c.error().Text());
    // Waits for this case's server (which exits 0 after the refused handshake) before the next
    // case starts; the reset keeps the fixture's own TearDown from waiting on it again.
    TearDown();
    peer_.reset();
  }
}

// The "address" certificate holds only IP:127.0.0.1. Both the bare address and its bracketed URL
// form must verify against it and carry data.
TEST_F(TLSTest, AddressCertificate) {
  for (const char* name : {"127.0.0.1", "[127.0.0.1]"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<platform::Conn> raw = StartPeer("address", "echo");
    ASSERT_TRUE(raw);
    Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), name);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const std::string msg = "ping";
    ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).ok());
    std::vector<uint8_t> back(msg.size());
    ASSERT_FALSE(ReadFull(**c, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), msg);
    EXPECT_FALSE((*c)->Close());
    TearDown();
    peer_.reset();
  }
}

TEST_F(TLSTest, CloseWakesBlockedReader) {
  std::unique_ptr<platform::Conn> raw = StartPeer("localhost", "echo");
  ASSERT_TRUE(raw);
  Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), "localhost");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::atomic<bool> reading{false};
  Error read_err;
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    // The flag is set just before Read, so Close may come either while Read is blocked or just
    // before it starts; either way the read must end with kErrNetClosing.
    reading = true;
    Result<size_t> n = (*c)->Read(buf);  // the echo server sends nothing unasked
    read_err = n.ok() ? Error::New("read returned data") : n.error();
  });
  while (!reading) std::this_thread::yield();
  EXPECT_FALSE((*c)->Close());
  reader.join();
  EXPECT_TRUE(Is(read_err, platform::kErrNetClosing)) << read_err.Text();
  const uint8_t b = 1;
  Result<size_t> w = (*c)->Write(std::span(&b, 1));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), platform::kErrNetClosing)) << w.error().Text();
}

// The 64 KiB writes go unread, so the echo server blocks in sendall, stops reading, and the
// buffers fill until Write blocks.
TEST_F(TLSTest, CloseWakesBlockedWriter) {
  std::unique_ptr<platform::Conn> raw = StartPeer("localhost", "echo");
  ASSERT_TRUE(raw);
  Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), "localhost");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Nobody reads the echo, so the server stops reading too and the writes soon block.
  std::atomic<size_t> written{0};
  Error write_err;
  std::thread writer([&] {
    std::vector<uint8_t> buf(64 * 1024, 0x5a);
    for (;;) {
      Result<size_t> n = (*c)->Write(buf);
      if (!n) {
        write_err = n.error();
        return;
      }
      written += *n;
    }
  });
  while (written < (1u << 20)) std::this_thread::yield();
  EXPECT_FALSE((*c)->Close());
  writer.join();
  EXPECT_TRUE(Is(write_err, platform::kErrNetClosing)) << write_err.Text();
}

// The server sends "hello" and then ends the stream in one of four ways. A close_notify and a
// plain TCP shutdown must both read as kErrEOF; the other two endings must give TLS errors that
// are not EOF. Each error is checked on two reads in a row.
TEST_F(TLSTest, HowTheServerEndsTheStream) {
  struct Case {
    const char* mode;
    const ErrorKind* kind;  // of the read error, or null
    const char* text;       // in the read error's text
  };
  const Case cases[] = {
      {"hello-close-notify", &platform::kErrEOF, "EOF"},
      {"hello-close", &platform::kErrEOF, "EOF"},
      {"hello-cut", nullptr, "tls: unexpected EOF inside a record"},
      {"hello-garbage", nullptr, "tls: read: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    std::unique_ptr<platform::Conn> raw = StartPeer("localhost", tc.mode);
    ASSERT_TRUE(raw);
    Result<std::unique_ptr<platform::Conn>> c = Client(std::move(raw), "localhost");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::vector<uint8_t> hello(5);
    ASSERT_FALSE(ReadFull(**c, hello));
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello");
    std::vector<uint8_t> more(10);
    for (int i = 0; i < 2; ++i) {  // and it stays so
      Result<size_t> n = (*c)->Read(more);
      ASSERT_FALSE(n.ok());
      if (tc.kind != nullptr) {
        EXPECT_TRUE(Is(n.error(), *tc.kind)) << n.error().Text();
      } else {
        // A null kind only requires that the error is not taken for a clean EOF.
        EXPECT_FALSE(Is(n.error(), platform::kErrEOF)) << n.error().Text();
      }
      EXPECT_NE(n.error().Text().find(tc.text), std::string::npos) << n.error().Text();
    }
    EXPECT_FALSE((*c)->Close());
    TearDown();
    peer_.reset();
  }
}

// Servers of our own that never speak TLS properly: each gets the client's first flight and
// answers with the bytes of the case (then closes, or stays silent).
class HostileServerTest : public ::testing::Test {
 protected:
  // The server reads the client's first flight, writes `reply`, and closes unless `hold` (then
  // it stays silent until the test ends). Returns the client's end.
  std::unique_ptr<platform::Conn> Serve(std::string reply, bool hold) {
    // Joins the previous case's server thread and closes its connection before a new one starts.
    Finish();
    platform::Sockets& sockets = *platform::Native().sockets;
    // Listening, dialing and accepting happen on one thread, because the loopback connect
    // completes against the listen backlog before Accept runs.
    Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return nullptr;
    Result<std::unique_ptr<platform::Conn>> c =
        sockets.DialTCP(Context(), "tcp4", (*l)->Addr().String(), {});
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    Result<std::unique_ptr<platform::Conn>> s = (*l)->Accept(Context());
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    server_conn_ = std::move(*s);
    platform::Conn* sc = server_conn_.get();
    // The thread treats one read as the client's first flight, then answers. If that read fails
    // (because Finish closed the connection) it returns at once.
    server_ = std::thread([sc, reply = std::move(reply), hold] {
      std::vector<uint8_t> hello(4096);
      if (!sc->Read(hello).ok()) return;
      if (!reply.empty()) {
        (void)sc->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      }
      if (!hold) (void)sc->Close();
    });
    return std::move(*c);
  }

  // Closing the server's end wakes its thread wherever it waits.
  void Finish() {
    // Closing first wakes a thread still blocked in Read, so join cannot hang; for held cases this
    // close also ends the silent connection.
    if (server_conn_) (void)server_conn_->Close();
    if (server_.joinable()) server_.join();
    // The connection is released only after the thread that used its raw pointer has been joined.
    server_conn_.reset();
  }

  void TearDown() override { Finish(); }

  std::unique_ptr<platform::Conn> server_conn_;
  std::thread server_;
};

// None of the replies is a valid server answer. Each must fail with a clear message, and none may
// call OnVerifyError, since no certificate ever arrives.
TEST_F(HostileServerTest, HandshakeFailsClearly) {
  std::string huge_record("\x16\x03\x03\xff\xff", 5);
  huge_record += std::string(1000, 'A');
  // The length is given explicitly because the bytes contain zeros, which would end a C-string
  // constructor early.
  std::string truncated("\x16\x03\x03\x00\x40\x02\x00", 7);
  struct Case {
    const char* name;
    std::string reply;
    const char* want;  // in the error's text
  };
  // Unreadable handshake data must give "tls: handshake: ". A close, whether after nothing or
  // partway through a record, must say that the server closed the connection.
  const Case cases[] = {
      {"plain HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "tls: handshake: "},
      {"record longer than allowed", huge_record, "tls: handshake: "},
      {"close mid-handshake", "", "the server closed the connection"},
      {"close inside a record", truncated, "the server closed the connection"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<platform::Conn> raw = Serve(tc.reply, /*hold=*/false);
    ASSERT_TRUE(raw);
    TLSConfig cfg;
    cfg.ServerName = "localhost";
    std::vector<Error> verify_errors;
    cfg.OnVerifyError = [&](const Error& e) { verify_errors.push_back(e); };
    Result<std::unique_ptr<platform::Conn>> c = TLSClient(Context(), std::move(raw), cfg);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Text().find(tc.want), std::string::npos) << c.error().Text();
    EXPECT_TRUE(verify_errors.empty());
  }
}

// The server stays silent, so only the 200 ms HandshakeTimeout ends the handshake, with
// kDeadlineExceeded and a text that states the limit.
TEST_F(HostileServerTest, SilentServerHitsHandshakeTimeout) {
  std::unique_ptr<platform::Conn> raw = Serve("", /*hold=*/true);
  ASSERT_TRUE(raw);
  TLSConfig cfg;
  cfg.ServerName = "localhost";
  cfg.HandshakeTimeout = 200 * kMillisecond;
  Result<std::unique_ptr<platform::Conn>> c = TLSClient(Context(), std::move(raw), cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), kDeadlineExceeded)) << c.error().Text();
  EXPECT_NE(c.error().Text().find("timed out after 200ms"), std::string::npos) << c.error().Text();
}

// The cancel may come before or during TLSClient; either way the result must be kCanceled, long
// before the 60-second handshake limit.
TEST_F(HostileServerTest, CancelledContextEndsHandshake) {
  std::unique_ptr<platform::Conn> raw = Serve("", /*hold=*/true);
  ASSERT_TRUE(raw);
  CancelableContext cc = WithCancel(Context());
  std::thread canceller([&] { cc.cancel(); });
  TLSConfig cfg;
  cfg.ServerName = "localhost";
  cfg.HandshakeTimeout = 60 * kSecond;
  Result<std::unique_ptr<platform::Conn>> c = TLSClient(cc.ctx, std::move(raw), cfg);
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().Text();
}

// TLSClient does not fill in an empty ServerName itself (the callers do, per the header), so a
// default TLSConfig must fail with exactly this text.
TEST(TLSConfigTest, NoServerNameFails) {
  platform::Sockets& sockets = *platform::Native().sockets;
  Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Result<std::unique_ptr<platform::Conn>> c = sockets.DialTCP(Context(), "tcp4", (*l)->Addr().String(), {});
  ASSERT_TRUE(c.ok());
  Result<std::unique_ptr<platform::Conn>> t = TLSClient(Context(), std::move(*c), TLSConfig{});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "tls: no server name to verify");
}

}  // namespace
}  // namespace nyx::controlhttp
