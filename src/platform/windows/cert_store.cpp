/*
 * Reads the local machine's ROOT and MY system stores through CryptoAPI, opened read-only and only
 * if they already exist. RootCertificates copies the DER bytes of every root out of the store.
 * PersonalIdentities keeps only certificates that carry key provider information and wraps each in
 * a WindowsIdentity; each holds its own duplicated certificate context and a share of the store
 * handle, so the store stays open until the last identity is gone. An identity builds its chain
 * with the machine chain engine and hands out a WindowsSigner, which signs SHA-256 digests with
 * PSS padding through NCrypt.
 */
#include "platform/windows/cert_store.h"

#include <windows.h>
// After windows.h: the lean build leaves these out.
#include <ncrypt.h>
#include <wincrypt.h>

#include <memory>
#include <utility>

#include "base/fmt.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {
namespace {

// A store handle shared by the identities taken from it; closed with the last of them.
using StorePtr = std::shared_ptr<void>;

// The `what` text goes into the error's operation description; the tests look for "ROOT" and
// "personal" in it.
Result<StorePtr> OpenLocalMachineStore(const wchar_t* name, std::string_view what) {
  HCERTSTORE store = ::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
      name);
  if (store == nullptr) return LastError(Sprintf("open the local machine's %s store", what));
  // The deleter runs when the last StorePtr copy goes, so identities that still hold a copy keep
  // the store open.
  return StorePtr(store, [](void* s) { ::CertCloseStore(static_cast<HCERTSTORE>(s), 0); });
}

// Copies the encoded bytes, so the result stays valid after the context is freed.
DerCertificate Encoded(PCCERT_CONTEXT c) {
  return DerCertificate(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

// SECURITY_STATUS values are HRESULTs; the system has texts for most of them.
Error NCryptError(std::string_view op, SECURITY_STATUS status) {
  return SysError(op, static_cast<DWORD>(status));
}

class WindowsSigner : public CertSigner {
 public:
  WindowsSigner(NCRYPT_KEY_HANDLE key, bool owned) : key_(key), owned_(owned) {}
  ~WindowsSigner() override {
    if (owned_) ::NCryptFreeObject(key_);
  }
  WindowsSigner(const WindowsSigner&) = delete;
  WindowsSigner& operator=(const WindowsSigner&) = delete;

  // The salt length is 32, the same as the SHA-256 output. The first NCryptSignHash call passes no
  // output buffer and only asks for the size. The second call fills the buffer and may report
  // fewer bytes, so the vector is shrunk to that count.
  Result<std::vector<uint8_t>> SignPSSSHA256(std::span<const uint8_t> digest) override {
    if (digest.size() != 32) return Error::New(Sprintf("sign: digest of %d bytes, want 32", digest.size()));
    BCRYPT_PSS_PADDING_INFO pss{BCRYPT_SHA256_ALGORITHM, 32};
    DWORD size = 0;
    SECURITY_STATUS st = ::NCryptSignHash(key_, &pss, const_cast<PBYTE>(digest.data()),
                                          static_cast<DWORD>(digest.size()), nullptr, 0, &size,
                                          BCRYPT_PAD_PSS);
    if (st != ERROR_SUCCESS) return NCryptError("NCryptSignHash", st);
    std::vector<uint8_t> sig(size);
    st = ::NCryptSignHash(key_, &pss, const_cast<PBYTE>(digest.data()),
                          static_cast<DWORD>(digest.size()), sig.data(), size, &size, BCRYPT_PAD_PSS);
    if (st != ERROR_SUCCESS) return NCryptError("NCryptSignHash", st);
    sig.resize(size);
    return sig;
  }

 private:
  const NCRYPT_KEY_HANDLE key_;
  const bool owned_;
};

class WindowsIdentity : public CertIdentity {
 public:
  WindowsIdentity(StorePtr store, PCCERT_CONTEXT cert) : store_(std::move(store)), cert_(cert) {}
  ~WindowsIdentity() override { ::CertFreeCertificateContext(cert_); }
  WindowsIdentity(const WindowsIdentity&) = delete;
  WindowsIdentity& operator=(const WindowsIdentity&) = delete;

  Result<std::vector<DerCertificate>> CertificateChain() override {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Passing the certificate's own store as the extra store lets intermediates stored beside it
    // complete the chain.
    if (!::CertGetCertificateChain(HCCE_LOCAL_MACHINE, cert_, nullptr, cert_->hCertStore, &para, 0,
                                   nullptr, &chain)) {
      return LastError("CertGetCertificateChain");
    }
    std::vector<DerCertificate> out;
    // Only the first simple chain is used. Its elements run from this certificate up toward the
    // root, and their DER bytes are copied before the chain is freed.
    if (chain->cChain > 0 && chain->rgpChain[0] != nullptr) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      for (DWORD i = 0; i < simple->cElement; ++i) out.push_back(Encoded(simple->rgpElement[i]->pCertContext));
    }
    ::CertFreeCertificateChain(chain);
    if (out.empty()) return Error::New("CertGetCertificateChain: empty chain");
    return out;
  }

  Result<std::unique_ptr<CertSigner>> Signer() override {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL must_free = FALSE;
    // Both flags are needed: the call accepts only CNG keys and never shows UI. A key that would
    // need a prompt makes it fail.
    if (!::CryptAcquireCertificatePrivateKey(
            cert_, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &key,
            &spec, &must_free)) {
      return LastError("CryptAcquireCertificatePrivateKey");
    }
    if (spec != CERT_NCRYPT_KEY_SPEC) {
      if (must_free) ::CryptReleaseContext(key, 0);
      return Error::New("CryptAcquireCertificatePrivateKey: not a CNG key");
    }
    // The signer frees the key only when the acquire call reported must_free.
    return std::unique_ptr<CertSigner>(std::make_unique<WindowsSigner>(key, must_free != FALSE));
  }

 private:
  const StorePtr store_;
  const PCCERT_CONTEXT cert_;
};

}  // namespace

Result<std::vector<DerCertificate>> WindowsCertStore::RootCertificates() {
  Result<StorePtr> store = OpenLocalMachineStore(L"ROOT", "ROOT");
  if (!store) return store.error();
  std::vector<DerCertificate> out;
  PCCERT_CONTEXT c = nullptr;
  // Each call frees the context passed in and returns the next one. The loop therefore holds one
  // context at a time and stops at nullptr.
  while ((c = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store->get()), c)) != nullptr) {
    out.push_back(Encoded(c));
  }
  return out;
}

Result<std::vector<std::unique_ptr<CertIdentity>>> WindowsCertStore::PersonalIdentities() {
  Result<StorePtr> store = OpenLocalMachineStore(L"MY", "personal (MY)");
  if (!store) return store.error();
  std::vector<std::unique_ptr<CertIdentity>> out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store->get()), c)) != nullptr) {
    DWORD size = 0;
    // A size query with no buffer is enough to test whether the property exists.
    if (!::CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      continue;  // no private key: not an identity
    }
    // The context is duplicated because the next enumeration call frees `c`. The identity's
    // destructor frees the copy.
    out.push_back(std::make_unique<WindowsIdentity>(*store, ::CertDuplicateCertificateContext(c)));
  }
  return out;
}

}  // namespace nyx::platform::windows
