#pragma once
// For this package's tests: the Python servers of testdata/, started for one test and reached
// over loopback TCP.

#include <gtest/gtest.h>

#include "base/test_require.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace nyx::cv2021::testing {

// Whether /usr/bin/python3 imports these modules ("h2", "h2, cryptography, zstandard").
inline bool HavePython(const std::string& modules) {
  return std::system(("/usr/bin/python3 -c 'import " + modules + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace nyx::cv2021::testing

// Skips the test on Windows (the servers are Linux programs); elsewhere requires the modules
// (a failure under CI=true).
#ifdef _WIN32
#define NYX_REQUIRE_PYTHON(modules) GTEST_SKIP() << "the Python test servers run on Linux"
#else
#define NYX_REQUIRE_PYTHON(modules)                                       \
  NYX_TEST_REQUIRE(::nyx::cv2021::testing::HavePython(modules),            \
                   std::string("/usr/bin/python3 with the modules ") + (modules))
#endif

namespace nyx::cv2021::testing {

// A Python script that connects back to the test, writes one line (what it serves on) and
// runs until that connection closes.
class PythonServer {
 public:
  static std::unique_ptr<PythonServer> Start(const std::string& script,
                                             const std::vector<std::string>& args) {
    auto s = std::unique_ptr<PythonServer>(new PythonServer());
    platform::Sockets& sockets = *platform::Native().sockets;
    Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
    if (!l.ok()) {
      ADD_FAILURE() << l.error().Text();
      return nullptr;
    }
    platform::ProcessOptions opts;
    opts.path = "/usr/bin/python3";
    opts.args = {std::string(NYX_CV2021_TESTDATA "/") + script, std::to_string((*l)->Addr().Port())};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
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
      ADD_FAILURE() << script << " did not connect: " << c.error().Text();
      return nullptr;
    }
    s->control_ = std::move(*c);
    uint8_t ch = 0;
    while (s->line_.size() < 512) {
      Result<size_t> n = s->control_->Read(std::span<uint8_t>(&ch, 1), cc.ctx);
      if (!n.ok()) {
        ADD_FAILURE() << "reading the first line of " << script << ": " << n.error().Text();
        return nullptr;
      }
      if (ch == '\n') break;
      s->line_ += static_cast<char>(ch);
    }
    cc.cancel();
    return s;
  }

  ~PythonServer() {
    if (control_) (void)control_->Close();  // the script ends when this connection does
    if (process_) {
      CancelableContext cc = WithTimeout(Context(), 30 * kSecond);
      Result<platform::ProcessResult> r = process_->Wait(cc.ctx);
      cc.cancel();
      if (!r.ok()) {
        (void)process_->Signal(platform::ProcessSignal::kKill);
        ADD_FAILURE() << "the test server did not end";
      } else if (!r->status.Success() || r->error_output.find("Traceback") != std::string::npos) {
        ADD_FAILURE() << "test server: " << r->status.String() << "\n" << r->error_output;
      }
    }
  }

  const std::string& Line() const { return line_; }

 private:
  PythonServer() = default;
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::Conn> control_;
  std::string line_;
};

// testdata/h2_server.py. early: "none", "payload", "toolong" or "badjson".
class H2TestServer {
 public:
  static std::unique_ptr<H2TestServer> Start(const std::string& early = "none") {
    auto s = std::unique_ptr<H2TestServer>(new H2TestServer());
    s->py_ = PythonServer::Start("h2_server.py", {"--early", early});
    if (!s->py_) return nullptr;
    return s;
  }

  std::string Address() const { return "127.0.0.1:" + py_->Line(); }

  Result<std::unique_ptr<platform::Conn>> Dial(const Context& ctx) const {
    return platform::Native().sockets->DialTCP(ctx, "tcp4", Address(), platform::DialOptions{});
  }

 private:
  H2TestServer() = default;
  std::unique_ptr<PythonServer> py_;
};

}  // namespace nyx::cv2021::testing
