/*
 * Signs a registration request with a certificate identity taken from a platform store.
 * SignRegisterRequest first clears the request's four signature fields. It then asks FindIdentity
 * for the newest identity whose chain passes Qualifies, concatenates that chain's DER
 * certificates, hashes them with HashRegisterRequest as SignatureV2, and has the identity's signer
 * produce the signature. Qualifies parses every certificate with ParseCertificate and checks the
 * leaf's key type and validity through AsnTime and DaysFromCivil. It matches the subject through
 * CertificateSubjectText. The request's fields are written only after every step has succeeded.
 */
#include "control/controlclient/sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/fmt.h"
#include "platform/platform.h"

namespace nyx::controlclient {
namespace {

// Deleter so that a parsed certificate is released with X509_free on every return path.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Exactly one DER certificate, nothing after it.
Result<X509Ptr> ParseCertificate(std::span<const uint8_t> der) {
  // d2i_X509 moves p past the bytes it consumed, so the comparison below rejects trailing bytes,
  // such as a second certificate appended to the first.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return Error::New("malformed certificate");
  return cert;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so the leap day falls at the end of a year. January and February
  // belong to the previous year. Worked example for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round toward negative infinity for years before 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Converts directly to Unix seconds from the broken-down UTC fields, so no local time zone is
// involved. Returns nullopt on a null or unparseable time.
std::optional<Time> AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
  const int64_t days = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return Time::Unix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
}

// A qualifying identity: its chain (DER, leaf first) and when its leaf became valid.
struct Candidate {
  std::vector<platform::DerCertificate> chain;
  Time not_before;
};

// Whether the chain qualifies: readable and non-empty, an RSA leaf valid at `now`, and some
// certificate whose subject text is `subject`.
std::optional<Time> Qualifies(const std::vector<platform::DerCertificate>& chain,
                              std::string_view subject, Time now) {
  // An empty chain has no leaf, so it cannot qualify.
  if (chain.empty()) return std::nullopt;
  bool subject_found = false;
  std::optional<Time> not_before;
  for (size_t i = 0; i < chain.size(); ++i) {
    Result<X509Ptr> cert = ParseCertificate(chain[i]);
    // One unreadable certificate anywhere in the chain disqualifies the whole identity, even if
    // the subject already matched.
    if (!cert) return std::nullopt;
    // Only the leaf is checked for key type and validity. The other certificates matter only for
    // the subject match.
    if (i == 0) {
      EVP_PKEY* pub = X509_get0_pubkey(cert->get());
      if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return std::nullopt;
      not_before = AsnTime(X509_get0_notBefore(cert->get()));
      const std::optional<Time> not_after = AsnTime(X509_get0_notAfter(cert->get()));
      // Before and After are strict, so a `now` equal to either bound still qualifies.
      if (!not_before || !not_after || now.Before(*not_before) || now.After(*not_after)) {
        return std::nullopt;
      }
    }
    // The subject may sit on any certificate, intermediates included. The comparison is exact and
    // case-sensitive. A subject that cannot be printed simply does not match.
    Result<std::string> text = CertificateSubjectText(chain[i]);
    if (text.ok() && *text == subject) subject_found = true;
  }
  if (!subject_found) return std::nullopt;
  // The leaf's notBefore is what FindIdentity ranks identities by.
  return not_before;
}

// Owns the selected identity, so it stays open until its signer has been created.
struct Chosen {
  std::unique_ptr<platform::CertIdentity> identity;
  std::vector<platform::DerCertificate> chain;
};

// The newest qualifying identity (on a tie, the later one in the store's order). The others
// are closed on return.
Result<Chosen> FindIdentity(platform::CertStore& store, std::string_view subject, Time now) {
  Result<std::vector<std::unique_ptr<platform::CertIdentity>>> ids = store.PersonalIdentities();
  if (!ids.ok()) {
    // A store that is not available is tagged kErrNoCertStore while the original error stays in
    // the chain, so callers can test for either kind. Any other failure is only wrapped.
    if (Is(ids.error(), platform::kErrNotAvailable)) {
      return Error::Wrap("open cert store: " + ids.error().Text(),
                         {Error::Of(kErrNoCertStore), ids.error()});
    }
    return Errorf("open cert store: %w", ids.error());
  }
  Chosen best;
  Time best_not_before;
  for (std::unique_ptr<platform::CertIdentity>& id : *ids) {
    Result<std::vector<platform::DerCertificate>> chain = id->CertificateChain();
    // An identity whose chain cannot be read is skipped; it does not fail the search.
    if (!chain.ok()) continue;
    const std::optional<Time> not_before = Qualifies(*chain, subject, now);
    if (!not_before) continue;
    // Only a strictly older identity is skipped, so an equal notBefore replaces the current best.
    // For the list valid, valid, expired, this picks index 1.
    if (best.identity && not_before->Before(best_not_before)) continue;
    // A replaced best is destroyed here. Identities never moved out are destroyed with ids when
    // the function returns.
    best = Chosen{std::move(id), std::move(*chain)};
    best_not_before = *not_before;
  }
  if (!best.identity) {
    return Errorf("find identity: %w",
                  Error::Of(kErrNoIdentityMatch,
                            Sprintf("no certificate identity matches subject %q", subject)));
  }
  return best;
}

}  // namespace

Result<std::string> CertificateSubjectText(std::span<const uint8_t> der) {
  Result<X509Ptr> cert = ParseCertificate(der);
  if (!cert) return cert.error();
  // A memory BIO collects the printed name.
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return Error::New("out of memory");
  std::string out;
  // RFC 2253 with UTF-8 left as it is (not escaped byte by byte).
  const unsigned long flags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
  // A negative return means printing failed. The indent is 0 so the text starts at its first
  // character.
  const bool ok = X509_NAME_print_ex(b, X509_get_subject_name(cert->get()), 0, flags) >= 0;
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The data points into the BIO's own buffer, so it is copied before BIO_free. A name that prints
  // nothing gives an empty string.
  if (ok && n > 0) out.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  if (!ok) return Error::New("unprintable certificate subject");
  return out;
}

Result<std::array<uint8_t, 32>> HashRegisterRequest(corvcfg::SignatureType type, Time timestamp,
                                                    std::string_view server_url,
                                                    std::span<const uint8_t> device_cert,
                                                    const key::MachinePublic& server_legacy_key,
                                                    const key::MachinePublic& machine_public_key) {
  std::string server_key;
  std::string machine_key;
  // SignatureV1 uses the keys' short forms and SignatureV2 their full forms. Any other type fails
  // before anything is hashed.
  switch (type) {
    case corvcfg::SignatureV1:
      server_key = server_legacy_key.ShortString();
      machine_key = machine_public_key.ShortString();
      break;
    case corvcfg::SignatureV2:
      server_key = server_legacy_key.String();
      machine_key = machine_public_key.String();
      break;
    default:
      return Error::New(Sprintf("unsupported signature type %v", type));
  }
  const std::string ts = timestamp.FormatRFC3339();
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // The fields are hashed back to back with no separators or lengths, in this order. device_cert
  // is hashed as raw bytes and is not parsed.
  return crypto::Sha256(
      {bytes(ts), bytes(server_url), device_cert, bytes(server_key), bytes(machine_key)});
}

Error SignRegisterRequest(corvcfg::RegisterRequest& req, std::string_view subject,
                          platform::CertStore* store, Time now, std::string_view server_url,
                          const key::MachinePublic& server_legacy_key,
                          const key::MachinePublic& machine_public_key) {
  // Clearing first means every early return below leaves the request unsigned, including fields
  // left over from an earlier attempt.
  req.SignatureType = corvcfg::SignatureNone;
  req.Timestamp.reset();
  req.DeviceCert.clear();
  req.Signature.clear();
  // The subject is checked before the store, so an unset policy is reported as not configured even
  // when there is no store.
  if (subject.empty()) return Error::Of(kErrSignNotConfigured);
  if (store == nullptr) return Error::Of(kErrNoCertStore);

  Result<Chosen> chosen = FindIdentity(*store, subject, now);
  if (!chosen) return chosen.error();
  Result<std::unique_ptr<platform::CertSigner>> signer = chosen->identity->Signer();
  if (!signer) return Errorf("create signer: %w", signer.error());

  // The chain's DER certificates are concatenated leaf first with no length prefixes.
  std::vector<uint8_t> device_cert;
  for (const platform::DerCertificate& c : chosen->chain) {
    device_cert.insert(device_cert.end(), c.begin(), c.end());
  }
  // Whole seconds, rounded as the request's timestamp is.
  const Time timestamp = Time::Unix(now.Unix() + (now.Nanosecond() >= 500'000'000 ? 1 : 0), 0);
  Result<std::array<uint8_t, 32>> digest =
      HashRegisterRequest(corvcfg::SignatureV2, timestamp, server_url, device_cert,
                          server_legacy_key, machine_public_key);
  if (!digest) return Errorf("hash: %w", digest.error());
  Result<std::vector<uint8_t>> sig = (*signer)->SignPSSSHA256(*digest);
  if (!sig) return Errorf("sign: %w", sig.error());

  // Reached only when the signature exists, so the four fields are always set together.
  req.SignatureType = corvcfg::SignatureV2;
  req.Timestamp = timestamp;
  req.DeviceCert = std::move(device_cert);
  req.Signature = std::move(*sig);
  return {};
}

}  // namespace nyx::controlclient
