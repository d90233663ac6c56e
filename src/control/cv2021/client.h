#pragma once
// The HTTP/2 client whose only transport is the Noise control channel: registration and map
// polling send their JSON requests through it. It keeps one channel per host (dialed with the
// control dialer when it has none), runs several requests on it at once, streams response
// bodies, and lets one request be cancelled without ending the others.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "control/controlhttp/dialer.h"
#include "corvcfg/map.h"
#include "health/tracker.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace nyx::cv2021 {

using Header = controlhttp::Header;

struct ClientOpts {
  std::string ServerURL;               // http:// or https://, required
  key::MachinePrivate PrivKey;         // required
  key::MachinePublic ServerPubKey;     // required
  controlhttp::DialFunc Dialer;        // the engine's raw dialer, required
  nyx::Logf Logf;
  netmon::Monitor* NetMon = nullptr;
  controlhttp::LookupFunc DNSCache;
  health::Tracker HealthTracker;
  std::function<std::optional<corvcfg::ControlDialPlan>()> DialPlan;  // may be absent
  uint16_t ProtocolVersion = 0;        // 0: the current version (131)
  controlhttp::TLSConfig TLS;          // roots for the TLS attempt
};

struct Request {
  std::string Method = "GET";
  std::string URL;  // "https://host/path": only the path and query are sent
  Header Headers;
  std::string Body;
};

// A response body read as a stream. Reads wait for data (the context can end the wait); the end
// of the body is kErrEOF. Reading more opens the flow-control window by what was read. Close
// (or destruction) before the end cancels the request's stream, not the connection.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx = Context()) = 0;
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::unique_ptr<cv2021::Body> Body;

  std::string Get(std::string_view name) const;  // first value, case-insensitive; "" if absent
  // The whole body, at most `limit` bytes (more is cut off there, not an error).
  Result<std::string> ReadAll(size_t limit, const Context& ctx = Context());
};

// How long one dial of the control channel may take: 5 s plus the longest start delay and
// timeout among the plan's candidates, plus 5 s, kept within 5 to 60 s (10 s without a plan).
Duration NoiseDialTimeout(const std::optional<corvcfg::ControlDialPlan>& plan);

namespace testing {
struct ClientInternals;  // tests replace the channel dial through it
}

// Appends a "Cv-Lb" header with the key's text form unless the key is zero.
void AddLBHeader(Request& req, const key::NodePublic& node_key);

class Client {
 public:
  // NewClient: checks the options ("ServerURL is required", ...) and works out the ports.
  static Result<std::unique_ptr<Client>> New(ClientOpts opts);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req on the host's channel (dialing one when there is none). The context bounds the
  // whole request including the body's reads; ending it cancels this stream only. A request
  // that never reached the server (its channel was ending) is sent once more on a new channel.
  Result<Response> Do(const Context& ctx, Request req);
  // JSON body, "Content-Type: application/json" and the routing header for node_key.
  Result<Response> DoWithBody(const Context& ctx, std::string_view method, std::string_view path,
                              std::string json_body, const key::NodePublic& node_key);
  Result<Response> Post(const Context& ctx, std::string_view path, std::string json_body,
                        const key::NodePublic& node_key) {
    return DoWithBody(ctx, "POST", path, std::move(json_body), node_key);
  }
  // The early payload of the current channel, once it has arrived (absent when the server sent
  // none).
  Result<std::optional<corvcfg::EarlyNoise>> EarlyPayload(const Context& ctx);

  // Marks the client closed and closes every channel; later requests fail ("noise client
  // closed").
  Error Close();
  // Closes channels with no request in flight.
  void CloseIdleConnections();

  // The ports worked out from ServerURL ("none": no TLS attempt).
  const std::string& Host() const;
  const std::string& HTTPPort() const;
  const std::string& HTTPSPort() const;

 private:
  struct Impl;
  friend struct testing::ClientInternals;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nyx::cv2021
