#pragma once
// The Python test coordination server (testing/control) as a child process, for tests of the
// control client: started on free loopback ports with a fresh state directory, stopped (and
// waited for) when the handle goes.
//
//   auto srv = ControlServer::Start(NYX_SOURCE_ROOT, dir);
//   (*srv)->SetModes(R"({"legacy_key_only": true})");
//   ... dial (*srv)->Addr() ...

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "platform/process.h"

namespace nyx::controlhttp::testing {

// Whether /usr/bin/python3 has what the server imports (never on Windows).
bool HaveControlServer();

struct ControlServerOptions {
  // With both set, the control port speaks TLS with this certificate chain and key (PEM files).
  std::string tls_cert;
  std::string tls_key;
  // A state directory of another server to start from (copied): the same keys and nodes.
  std::filesystem::path state_from;
};

class ControlServer {
 public:
  // Runs "python3 -m testing.control" from source_root, its state and log in dir, and waits
  // (at most 60 s) until it listens.
  static Result<std::unique_ptr<ControlServer>> Start(const std::string& source_root,
                                                      const std::filesystem::path& dir,
                                                      const ControlServerOptions& opts = {});
  // Asks the server to end and waits for it (kills it after 30 s).
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  AddrPort Addr() const { return addr_; }
  AddrPort AdminAddr() const { return admin_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string URL() const;
  // POST /modes on the admin interface with this JSON object; the server's answer.
  Result<std::string> SetModes(std::string_view json);
  // Any admin request: method, path and JSON body; the answer's body (an error unless 200).
  Result<std::string> Admin(std::string_view method, std::string_view path, std::string_view json = "");
  std::filesystem::path StateDir() const { return dir_ / "state"; }
  // What the server has logged so far (one line per request).
  std::string Log() const;

 private:
  ControlServer() = default;
  std::unique_ptr<platform::Process> proc_;
  std::filesystem::path dir_;
  bool tls_ = false;
  AddrPort addr_;
  AddrPort admin_;
};

}  // namespace nyx::controlhttp::testing
