#pragma once
// For this package's tests: the Python HTTP/2 server of testdata/h2_server.py, started for one
// test and reached over loopback TCP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace nyx::cv2021::testing {

inline bool HavePythonH2() {
#ifdef _WIN32
  return false;
#else
  return std::system("/usr/bin/python3 -c 'import h2' >/dev/null 2>&1") == 0;
#endif
}

class H2TestServer {
 public:
  // early: "none", "payload", "toolong" or "badjson" (see the script).
  static std::unique_ptr<H2TestServer> Start(const std::string& early = "none") {
    auto s = std::unique_ptr<H2TestServer>(new H2TestServer());
    platform::Sockets& sockets = *platform::Native().sockets;
    Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
    if (!l.ok()) {
      ADD_FAILURE() << l.error().Text();
      return nullptr;
    }
    platform::ProcessOptions opts;
    opts.path = "/usr/bin/python3";
    opts.args = {NYX_CV2021_TESTDATA "/h2_server.py", std::to_string((*l)->Addr().Port()),
                 "--early", early};
    opts.output = platform::OutputMode::kSeparate;
    Result<std::unique_ptr<platform::Process>> proc =
        platform::Native().process_launcher->Start(opts);
    if (!proc.ok()) {
      ADD_FAILURE() << proc.error().Text();
      return nullptr;
    }
    s->process_ = std::move(*proc);
    CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
    Result<std::unique_ptr<platform::Conn>> c = (*l)->Accept(cc.ctx);
    if (!c.ok()) {
      ADD_FAILURE() << "the test server did not connect: " << c.error().Text();
      return nullptr;
    }
    s->control_ = std::move(*c);
    std::string line;
    uint8_t ch = 0;
    while (line.size() < 16) {
      Result<size_t> n = s->control_->Read(std::span<uint8_t>(&ch, 1), cc.ctx);
      if (!n.ok()) {
        ADD_FAILURE() << "reading the test server's port: " << n.error().Text();
        return nullptr;
      }
      if (ch == '\n') break;
      line += static_cast<char>(ch);
    }
    cc.cancel();
    s->port_ = line;
    return s;
  }

  ~H2TestServer() {
    if (control_) (void)control_->Close();  // the script ends when this connection does
    if (process_) {
      CancelableContext cc = WithTimeout(Context(), 30 * kSecond);
      Result<platform::ProcessResult> r = process_->Wait(cc.ctx);
      cc.cancel();
      if (!r.ok()) {
        (void)process_->Signal(platform::ProcessSignal::kKill);
        ADD_FAILURE() << "the test server did not end";
      } else if (!r->error_output.empty()) {
        ADD_FAILURE() << "test server: " << r->error_output;
      }
    }
  }

  std::string Address() const { return "127.0.0.1:" + port_; }

  Result<std::unique_ptr<platform::Conn>> Dial(const Context& ctx) const {
    return platform::Native().sockets->DialTCP(ctx, "tcp4", Address(), platform::DialOptions{});
  }

 private:
  H2TestServer() = default;
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::Conn> control_;
  std::string port_;
};

}  // namespace nyx::cv2021::testing
