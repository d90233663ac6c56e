#pragma once
// The system's certificate store: the roots it trusts for TLS, and the local machine's personal
// identities (a certificate chain with a private key that never leaves the store) for signing.
//
// Where the system has no store (Linux), every call fails with kErrNotAvailable: TLS then uses
// OpenSSL's default locations, and nothing is signed.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace nyx::platform {

using DerCertificate = std::vector<uint8_t>;

// Signs with an identity's private key.
class CertSigner {
 public:
  virtual ~CertSigner() = default;
  // An RSA-PSS signature (MGF1 with SHA-256, salt as long as the hash: 32 bytes) of a SHA-256
  // digest (exactly 32 bytes).
  virtual Result<std::vector<uint8_t>> SignPSSSHA256(std::span<const uint8_t> digest) = 0;
};

// One certificate of the personal store with its private key. Destroying it closes it.
class CertIdentity {
 public:
  virtual ~CertIdentity() = default;
  // The certificate chain (DER), leaf first, as far as the store can build it.
  virtual Result<std::vector<DerCertificate>> CertificateChain() = 0;
  // A signer for the private key (an error when the key is missing or not usable).
  virtual Result<std::unique_ptr<CertSigner>> Signer() = 0;
};

class CertStore {
 public:
  virtual ~CertStore() = default;
  // The roots the system trusts for TLS server certificates (DER). kErrNotAvailable: use
  // OpenSSL's default locations.
  virtual Result<std::vector<DerCertificate>> RootCertificates() = 0;
  // The local machine's personal identities, in the store's order. kErrNotAvailable: the
  // system has no certificate store.
  virtual Result<std::vector<std::unique_ptr<CertIdentity>>> PersonalIdentities() = 0;
};

}  // namespace nyx::platform
