#pragma once
// A certificate authority made at test time with the openssl command: its certificate and
// server certificates it signed, as PEM files in a directory of the test's.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace nyx::controlhttp::testing {

// Whether the openssl command is there (never on Windows).
bool HaveOpenssl();

class TestCA {
 public:
  // Makes "ca.pem" and "ca.key" in dir.
  static Result<TestCA> Make(const std::filesystem::path& dir);
  // Makes "<name>.pem" and "<name>.key": a server certificate for the subject alternative names
  // `san` ("DNS:localhost,IP:127.0.0.1").
  Error Issue(const std::string& name, const std::string& san) const;
  std::string Path(const std::string& file) const { return (dir_ / file).string(); }
  std::string CertFile() const { return Path("ca.pem"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace nyx::controlhttp::testing
