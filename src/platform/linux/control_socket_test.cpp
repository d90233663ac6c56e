/*
 * Tests the Linux control socket listener through the process's native platform, with every socket
 * created under a fresh temporary directory that TearDown removes. A raw unix stream client
 * connects to the listener's path. The tests check the socket's path and mode, a request and
 * answer round trip, read timeouts and end of stream, and that Close wakes an Accept or Read
 * blocked on another thread with kErrNetClosing. They also check that a socket still served by a
 * listener is refused, that a leftover socket file nobody accepts on is replaced, and that names
 * which are no interface name are rejected.
 */
#include "platform/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/test_temp_dir.h"
#include "platform/platform.h"

namespace nyx::platform {
namespace {

using namespace std::chrono_literals;

// A client as `wg` is one: connect, write, read.
int Dial(const std::string& path) {
  // Returns -1 when connect fails. Because sa is zeroed and at most sizeof(sun_path) - 1 bytes are
  // copied, sun_path always ends in a zero byte; a longer path is cut short.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = testing::UniqueTempDir("ctlsock");
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The name defaults to "wgt0"; each listener's socket lands in dir_ as NAME.sock, as the first
  // test's path check shows.
  ControlSocketOptions Opts(std::string name = "wgt0") { return {.name = name, .dir = dir_}; }
};

TEST_F(ControlSocketTest, ServesClientsOnAnOwnerOnlySocketAndRemovesItOnClose) {
  // With the umask at 0, a 0600 mode can only come from Listen setting it itself. The old mask is
  // restored before any assertion can return early.
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  auto l = Native().control_sockets->Listen(Opts());
  ::umask(old_mask);
  ASSERT_TRUE(l) << l.error().Text();
  const std::string path = (*l)->Path();
  EXPECT_EQ(path, (dir_ / "wgt0.sock").string());
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // 07777 strips the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // any extra bit also fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const int client = Dial(path);
  ASSERT_GE(client, 0);
  // Writing before Accept does not block: the kernel queues the connection and its seven bytes
  // until the listener accepts. This lets the test run on one thread.
  ASSERT_EQ(::write(client, "get=1\n\n", 7), 7);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  uint8_t buf[64];
  // Read returns the byte count; the seven-byte request fits in one read into the 64-byte buffer.
  auto n = (*conn)->Read(buf, 5s);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "get=1\n\n");
  const std::string answer = "errno=0\n\n";
  // Write returns an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), 5s));
  char got[64] = {};
  EXPECT_EQ(::read(client, got, sizeof(got)), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(std::string(got), answer);

  // A silent client times out; one that hangs up reads as the end.
  EXPECT_TRUE(Is((*conn)->Read(buf, 50ms).error(), kErrControlTimeout));
  ::close(client);
  // The client is closed before this Read, so it ends with kErrEOF rather than a timeout.
  EXPECT_TRUE(Is((*conn)->Read(buf, 5s).error(), kErrEOF));

  ASSERT_FALSE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Once the listener is closed, Accept fails with kErrNetClosing instead of blocking.
  EXPECT_TRUE(Is((*l)->Accept().error(), kErrNetClosing));
}

TEST_F(ControlSocketTest, CloseWakesBlockedAcceptAndRead) {
  auto l = Native().control_sockets->Listen(Opts());
  ASSERT_TRUE(l) << l.error().Text();
  std::optional<Error> accept_err;
  std::thread acceptor([&] { accept_err = (*l)->Accept().error(); });
  // The 50 ms pause gives the acceptor time to block inside Accept, so Close has to wake a waiting
  // call rather than meet one that has not started.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE((*l)->Close());
  acceptor.join();
  EXPECT_TRUE(Is(*accept_err, kErrNetClosing));

  // A second listener under its own name supplies a connection for the Read part of the test.
  auto l2 = Native().control_sockets->Listen(Opts("wgt1"));
  ASSERT_TRUE(l2);
  const int client = Dial((*l2)->Path());
  auto conn = (*l2)->Accept();
  ASSERT_TRUE(conn);
  std::optional<Error> read_err;
  std::thread reader([&] {
    uint8_t buf[8];
    // The 60 s timeout is far longer than the test waits, so only Close can end this Read in time.
    read_err = (*conn)->Read(buf, 60s).error();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE((*conn)->Close());
  reader.join();
  EXPECT_TRUE(Is(*read_err, kErrNetClosing));
  ::close(client);
}

TEST_F(ControlSocketTest, RefusesASocketInUseAndReplacesAStaleOne) {
  auto first = Native().control_sockets->Listen(Opts());
  ASSERT_TRUE(first);
  // The first listener still serves wgt0, so a second Listen on the same name must fail. Its text
  // must say the socket is in use.
  auto second = Native().control_sockets->Listen(Opts());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("in use by another process"), std::string::npos);

  // A socket whose process is gone: nobody answers, so it is replaced.
  const std::string stale = (dir_ / "wgt2.sock").string();
  // bind creates the socket file, and close without listen or unlink leaves that file behind with
  // nothing accepting on it. This is the stale case Listen must replace.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, stale.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
  auto replaced = Native().control_sockets->Listen(Opts("wgt2"));
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The connect succeeds only if the new listener took over the stale path.
  const int client = Dial(stale);
  EXPECT_GE(client, 0);
  ::close(client);
}

TEST_F(ControlSocketTest, RefusesNamesThatAreNoInterfaceName) {
  // The names are: empty, dot names, names with a slash, space or colon, and a 16-character name,
  // one more than a Linux interface name may hold.
  for (const char* name : {"", ".", "..", "a/b", "../x", "a b", "a:b", "sixteen-chars-xx"}) {
    auto l = Native().control_sockets->Listen(Opts(name));
    EXPECT_FALSE(l) << name;
  }
}

}  // namespace
}  // namespace nyx::platform
