#pragma once
// Direct: the single-request layer of the control client. It holds what the node tells the
// coordination server about itself (host information, network conditions, endpoints, the
// network-lock head) and the login state (the persisted node keys and user profile), and it runs
// the registration exchange on "/machine/register": first registration, login URLs, node-key
// rotation and logout. The state machine above it decides when to call it and retries.
//
// Threads: every operation may be called from any thread. The fields below are guarded by mu_;
// a registration reads them under the lock, works on copies without it, and commits under it.
// No lock is held across a request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "control/controlclient/events.h"
#include "control/controlhttp/dialer.h"
#include "control/cv2021/client.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/map.h"
#include "corvcfg/register.h"
#include "health/tracker.h"
#include "ipn/prefs.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/persist/persist.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/publisher.h"

namespace nyx::platform {
class CertStore;
}
namespace nyx::cvdial {
class Dialer;
}
namespace nyx::controlknobs {
class Knobs;
}

namespace nyx::controlclient {

class Observer;  // receives the state machine's status reports
class Pinger;    // performs the pings the server asks for

// Login flags (a bit set).
using LoginFlags = uint32_t;
inline constexpr LoginFlags LoginDefault = 0;
inline constexpr LoginFlags LoginInteractive = 2;  // a new node key and a user login
inline constexpr LoginFlags LoginEphemeral = 4;    // an ephemeral registration
inline constexpr LoginFlags LocalBackendStartKeyOSNeutral = 8;  // read by the backend only

// A refusal from the server (the Error text of a RegisterResponse), to be shown to the user
// unchanged. UserVisibleError(text) makes one; Is(err, kErrUserVisible) recognises it.
inline constexpr ErrorKind kErrUserVisible{"user-visible error"};
Error UserVisibleError(std::string text);

// Keeps the latest dial plan from the server for the next Noise dial.
class DialPlanKeeper {
 public:
  std::optional<corvcfg::ControlDialPlan> Load() const NYX_EXCLUDES(mu_);
  void Store(corvcfg::ControlDialPlan plan) NYX_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<corvcfg::ControlDialPlan> plan_ NYX_GUARDED_BY(mu_);
};

// The network-lock operations a registration needs. Network lock is not part of this product:
// every member may be absent, and then an auth key wraps no credential, nothing is signed and
// nothing is re-signed.
struct NetworkLockSigner {
  // Splits an auth key into the plain key and the network-lock credential it wraps (empty: none).
  std::function<std::pair<std::string, std::string>(std::string_view auth_key)> SplitAuthKey;
  // Signs the new node key with the credential; no signature when it gives none.
  std::function<Result<std::optional<corvcfg::MarshaledSignature>>(
      std::string_view credential, const key::NodePublic& new_key)>
      SignWithCredential;
  // Re-signs the old node-key signature for the new key with the node's network-lock key.
  std::function<Result<corvcfg::MarshaledSignature>(const key::NLPrivate& nl_key,
                                                    const corvcfg::MarshaledSignature& old_sig,
                                                    const key::NodePublic& new_key)>
      Resign;
};

struct Options {
  persist::Persist Persist;  // the persisted login state
  std::function<Result<key::MachinePrivate>()> GetMachinePrivateKey;  // required
  std::string ServerURL;  // required; a trailing "/" is removed
  std::string AuthKey;    // the pre-authorisation key, may be empty
  nyx::Clock* Clock = nullptr;                   // absent: the real clock
  std::optional<corvcfg::Hostinfo> Hostinfo;     // absent: one for the running system
  key::DiscoPublic DiscoPublicKey;
  ipn::PolicyLookup PolicyClient;                // absent: no settings
  nyx::Logf Logf;                                // absent: standard error
  std::vector<std::string> DebugFlags;           // copied into every map request
  health::Tracker HealthTracker;
  std::function<void(std::string url)> PopBrowserURL;
  cvdial::Dialer* Dialer = nullptr;              // required, with a network monitor
  std::function<void()> C2NHandler;              // server-to-node requests (not served yet)
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  eventbus::Bus* Bus = nullptr;
  bool StartPaused = false;
  controlclient::Observer* Observer = nullptr;
  bool SkipIPForwardingCheck = false;
  controlclient::Pinger* Pinger = nullptr;
  DialPlanKeeper* DialPlan = nullptr;
  std::function<void()> Shutdown;
  // The local machine's certificate store, for the device-certificate signature and the TLS
  // roots; null where the platform has none.
  std::shared_ptr<platform::CertStore> CertStore;
  NetworkLockSigner NetworkLock;
};

// The Noise HTTP client as Direct uses it (cv2021::Client in the product).
class NoiseRoundTripper {
 public:
  virtual ~NoiseRoundTripper() = default;
  virtual Result<cv2021::Response> Do(const Context& ctx, cv2021::Request req) = 0;
  virtual Error Close() = 0;
  virtual void CloseIdleConnections() = 0;
};

// The two calls Direct makes to the outside world; NewDirect uses the real ones.
struct DirectTransport {
  std::function<Result<corvcfg::OverTLSPublicKeyResponse>(const Context&,
                                                          std::string_view server_url)>
      LoadServerPubKeys;
  std::function<Result<std::shared_ptr<NoiseRoundTripper>>(cv2021::ClientOpts)> NewNoiseClient;
  std::function<void()> CloseIdleConnections;  // of the ordinary HTTPS client
};

class Direct;

// Errors: "controlclient.New: no server URL specified", "... no GetMachinePrivateKey
// specified", "... no Dialer specified", "... Dialer has nil NetMon".
Result<std::unique_ptr<Direct>> NewDirect(Options opts);

class Direct {
 public:
  ~Direct();  // Close
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Registers (or re-registers) the node. Returns the authentication URL the user must visit,
  // or "" when the node is registered.
  Result<std::string> TryLogin(const Context& ctx, LoginFlags flags);
  // Repeats the registration as the follow-up of an authentication URL: waits (on the server)
  // until the user completed it.
  Result<std::string> WaitLoginURL(const Context& ctx, std::string url);
  // Registers the current node key with an expiry in the past, then empties the persisted
  // state whatever the answer; returns the exchange's error.
  Error TryLogout(const Context& ctx);

  // Store a copy and return true when it differs from the stored value.
  bool SetHostinfo(const corvcfg::Hostinfo& hi) NYX_EXCLUDES(mu_);
  bool SetNetInfo(const corvcfg::NetInfo& ni) NYX_EXCLUDES(mu_);
  bool SetTKAHead(std::string head) NYX_EXCLUDES(mu_);
  bool newEndpoints(const std::vector<corvcfg::Endpoint>& eps) NYX_EXCLUDES(mu_);
  // The self node's key expiry from the latest full map (zero: none).
  void SetKeyExpiry(Time expiry) NYX_EXCLUDES(mu_);

  // The current persisted state (read-only; every change replaces it).
  std::shared_ptr<const persist::Persist> GetPersist() const NYX_EXCLUDES(mu_);

  // Asks the server to publish a DNS record for this node ("/machine/set-dns").
  Error SetDNS(const Context& ctx, const corvcfg::SetDNSRequest& req);
  // Sends req through the Noise HTTP client (created on first use).
  Result<cv2021::Response> DoNoiseRequest(const Context& ctx, cv2021::Request req);

  // Cancels the close context, closes the bus client and the Noise HTTP client (returning its
  // error) and drops the HTTPS client's idle connections. A second call returns nil.
  Error Close();

  // The process-wide sequence number of this Direct (1 for the first).
  int64_t ClientID() const { return client_id_; }
  // The copy of the host information a request carries (NetInfo from SetNetInfo).
  corvcfg::Hostinfo HostinfoForRequest() const NYX_EXCLUDES(mu_);
  const Logf& logf() const { return logf_; }

  // Publishers for the map session.
  const eventbus::Publisher<corvcfg::ClientVersion>& clientVersionPub() const {
    return client_version_pub_;
  }
  const eventbus::Publisher<AutoUpdate>& autoUpdatePub() const { return auto_update_pub_; }
  const eventbus::Publisher<ControlTime>& controlTimePub() const { return control_time_pub_; }

  // For tests: a Direct whose two outside calls are given.
  static Result<std::unique_ptr<Direct>> NewWithTransport(Options opts, DirectTransport t);

 private:
  struct LoginArgs {
    LoginFlags flags = LoginDefault;
    bool regen = false;
    std::string url;
    bool logout = false;
    std::optional<Time> expiry;
    std::optional<corvcfg::MarshaledSignature> old_node_key_signature;
  };
  struct LoginResult {
    bool new_key_needed = false;
    std::string url;
    std::optional<corvcfg::MarshaledSignature> node_key_signature;
    Error err;
  };

  friend Result<std::unique_ptr<Direct>> NewDirect(Options opts);
  Direct(Options opts, DirectTransport t);
  static Result<std::unique_ptr<Direct>> create(Options opts, std::optional<DirectTransport> t);

  Result<std::string> doLoginOrRegen(const Context& ctx, LoginArgs args);
  LoginResult doLogin(const Context& ctx, const LoginArgs& args);
  Result<std::shared_ptr<NoiseRoundTripper>> getNoiseClient();
  std::optional<std::string> policyString(std::string_view name) const;
  corvcfg::Hostinfo hostinfoLocked() const NYX_REQUIRES(mu_);
  std::string requestURL(std::string_view path) const;

  const Options opts_;
  const std::string server_url_;
  Logf logf_;
  nyx::Clock& clock_;
  DirectTransport transport_;
  std::unique_ptr<controlhttp::HTTPClient> http_client_;  // the key fetch
  const int64_t client_id_;
  CancelableContext close_ctx_;
  eventbus::Client bus_client_;
  eventbus::Publisher<corvcfg::ClientVersion> client_version_pub_;
  eventbus::Publisher<AutoUpdate> auto_update_pub_;
  eventbus::Publisher<ControlTime> control_time_pub_;

  mutable Mutex mu_;
  bool closed_ NYX_GUARDED_BY(mu_) = false;
  key::MachinePublic server_legacy_key_ NYX_GUARDED_BY(mu_);
  key::MachinePublic server_noise_key_ NYX_GUARDED_BY(mu_);
  std::shared_ptr<NoiseRoundTripper> noise_client_ NYX_GUARDED_BY(mu_);
  std::shared_ptr<const persist::Persist> persist_ NYX_GUARDED_BY(mu_);
  std::string auth_key_ NYX_GUARDED_BY(mu_);
  key::NodePrivate trying_new_key_ NYX_GUARDED_BY(mu_);
  Time expiry_ NYX_GUARDED_BY(mu_);
  std::optional<corvcfg::Hostinfo> hostinfo_ NYX_GUARDED_BY(mu_);
  std::optional<corvcfg::NetInfo> netinfo_ NYX_GUARDED_BY(mu_);
  std::vector<corvcfg::Endpoint> endpoints_ NYX_GUARDED_BY(mu_);
  std::string tka_head_ NYX_GUARDED_BY(mu_);
  std::string last_ping_url_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::controlclient
