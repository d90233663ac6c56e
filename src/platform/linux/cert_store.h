#pragma once
// Linux has no system certificate store of the kind the agent uses: TLS trusts OpenSSL's
// default locations (the system bundle, or SSL_CERT_FILE / SSL_CERT_DIR), and there are no
// personal identities to sign with.

#include "platform/platform.h"

namespace nyx::platform::linux {

class LinuxCertStore : public CertStore {
 public:
  Result<std::vector<DerCertificate>> RootCertificates() override {
    return Error::Of(kErrNotAvailable, "system root certificates: not available on this platform");
  }
  Result<std::vector<std::unique_ptr<CertIdentity>>> PersonalIdentities() override {
    return Error::Of(kErrNotAvailable, "certificate store: not available on this platform");
  }
};

}  // namespace nyx::platform::linux
