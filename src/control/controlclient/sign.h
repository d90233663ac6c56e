#pragma once
// The device-certificate signature of a registration request. When the system policy names a
// certificate subject, the request is signed with the newest qualifying identity of the local
// machine's certificate store (RSA-PSS, SHA-256). Only Windows has such a store; elsewhere the
// policy is never set.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "corvcfg/register.h"
#include "types/key/machine.h"

namespace nyx::platform {
class CertStore;
}

namespace nyx::controlclient {

// The subject policy is not set: nothing to sign (not logged).
inline constexpr ErrorKind kErrSignNotConfigured{"signing not configured"};
// The platform has no certificate store (not logged).
inline constexpr ErrorKind kErrNoCertStore{"no certificate store"};
// No identity of the store qualifies (the cause of "find identity: ...").
inline constexpr ErrorKind kErrNoIdentityMatch{"no certificate identity matches"};

// The subject text an identity is matched by: the distinguished name in RFC 2253 form, most
// specific first, without spaces after the commas ("CN=device-1,O=Example,C=US"), non-ASCII
// characters kept as UTF-8. Every platform computes it from the certificate's DER the same way.
// An error when der is not one certificate.
Result<std::string> CertificateSubjectText(std::span<const uint8_t> der);

// The digest that a signature of this type covers: SHA-256 over the timestamp (RFC 3339, UTC,
// whole seconds), the server URL, the device certificate chain and the text forms of the
// server's legacy key and the machine's public key (their short forms for SignatureV1). Other
// types fail as unsupported.
Result<std::array<uint8_t, 32>> HashRegisterRequest(corvcfg::SignatureType type, Time timestamp,
                                                    std::string_view server_url,
                                                    std::span<const uint8_t> device_cert,
                                                    const key::MachinePublic& server_legacy_key,
                                                    const key::MachinePublic& machine_public_key);

// Fills SignatureType, Timestamp (now, whole seconds), DeviceCert and Signature of req, or on
// any failure leaves all four empty and returns why. `subject` is the policy's text (empty: not
// configured); `store` may be null.
Error SignRegisterRequest(corvcfg::RegisterRequest& req, std::string_view subject,
                          platform::CertStore* store, Time now, std::string_view server_url,
                          const key::MachinePublic& server_legacy_key,
                          const key::MachinePublic& machine_public_key);

}  // namespace nyx::controlclient
