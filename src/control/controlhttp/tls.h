#pragma once
// A TLS client stream over any byte stream (OpenSSL with memory BIOs). The result is itself a
// platform::Conn: one thread may read while another writes, and Close wakes both. The control
// dialer and the key fetch use it; the relay client reuses it.
//
// Trust: the platform's certificate store when it has one (Windows: the system's root store);
// otherwise OpenSSL's default locations, which honour SSL_CERT_FILE and SSL_CERT_DIR (Linux:
// the system's bundle, or a test CA named by SSL_CERT_FILE). The certificate must be valid for
// ServerName (a DNS name or an IP address).

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/sockets.h"

namespace nyx::platform {
class CertStore;
}

namespace nyx::controlhttp {

// The server's certificate was refused (the error's text names the reason and the certificate).
inline constexpr ErrorKind kErrTLSCertificate{"tls: certificate verification failed"};

struct TLSConfig {
  // The name sent as SNI (not for IP addresses) and checked against the certificate. Empty: the
  // caller's host name (the dialer and the HTTP client fill it in).
  std::string ServerName;
  // Where the roots come from; null: OpenSSL's default locations only.
  std::shared_ptr<platform::CertStore> Store;
  // Bounds the handshake (besides the caller's context).
  Duration HandshakeTimeout = 5 * kSecond;
  // Told why a certificate was refused (before the handshake fails), for logs and health.
  std::function<void(const Error&)> OnVerifyError;
};

// Runs the client handshake on raw and returns the encrypted stream, which owns raw. On failure
// raw is closed and the error says why ("tls: ..."; a refused certificate names the reason).
Result<std::unique_ptr<platform::Conn>> TLSClient(const Context& ctx,
                                                  std::unique_ptr<platform::Conn> raw,
                                                  const TLSConfig& cfg);

}  // namespace nyx::controlhttp
