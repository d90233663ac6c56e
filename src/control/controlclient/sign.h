#pragma once
// The device-certificate signature of a registration request. When the system policy names a
// certificate subject, the request is signed with the newest qualifying identity of the local
// machine's certificate store (RSA-PSS, SHA-256). Only Windows has such a store; elsewhere the
// policy is never set.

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

// Fills SignatureType, Timestamp (now, whole seconds), DeviceCert and Signature of req, or on
// any failure leaves all four empty and returns why. `subject` is the policy's text (empty: not
// configured); `store` may be null.
Error SignRegisterRequest(corvcfg::RegisterRequest& req, std::string_view subject,
                          platform::CertStore* store, Time now, std::string_view server_url,
                          const key::MachinePublic& server_legacy_key,
                          const key::MachinePublic& machine_public_key);

}  // namespace nyx::controlclient
