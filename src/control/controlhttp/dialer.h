#pragma once
// The control dialer: turns the coordination server's host into an established Noise channel.
// It opens TCP (port 80 by default) and, 500 ms later or at once when that fails or TLS is
// forced, TLS (443), sends the HTTP upgrade to "/cv2021" carrying the Noise initiation, and
// finishes the handshake on the upgraded connection. A dial plan from the server can name
// addresses to try first. Also here: the key fetch over ordinary HTTP(S).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "control/controlbase/conn.h"
#include "control/controlhttp/tls.h"
#include "corvcfg/map.h"
#include "health/tracker.h"
#include "types/key/machine.h"

namespace nyx::netmon {
class Monitor;
}

namespace nyx::controlhttp {

// Opens a raw connection: network ("tcp") and address ("ip:port" or "host:port").
using DialFunc = std::function<Result<std::unique_ptr<platform::Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// Looks up a host's addresses. Absent in the Dialer: the raw dialer resolves names itself.
using LookupFunc =
    std::function<Result<std::vector<Addr>>(const Context& ctx, std::string_view host)>;

// The established channel the dialer returns.
using ClientConn = controlbase::Conn;

inline constexpr std::string_view kUpgradePath = "/cv2021";
inline constexpr std::string_view kUpgradeProtocol = "corvane-control-protocol";
inline constexpr std::string_view kHandshakeHeader = "X-Corvane-Handshake";

struct Dialer {
  std::string Hostname;             // required
  key::MachinePrivate MachineKey;   // the node's
  key::MachinePublic ControlKey;    // the server's Noise key
  uint16_t ProtocolVersion = 0;     // 0: the current version
  std::string HTTPPort;             // empty: "80"
  std::string HTTPSPort;            // empty: "443"; "none": no TLS attempt
  DialFunc Dialer;                  // required
  LookupFunc DNSCache;              // may be absent
  nyx::Logf Logf;
  netmon::Monitor* NetMon = nullptr;
  health::Tracker HealthTracker;    // may be absent
  std::optional<corvcfg::ControlDialPlan> DialPlan;
  TLSConfig TLS;                    // ServerName defaults to Hostname
  bool omitCertErrorLogging = false;
  Clock* clock = &RealClock();

  // Races the ways to the server (the dial plan's candidates first, then plain HTTP against
  // TLS) and returns the first channel established; every attempt has ended when it returns.
  Result<std::unique_ptr<ClientConn>> Dial(const Context& ctx);
};

// ---- Ordinary HTTP(S) (the key fetch) ----

using Header = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;  // http:// or https://
  Header Headers;   // Host and Content-Length are set by the client
  std::string Body;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::string Body;    // at most the request's body limit
  std::string Get(std::string_view name) const;  // first value, case-insensitive; "" if absent
};

// An HTTP/1.1 client for http and https URLs, dialing through `dial`, trusting roots as `tls`
// says. It keeps at most one idle connection per host for the next request.
class HTTPClient {
 public:
  HTTPClient(DialFunc dial, TLSConfig tls);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;
  // Sends req and reads the answer; a body longer than max_body is cut there (the caller's
  // limit, not an error).
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req, size_t max_body);
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET "<server_url>/key?v=131": the server's keys. A bare hexadecimal key answer gives only the
// legacy key (the caller then refuses: the server is too old).
Result<corvcfg::OverTLSPublicKeyResponse> LoadServerPubKeys(const Context& ctx, HTTPClient& client,
                                                            std::string_view server_url);

}  // namespace nyx::controlhttp
