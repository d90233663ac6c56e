/*
 * Builds a throwaway certificate authority by running openssl req -x509. Make writes a minimal
 * config file and a self-signed CA certificate and key. Issue then signs server certificates with
 * that key, so Make must run on the same directory before Issue. Each certificate is a P-256 key
 * valid for two days.
 */
#include "control/controlhttp/testing/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/context.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace nyx::controlhttp::testing {
namespace {

Error Openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"req", "-config", (dir / "req.cnf").string(), "-x509", "-days", "2",
                                  "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  all.insert(all.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.path = "/usr/bin/openssl";
  opts.args = all;
  // Combined output puts openssl's error text into the error returned for a non-zero exit.
  opts.output = platform::OutputMode::kCombined;
  // Each openssl run gets at most 60 s.
  CancelableContext cc = WithTimeout(Context(), 60 * kSecond);
  Result<platform::ProcessResult> r = platform::Native().process_launcher->Run(cc.ctx, opts);
  cc.cancel();
  if (!r.ok()) return r.error();
  if (!r->status.Success()) return Error::New("openssl: " + r->output);
  return Error();
}

}  // namespace

bool HaveOpenssl() {
#ifdef _WIN32
  return false;
#else
  return std::system("/usr/bin/openssl version >/dev/null 2>&1") == 0;
#endif
}

Result<TestCA> TestCA::Make(const std::filesystem::path& dir) {
  TestCA ca;
  ca.dir_ = dir;
  // The minimal config gives openssl req an empty distinguished-name section. The name comes from
  // -subj, so no prompts are needed.
  std::ofstream(dir / "req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
  if (Error err = Openssl(dir, {"-keyout", ca.Path("ca.key"), "-out", ca.Path("ca.pem"), "-subj", "/CN=test ca",
                                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"})) {
    return err;
  }
  return ca;
}

Error TestCA::Issue(const std::string& name, const std::string& san) const {
  // With -CA and -CAkey, the new certificate is signed by the CA key instead of being self-signed.
  // Its subjectAltName is exactly san.
  return Openssl(dir_, {"-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-subj", "/CN=" + name, "-CA",
                        Path("ca.pem"), "-CAkey", Path("ca.key"), "-addext", "subjectAltName=" + san, "-addext",
                        "basicConstraints=critical,CA:FALSE"});
}

}  // namespace nyx::controlhttp::testing
