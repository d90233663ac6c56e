// The device-certificate signature with a scripted certificate store whose identities are real
// keys and certificates made with OpenSSL; signatures are checked with OpenSSL over a digest
// the test computes itself.

#include "control/controlclient/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/cert_store.h"
#include "platform/platform.h"

namespace nyx::controlclient {
namespace {

using platform::DerCertificate;
using platform::fake::FakeCertStore;
using platform::fake::FakeIdentity;

// Deleter for the shared key pointers.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Keeps a pool of at most four RSA keys. The first four calls each make a key, and later calls
// hand them out in turn, so different identities can hold the same key. The tests therefore
// identify the chosen identity by DeviceCert, not by the signature alone.
PkeyPtr RsaKey() {
  // Keys are slow to make: a few are shared by every case.
  static std::vector<PkeyPtr>* keys = new std::vector<PkeyPtr>();
  static size_t next = 0;
  if (keys->size() < 4) keys->push_back(PkeyPtr(EVP_RSA_gen(1024), PkeyFree()));
  return (*keys)[next++ % keys->size()];
}

// An EC key is made on each call and is only used where the leaf must be rejected.
PkeyPtr EcKey() { return PkeyPtr(EVP_EC_gen("P-256"), PkeyFree()); }

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15
constexpr int64_t kDay = 86400;

// A certificate for `subject` (a one-line "CN=...,O=..." list, most specific first) with key
// `pub`, valid from..until (Unix seconds), signed by `signer`.
DerCertificate MakeCert(const std::string& subject, EVP_PKEY* pub, int64_t from, int64_t until,
                        EVP_PKEY* signer, const std::string& issuer) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  // The serial comes from the start time, reduced to fit a long.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(from % 1000000));
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(from));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(until));
  // Splits on every comma, so a value cannot contain one, and each part must contain '='. For
  // "CN=device-1,O=Example Corp,C=US" the entries are added as C, O, CN.
  auto name = [](const std::string& text) {
    X509_NAME* n = X509_NAME_new();
    // Entries are written most significant first, the reverse of the text.
    std::vector<std::string> parts;
    size_t start = 0;
    // The `<=` takes the final part after the last comma; start then steps past the end and the
    // loop stops.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      parts.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const size_t eq = it->find('=');
      // A length of -1 takes the value up to its terminator, and location -1 appends the entry at
      // the end.
      X509_NAME_add_entry_by_txt(n, it->substr(0, eq).c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(it->c_str() + eq + 1), -1,
                                 -1, 0);
    }
    return n;
  };
  X509_NAME* sn = name(subject);
  X509_NAME* in = name(issuer);
  X509_set_subject_name(x, sn);
  X509_set_issuer_name(x, in);
  // The set functions store copies of the names, so the originals are freed here.
  X509_NAME_free(sn);
  X509_NAME_free(in);
  X509_set_pubkey(x, pub);
  // A failed signature is recorded as a test failure, but the unsigned certificate is still
  // returned.
  EXPECT_GT(X509_sign(x, signer, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // With *der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows the
  // copy.
  const int n = i2d_X509(x, &der);
  DerCertificate out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The returned closure captures the shared key, which keeps it alive for as long as the fake
// identity can sign.
std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t>)> PssSigner(PkeyPtr key) {
  return [key](std::span<const uint8_t> digest) -> Result<std::vector<uint8_t>> {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t len = 0;
    std::vector<uint8_t> sig;
    // The first EVP_PKEY_sign call with a null output only reports the maximum length. The second
    // call writes the signature and updates len to the real size. The salt length equals the
    // digest length, 32 bytes for SHA-256, which is what VerifyPss expects.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
      sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return Error::New("test signer failed");
    return sig;
  };
}

// Verifies over the given digest as it is, with PSS, a 32-byte salt and SHA-256.
bool VerifyPss(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// An independent digest of the expected concatenated text, used to check what the code under test
// hashed.
std::vector<uint8_t> Sha256Of(const std::string& s) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

const char* kSubject = "CN=device-1,O=Example Corp,C=US";
const char* kServerURL = "https://control.example.com";

// One identity of the store, described: its leaf (key type, validity, subject) and chain.
struct IdentitySpec {
  // By default the spec is an RSA leaf for kSubject, valid from ten days before to ten days after
  // kNow, with no intermediate.
  std::string leaf_subject = kSubject;
  bool ec = false;
  int64_t from = kNow - 10 * kDay;
  int64_t until = kNow + 10 * kDay;
  std::string intermediate_subject;  // empty: no intermediate
  bool chain_error = false;
  bool empty_chain = false;
};

// Keeps the leaf key so the test can verify the signature made with the chosen identity.
struct Built {
  FakeIdentity fake;
  PkeyPtr key;
};

// Leaves are signed by a shared CA key. The issuer is the intermediate's subject when there is
// one, otherwise "CN=Example Root". The intermediate reuses the CA key and is valid for a hundred
// days either side of kNow.
Built Build(const IdentitySpec& s) {
  static PkeyPtr ca_key = RsaKey();
  Built b;
  b.key = s.ec ? EcKey() : RsaKey();
  if (s.chain_error) {
    b.fake.chain = Error::New("chain: the trust chain could not be built");
  } else if (!s.empty_chain) {
    std::vector<DerCertificate> chain;
    const std::string issuer = s.intermediate_subject.empty() ? "CN=Example Root" : s.intermediate_subject;
    chain.push_back(MakeCert(s.leaf_subject, b.key.get(), s.from, s.until, ca_key.get(), issuer));
    if (!s.intermediate_subject.empty()) {
      chain.push_back(MakeCert(s.intermediate_subject, ca_key.get(), kNow - 100 * kDay,
                               kNow + 100 * kDay, ca_key.get(), "CN=Example Root"));
    }
    b.fake.chain = chain;
  }
  // The signer is set even when the chain is broken or left empty, so those cases fail on
  // selection alone.
  b.fake.sign = PssSigner(b.key);
  return b;
}

key::MachinePublic ServerKey() { return key::NewMachine().Public(); }

TEST(SignRegisterRequestTest, ChoosesTheNewestQualifyingIdentity) {
  struct Case {
    const char* name;
    std::vector<IdentitySpec> identities;
    int want;  // index of the identity that signs; -1: none qualifies
  };
  // expired ends a day before kNow, and not_yet starts a day after it.
  IdentitySpec expired{.from = kNow - 20 * kDay, .until = kNow - kDay};
  IdentitySpec not_yet{.from = kNow + kDay, .until = kNow + 20 * kDay};
  IdentitySpec ec{.ec = true};
  IdentitySpec wrong_subject{.leaf_subject = "CN=device-2,O=Example Corp,C=US"};
  IdentitySpec case_differs{.leaf_subject = "CN=Device-1,O=Example Corp,C=US"};
  IdentitySpec on_intermediate{.leaf_subject = "CN=host.example.com", .intermediate_subject = kSubject};
  IdentitySpec valid{};
  // newer starts nine days after valid, so it outranks valid in either order.
  IdentitySpec newer{.from = kNow - kDay};
  // ends_now and starts_now put kNow exactly on a bound, which must still qualify.
  IdentitySpec ends_now{.from = kNow - kDay, .until = kNow};
  IdentitySpec starts_now{.from = kNow};
  IdentitySpec chain_error{.chain_error = true};
  IdentitySpec empty_chain{.empty_chain = true};
  const Case cases[] = {
      {"expired", {expired}, -1},
      {"not yet valid", {not_yet}, -1},
      {"EC key", {ec}, -1},
      {"wrong subject", {wrong_subject}, -1},
      {"subject differs in case", {case_differs}, -1},
      {"unreadable and empty chains", {chain_error, empty_chain}, -1},
      {"subject only on the intermediate", {on_intermediate}, 0},
      {"validity ends this second", {ends_now}, 0},
      {"validity starts this second", {starts_now}, 0},
      {"only the valid one of many", {expired, ec, valid, wrong_subject, not_yet}, 2},
      {"newest wins", {newer, valid}, 0},
      {"newest wins, in either order", {valid, newer}, 1},
      {"tie goes to the later one", {valid, valid, expired}, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Built> built;
    // The identities are copied into the store, while built keeps the keys for verification.
    std::vector<FakeIdentity> fakes;
    for (const IdentitySpec& s : tc.identities) {
      built.push_back(Build(s));
      fakes.push_back(built.back().fake);
    }
    FakeCertStore store;
    store.SetIdentities(fakes);
    const key::MachinePublic server = ServerKey();
    const key::MachinePublic machine = key::NewMachine().Public();
    corvcfg::RegisterRequest req;
    const Time now = Time::Unix(kNow, 0);  // on the second: the validity bounds are inclusive
    Error err = SignRegisterRequest(req, kSubject, &store, now, kServerURL, server, machine);
    // Every identity must be closed after the call, whether or not it was chosen.
    EXPECT_EQ(store.OpenIdentities(), 0) << "identities left open";
    if (tc.want < 0) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, kErrNoIdentityMatch)) << err.Text();
      // rfind at position 0 returns 0 only when the text starts with the prefix.
      EXPECT_EQ(err.Text().rfind("find identity: ", 0), 0u) << err.Text();
      EXPECT_EQ(req.SignatureType, corvcfg::SignatureNone);
      EXPECT_FALSE(req.Timestamp.has_value());
      EXPECT_TRUE(req.DeviceCert.empty());
      EXPECT_TRUE(req.Signature.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    const Built& want = built[static_cast<size_t>(tc.want)];
    std::vector<uint8_t> chain;
    // The expected DeviceCert is the chosen identity's chain concatenated leaf first.
    for (const DerCertificate& c : *want.fake.chain) chain.insert(chain.end(), c.begin(), c.end());
    EXPECT_TRUE(req.DeviceCert == chain);
    EXPECT_EQ(req.SignatureType, corvcfg::SignatureV2);
    ASSERT_TRUE(req.Timestamp.has_value());
    EXPECT_EQ(req.Timestamp->Unix(), kNow);
    EXPECT_EQ(req.Timestamp->Nanosecond(), 0);
    // The text covers the timestamp of kNow, the URL, the raw chain bytes and the two full key
    // forms, joined with nothing in between, as SignatureV2 requires.
    const std::string signed_text = "2027-01-15T08:00:00Z" + std::string(kServerURL) +
                                    std::string(chain.begin(), chain.end()) + server.String() +
                                    machine.String();
    EXPECT_TRUE(VerifyPss(want.key.get(), Sha256Of(signed_text), req.Signature))
        << "the signature does not verify with the chosen identity's key";
  }
}

TEST(SignRegisterRequestTest, FailuresLeaveTheRequestUnsigned) {
  const Built good = Build({});
  // Copies of a good identity: one without a signing function and one whose signing always fails.
  FakeIdentity no_key = good.fake;
  no_key.sign = nullptr;
  FakeIdentity sign_fails = good.fake;
  sign_fails.sign = [](std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
    return Error::New("the key refused");
  };
  struct Case {
    const char* name;
    std::string subject;
    bool have_store;
    Result<std::vector<FakeIdentity>> identities;
    // A null kind means no particular kind is required.
    const ErrorKind* kind;  // or null
    const char* prefix;
  };
  const Case cases[] = {
      {"not configured", "", true, std::vector<FakeIdentity>{good.fake}, &kErrSignNotConfigured, ""},
      {"no store", kSubject, false, std::vector<FakeIdentity>{}, &kErrNoCertStore, ""},
      {"platform without a store", kSubject, true,
       Error::Of(platform::kErrNotAvailable, "certificate store: not available"), &kErrNoCertStore,
       "open cert store: "},
      {"store fails to open", kSubject, true, Error::New("access denied"), nullptr,
       "open cert store: access denied"},
      {"no private key", kSubject, true, std::vector<FakeIdentity>{no_key}, nullptr,
       "create signer: "},
      {"signing fails", kSubject, true, std::vector<FakeIdentity>{sign_fails}, nullptr,
       "sign: the key refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCertStore store;
    store.SetIdentities(tc.identities);
    corvcfg::RegisterRequest req;
    // Left over from an earlier attempt: cleared too.
    req.SignatureType = corvcfg::SignatureV2;
    req.Timestamp = Time::Unix(kNow, 0);
    req.DeviceCert = {1, 2, 3};
    req.Signature = {4, 5, 6};
    Error err = SignRegisterRequest(req, tc.subject, tc.have_store ? &store : nullptr,
                                    Time::Unix(kNow, 0), kServerURL, ServerKey(),
                                    key::NewMachine().Public());
    ASSERT_TRUE(err);
    if (tc.kind != nullptr) {
      EXPECT_TRUE(Is(err, *tc.kind)) << err.Text();
    }
    // Ordinary failures must carry neither of the two kinds the header marks as not logged, so
    // they cannot pass for those cases.
    if (tc.kind != &kErrNoCertStore && tc.kind != &kErrSignNotConfigured) {
      EXPECT_FALSE(Is(err, kErrNoCertStore) || Is(err, kErrSignNotConfigured)) << err.Text();
    }
    // An empty prefix always matches.
    EXPECT_EQ(err.Text().rfind(tc.prefix, 0), 0u) << err.Text();
    EXPECT_EQ(req.SignatureType, corvcfg::SignatureNone);
    EXPECT_FALSE(req.Timestamp.has_value());
    EXPECT_TRUE(req.DeviceCert.empty());
    EXPECT_TRUE(req.Signature.empty());
    EXPECT_EQ(store.OpenIdentities(), 0);
  }
}

// Half a second or more rounds up; anything less rounds down.
TEST(SignRegisterRequestTest, TimestampIsRoundedToTheSecond) {
  const Built good = Build({});
  FakeCertStore store;
  store.SetIdentities(std::vector<FakeIdentity>{good.fake});
  for (auto [nanos, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, kNow}, {499'999'999, kNow}, {500'000'000, kNow + 1}, {999'999'999, kNow + 1}}) {
    corvcfg::RegisterRequest req;
    // The same store serves every iteration, so each call opens the identities again.
    ASSERT_FALSE(SignRegisterRequest(req, kSubject, &store, Time::Unix(kNow, nanos), kServerURL,
                                     ServerKey(), key::NewMachine().Public()));
    ASSERT_TRUE(req.Timestamp.has_value());
    EXPECT_EQ(req.Timestamp->Unix(), want) << nanos;
    EXPECT_EQ(req.Timestamp->Nanosecond(), 0);
  }
}

TEST(HashRegisterRequestTest, KeyFormsByType) {
  const key::MachinePublic server = ServerKey();
  const key::MachinePublic machine = key::NewMachine().Public();
  // Arbitrary bytes, because the hash treats the certificate as opaque and does not parse it.
  const std::vector<uint8_t> cert = {0x30, 0x82, 0x00, 0x01, 0xff};
  const std::string head = "2027-01-15T08:00:00Z" + std::string(kServerURL) + std::string(cert.begin(), cert.end());
  const Time ts = Time::Unix(kNow, 0);
  Result<std::array<uint8_t, 32>> v2 =
      HashRegisterRequest(corvcfg::SignatureV2, ts, kServerURL, cert, server, machine);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(std::vector<uint8_t>(v2->begin(), v2->end()), Sha256Of(head + server.String() + machine.String()));
  Result<std::array<uint8_t, 32>> v1 =
      HashRegisterRequest(corvcfg::SignatureV1, ts, kServerURL, cert, server, machine);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(std::vector<uint8_t>(v1->begin(), v1->end()),
            Sha256Of(head + server.ShortString() + machine.ShortString()));
  // Both of these types fall into the unsupported branch.
  for (corvcfg::SignatureType t : {corvcfg::SignatureNone, corvcfg::SignatureUnknown}) {
    Result<std::array<uint8_t, 32>> h = HashRegisterRequest(t, ts, kServerURL, cert, server, machine);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().Text().find("unsupported signature type"), std::string::npos) << h.error().Text();
  }
}

TEST(CertificateSubjectTextTest, Rfc2253MostSpecificFirst) {
  PkeyPtr key = RsaKey();
  struct Case {
    std::string subject;
    std::string want;
  };
  const Case cases[] = {
      {"CN=device-1,O=Example Corp,C=US", "CN=device-1,O=Example Corp,C=US"},
      {"CN=Müller,OU=Büro", "CN=Müller,OU=Büro"},  // UTF-8 kept
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.subject);
    // MakeCert writes the entries in reverse, so printing them most specific first must give back
    // the input text.
    DerCertificate der = MakeCert(tc.subject, key.get(), kNow, kNow + kDay, key.get(), "CN=x");
    Result<std::string> text = CertificateSubjectText(der);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, tc.want);
  }
  DerCertificate der = MakeCert("CN=x", key.get(), kNow, kNow + kDay, key.get(), "CN=x");
  // One extra byte after a valid certificate must fail the end check in ParseCertificate.
  der.push_back(0);  // trailing bytes
  EXPECT_FALSE(CertificateSubjectText(der).ok());
  // A few bytes that do not form a complete certificate.
  EXPECT_FALSE(CertificateSubjectText(std::vector<uint8_t>{0x30, 0x03, 0x02}).ok());
}

}  // namespace
}  // namespace nyx::controlclient
