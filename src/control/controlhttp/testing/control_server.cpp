/*
 * Runs the Python control server as a child process for tests and learns its two ports from its
 * log. Start launches it through /bin/sh so that its standard error lands in dir/server.log, then
 * polls that file for the "listening on" line. Between polls it waits briefly on the process, so
 * an early exit is reported with the log. Admin and SetModes send plain HTTP requests to the admin
 * port learned there. The destructor asks the process to stop and, if it lingers, kills it.
 */
#include "control/controlhttp/testing/control_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/fmt.h"
#include "control/controlhttp/dialer.h"
#include "platform/platform.h"

namespace nyx::controlhttp::testing {
namespace {

constexpr std::string_view kListening = "listening on ";

// A log not yet created reads as empty text, so the polling loop in Start simply tries again.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

bool HaveControlServer() {
#ifdef _WIN32
  return false;
#else
  // Exit status 0 only when python3 runs and all three modules import; any missing module or
  // interpreter makes this false.
  return std::system("/usr/bin/python3 -c 'import cryptography, h2, zstandard' >/dev/null 2>&1") == 0;
#endif
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& source_root,
                                                            const std::filesystem::path& dir,
                                                            const ControlServerOptions& opts) {
  std::unique_ptr<ControlServer> s(new ControlServer());
  s->dir_ = dir;
  // The TLS arguments reach the server only when $2 (the certificate) is non-empty, thanks to
  // ${2:+...} in the script below, so URL's scheme follows the same test.
  s->tls_ = !opts.tls_cert.empty();
  std::filesystem::create_directories(dir / "state");
  if (!opts.state_from.empty()) {
    std::error_code ec;
    // overwrite_existing lets the copied state replace files already in a reused state directory.
    std::filesystem::copy(opts.state_from, dir / "state", std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error::New("control server: copying its state: " + ec.message());
  }
  const std::filesystem::path log = dir / "server.log";
  platform::ProcessOptions po;
  // A shell is used so that the server's standard error can be redirected to the log. The "sh"
  // argument becomes $0, and the next four become $1 to $4.
  po.path = "/bin/sh";
  // The server names its ports on its first line on standard error: a file we can watch.
  po.args = {"-c",
             "exec /usr/bin/python3 -m testing.control --listen 127.0.0.1:0 --admin 127.0.0.1:0 "
             "--state \"$1\" --keepalive 0 ${2:+--tls-cert \"$2\" --tls-key \"$3\"} 2>\"$4\"",
             "sh", (dir / "state").string(), opts.tls_cert, opts.tls_key, log.string()};
  po.dir = source_root;
  Result<std::unique_ptr<platform::Process>> p = platform::Native().process_launcher->Start(po);
  if (!p.ok()) return p.error();
  s->proc_ = std::move(*p);

  const MonoTime deadline = RealClock().Now() + 60 * kSecond;
  for (;;) {
    const std::string text = ReadFile(log);
    // The line is parsed only once its newline is present, so a half-written line is never read as
    // the ports.
    if (const size_t at = text.find(kListening); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      std::istringstream line(text.substr(at + kListening.size()));
      std::string addr, word, admin;
      line >> addr >> word >> admin;
      Result<AddrPort> a = ParseAddrPort(addr), b = ParseAddrPort(admin);
      if (!a.ok() || !b.ok()) return Error::New("control server: cannot read its ports from: " + text);
      s->addr_ = *a;
      s->admin_ = *b;
      return s;
    }
    // Waiting for the process to end doubles as the pause between looks at the log.
    CancelableContext tick = WithTimeout(Context(), 20 * kMillisecond);
    // An ok result means the process has exited. A timeout after 20 ms just starts the next poll.
    Result<platform::ProcessResult> ended = s->proc_->Wait(tick.ctx);
    tick.cancel();
    if (ended.ok()) {
      // Clearing proc_ stops the destructor from signalling a process that has already been
      // reaped.
      s->proc_.reset();
      return Error::New(Sprintf("control server ended (%s): %s", ended->status.String(), ReadFile(log)));
    }
    if (RealClock().Now() > deadline) return Error::New("control server did not start in 60 s: " + ReadFile(log));
  }
}

ControlServer::~ControlServer() {
  if (!proc_) return;
  (void)proc_->Signal(platform::ProcessSignal::kTerminate);
  CancelableContext cc = WithTimeout(Context(), 30 * kSecond);
  // If the process has not ended within 30 s, it is killed and then waited for without a bound.
  if (!proc_->Wait(cc.ctx).ok()) {
    (void)proc_->Signal(platform::ProcessSignal::kKill);
    (void)proc_->Wait(Context());
  }
  cc.cancel();
}

std::string ControlServer::URL() const { return (tls_ ? "https://" : "http://") + addr_.String(); }

std::string ControlServer::Log() const { return ReadFile(dir_ / "server.log"); }

Result<std::string> ControlServer::SetModes(std::string_view json) { return Admin("POST", "/modes", json); }

Result<std::string> ControlServer::Admin(std::string_view method, std::string_view path, std::string_view json) {
  HTTPClient client(
      [](const Context& ctx, std::string_view network, std::string_view address) {
        return platform::Native().sockets->DialTCP(ctx, network, address, {});
      },
      TLSConfig());
  HTTPRequest req;
  req.Method = std::string(method);
  // The admin port is always addressed over plain http, even when the control port uses TLS.
  req.URL = "http://" + admin_.String() + std::string(path);
  req.Body = std::string(json);
  if (!json.empty()) req.Headers.emplace_back("Content-Type", "application/json");
  CancelableContext cc = WithTimeout(Context(), 30 * kSecond);
  Result<HTTPResponse> res = client.Do(cc.ctx, req, 1 << 20);
  cc.cancel();
  if (!res.ok()) return res.error();
  // Any status but 200 becomes an error that carries the server's body.
  if (res->StatusCode != 200) return Error::New(Sprintf("admin %s %s: %s: %s", method, path, res->Status, res->Body));
  return res->Body;
}

}  // namespace nyx::controlhttp::testing
