#include "cmd/nyxar-wg/uapi_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/test_temp_dir.h"
#include "platform/platform.h"

namespace nyx::nyxarwg {
namespace {

using namespace std::chrono_literals;
using platform::ControlConn;

Error Send(ControlConn& c, std::string_view text) {
  return c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 5s);
}

// Reads until `want` bytes came (or the connection ended).
std::string Receive(ControlConn& c, size_t want) {
  std::string got;
  uint8_t buf[256];
  while (got.size() < want) {
    auto n = c.Read(buf, 5s);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

class UapiServerTest : public ::testing::Test {
 protected:
  void Start(Duration io_timeout = 5 * kSecond) {
    auto l = platform::Native().control_sockets->Listen({.name = "wgt0", .dir = dir_});
    ASSERT_TRUE(l) << l.error().Text();
    path_ = (*l)->Path();
    server_ = std::make_unique<UapiServer>(
        std::move(*l), [](std::string_view req) { return "<" + std::string(req) + ">"; }, Logf(),
        io_timeout);
  }
  std::unique_ptr<ControlConn> Dial() {
    auto c = platform::Native().control_sockets->Dial(path_);
    if (!c) ADD_FAILURE() << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_ = testing::UniqueTempDir("uapi");
  std::string path_;
  std::unique_ptr<UapiServer> server_;
};

TEST_F(UapiServerTest, AnswersEachRequestInOrderHoweverTheBytesArrive) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  // Two requests in one write, then one in pieces that split the terminating empty line.
  ASSERT_FALSE(Send(*c, "get=1\n\nset=1\nx=1\n\n"));
  EXPECT_EQ(Receive(*c, 21), "<get=1\n\n><set=1\nx=1\n\n>");
  ASSERT_FALSE(Send(*c, "set=1\ny=2\n"));
  ASSERT_FALSE(Send(*c, "\n"));
  EXPECT_EQ(Receive(*c, 13), "<set=1\ny=2\n\n>");
  // The next client is served once this one hangs up.
  auto d = Dial();
  ASSERT_TRUE(d);
  ASSERT_FALSE(Send(*d, "get=1\n\n"));
  c.reset();
  EXPECT_EQ(Receive(*d, 9), "<get=1\n\n>");
}

TEST_F(UapiServerTest, DropsSilentAndOversizedClients) {
  Start(100 * kMillisecond);
  auto silent = Dial();
  ASSERT_TRUE(silent);
  ASSERT_FALSE(Send(*silent, "get=1\n"));  // never finished
  auto next = Dial();
  ASSERT_TRUE(next);
  ASSERT_FALSE(Send(*next, "get=1\n\n"));
  EXPECT_EQ(Receive(*next, 9), "<get=1\n\n>");  // after the silent one was dropped
  uint8_t b[8];
  EXPECT_TRUE(Is(silent->Read(b, 5s).error(), platform::kErrEOF));

  auto big = Dial();
  ASSERT_TRUE(big);
  const std::string junk(UapiServer::kMaxRequest + 1024, 'a');
  (void)big->Write(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), 5s);
  // The server hangs up with part of the request unread, which the client may see as a reset
  // instead of the end of the stream; either way it was not left waiting.
  auto r = big->Read(b, 5s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), platform::kErrControlTimeout)) << r.error().Text();
  EXPECT_FALSE(Is(r.error(), platform::kErrNetClosing)) << r.error().Text();
}

TEST_F(UapiServerTest, CloseCutsOffAConnectedClientAndRemovesTheSocket) {
  Start();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(Send(*c, "get=1\n\n"));
  EXPECT_EQ(Receive(*c, 9), "<get=1\n\n>");
  server_->Close();  // returns although the client still holds its connection
  EXPECT_FALSE(std::filesystem::exists(path_));
  uint8_t b[8];
  EXPECT_TRUE(Is(c->Read(b, 5s).error(), platform::kErrEOF));
}

}  // namespace
}  // namespace nyx::nyxarwg
