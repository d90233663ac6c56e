#pragma once
// The local machine's certificate stores: "ROOT" for the roots TLS trusts, "MY" (personal) for
// the identities that sign, each key used through CNG (NCrypt) without leaving the store.

#include "platform/cert_store.h"

namespace nyx::platform::windows {

class WindowsCertStore : public CertStore {
 public:
  Result<std::vector<DerCertificate>> RootCertificates() override;
  // The certificates of the personal store that have a private key, in the store's order.
  Result<std::vector<std::unique_ptr<CertIdentity>>> PersonalIdentities() override;
};

}  // namespace nyx::platform::windows
