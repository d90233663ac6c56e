/*
 * Serves scripted roots and identities under one mutex. PersonalIdentities wraps each FakeIdentity
 * in a new FakeCertIdentity that shares the store's atomic counter, so OpenIdentities reports how
 * many wrappers are still alive. Signing goes through the test's function, which is copied into
 * each FakeSigner.
 */
#include "platform/fake/cert_store.h"

#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace nyx::platform::fake {
namespace {

class FakeSigner : public CertSigner {
 public:
  explicit FakeSigner(std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> f)
      : f_(std::move(f)) {}
  Result<std::vector<uint8_t>> SignPSSSHA256(std::span<const uint8_t> digest) override {
    return f_(digest);
  }

 private:
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> f_;
};

class FakeCertIdentity : public CertIdentity {
 public:
  FakeCertIdentity(FakeIdentity id, std::shared_ptr<std::atomic<int>> open)
      : id_(std::move(id)), open_(std::move(open)) {
    // The counter is held by shared pointer, so a wrapper that outlives the store still decrements
    // a live counter.
    ++*open_;
  }
  ~FakeCertIdentity() override { --*open_; }

  Result<std::vector<DerCertificate>> CertificateChain() override { return id_.chain; }
  Result<std::unique_ptr<CertSigner>> Signer() override {
    // An empty sign function stands for a missing private key; CertificateChain still works for
    // such an identity.
    if (!id_.sign) return Error::New("fake identity has no private key");
    return std::unique_ptr<CertSigner>(std::make_unique<FakeSigner>(id_.sign));
  }

 private:
  FakeIdentity id_;
  std::shared_ptr<std::atomic<int>> open_;
};

}  // namespace

FakeCertStore::FakeCertStore()
    : roots_(Error::Of(kErrNotAvailable, "fake: no system roots")),
      identities_(Error::Of(kErrNotAvailable, "fake: no certificate store")) {}

void FakeCertStore::SetRoots(Result<std::vector<DerCertificate>> roots) {
  MutexLock lock(mu_);
  roots_ = std::move(roots);
}

void FakeCertStore::SetIdentities(Result<std::vector<FakeIdentity>> identities) {
  MutexLock lock(mu_);
  identities_ = std::move(identities);
}

int FakeCertStore::OpenIdentities() const { return open_->load(); }

Result<std::vector<DerCertificate>> FakeCertStore::RootCertificates() {
  MutexLock lock(mu_);
  return roots_;
}

Result<std::vector<std::unique_ptr<CertIdentity>>> FakeCertStore::PersonalIdentities() {
  MutexLock lock(mu_);
  // An error set with SetIdentities is returned as is, and no wrapper is created.
  if (!identities_.ok()) return identities_.error();
  std::vector<std::unique_ptr<CertIdentity>> out;
  // Each call hands out new wrappers, so two calls with two scripted identities raise
  // OpenIdentities by four until they are destroyed.
  for (const FakeIdentity& id : *identities_) out.push_back(std::make_unique<FakeCertIdentity>(id, open_));
  return out;
}

}  // namespace nyx::platform::fake
