#pragma once
// A certificate store scripted by the test: roots and identities are plain data, and an
// identity signs through a function the test gives (an OpenSSL key in the tests that check
// signatures).

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "platform/cert_store.h"

namespace nyx::platform::fake {

struct FakeIdentity {
  // The chain that CertificateChain returns (or its error).
  Result<std::vector<DerCertificate>> chain = std::vector<DerCertificate>{};
  // Signs a digest; null: Signer fails.
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> sign;
};

class FakeCertStore : public CertStore {
 public:
  // At first a platform without a store: both calls fail with kErrNotAvailable.
  FakeCertStore();

  void SetRoots(Result<std::vector<DerCertificate>> roots);
  void SetIdentities(Result<std::vector<FakeIdentity>> identities);

  // Identities handed out and not yet destroyed (closed).
  int OpenIdentities() const;

  Result<std::vector<DerCertificate>> RootCertificates() override;
  Result<std::vector<std::unique_ptr<CertIdentity>>> PersonalIdentities() override;

 private:
  mutable Mutex mu_;
  Result<std::vector<DerCertificate>> roots_ NYX_GUARDED_BY(mu_);
  Result<std::vector<FakeIdentity>> identities_ NYX_GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace nyx::platform::fake
